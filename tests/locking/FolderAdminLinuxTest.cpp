// The folder store's administrative side: the mount options and file
// systems it judges, and what --check says of a real local folder.
#include "FolderAdmin.h"
#include "MoxFileSystems.h"
#include "MoxLockStore.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using moxlocker_detail::TFolderFacts;
using moxlocker_detail::TFolderFitness;
using FolderFacts = TFolderFacts;
using FolderFitness = TFolderFitness;

// Names go into an ordered set, so two listings of one folder compare equal whatever order the
// directory hands its entries out in. Only the folder's own entries are read, not those of
// subfolders, and a folder that cannot be opened throws.
std::set<std::string> Listing(const std::string& Dir) {
    std::set<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Dir)) {
        Names.insert(Entry.path().filename().string());
    }
    return Names;
}

// Fifteen options go in and ten come out, unchanged and in their mount order. The name must match
// as a whole, up to any "=": "versus=1" is dropped though it begins like "vers", and "nolocks"
// though it begins like "nolock". Options with no bearing on locks, such as "hard" and
// "proto=tcp", go too.
TEST(FolderCheck, PicksTheLockOptions) {
    const std::vector<std::string> Options = {"rw", "vers=3", "hard", "nolock", "proto=tcp", "local_lock=all",
                                              "noac", "localflocks", "actimeo=0", "lookupcache=none", "nobrl",
                                              "localflock", "versus=1", "nolocks", "nolease"};
    EXPECT_EQ(moxlocker_detail::LockRelevantOptions(Options),
              (std::vector<std::string>{"vers=3", "nolock", "local_lock=all", "noac", "localflocks", "actimeo=0",
                                        "lookupcache=none", "nobrl", "localflock", "nolease"}));
}

TEST(FolderCheck, NamesWslDrivesAsDrvfs) {
    // Each line given here must be one the mountinfo parser accepts, as its result is dereferenced
    // directly.
    const auto NameOf = [](const char* Line) { return moxlocker_detail::TableName(*MoxParseMountInfoLine(Line)); };
    // The kernel type is 9p; the attach name in the super-block options turns it into drvfs.
    // "\134" is mountinfo's octal escape for a backslash.
    EXPECT_EQ(NameOf("95 63 0:67 / /mnt/c rw - 9p C:\\134 rw,aname=drvfs;path=C:\\134;uid=1000,trans=virtio"),
              "drvfs");
    // Also 9p over virtio, but with no drvfs attach name, so the kernel's type stands.
    EXPECT_EQ(NameOf("96 63 0:68 / /mnt/q rw - 9p share rw,trans=virtio,version=9p2000.L"), "9p");
    EXPECT_EQ(NameOf("97 63 0:69 / /mnt/n rw - nfs4 srv:/x rw,vers=4.2"), "nfs4");
}

// Runs the verdict on made-up facts, so file systems this machine does not have can be judged as
// well. A row gives the type, the mount options and whether the library keeps its lock files
// there, then the fitness and a piece of the reason to expect.
TEST(FolderCheck, JudgesFileSystemsAndMountOptions) {
    struct Case {
        const char* FsType;
        std::vector<std::string> Options;
        bool Keeps;
        FolderFitness Expected;
        const char* ReasonPart;
    };
    // Rows of one type differ in a single fact where they can: nfs4 is fit with local_lock=posix
    // but unfit with local_lock=flock, and unfit again with harmless options once lock files would
    // be deleted. The fuseblk row keeps its files and is still for this machine only, because the
    // name decides that it is local.
    const Case Cases[] = {
        {"nfs4", {"vers=4.2", "local_lock=none"}, true, FolderFitness::AcrossMachines, "fit: nfs4 - "},
        {"nfs", {"vers=3"}, true, FolderFitness::AcrossMachines, "fit: nfs - "},
        {"nfs4", {"vers=4.2", "lookupcache=none"}, true, FolderFitness::AcrossMachines, "fit: nfs4 - "},
        {"nfs4", {"vers=4.2", "local_lock=posix"}, true, FolderFitness::AcrossMachines, "fit: nfs4 - "},
        {"nfs4", {"vers=4.2", "local_lock=flock"}, true, FolderFitness::Unfit, "local_lock=flock"},
        {"nfs", {"vers=3", "nolock", "local_lock=all"}, true, FolderFitness::Unfit, "option nolock"},
        {"nfs", {"vers=3", "local_lock=all"}, true, FolderFitness::Unfit, "local_lock=all"},
        {"nfs", {"vers=3", "nolock"}, true, FolderFitness::Unfit, "nolock"},
        {"nfs4", {"vers=4.2"}, false, FolderFitness::Unfit, "would delete lock files"},
        {"cifs", {"vers=3.1.1"}, true, FolderFitness::AcrossMachines, "fit: cifs - "},
        {"cifs", {"vers=3.1.1", "closetimeo=0"}, true, FolderFitness::AcrossMachines, "host gate"},
        {"cifs", {"vers=3.1.1", "nobrl"}, true, FolderFitness::Unfit, "nobrl"},
        {"smb3", {}, true, FolderFitness::AcrossMachines, "fit: smb3 - "},
        {"cifs", {"vers=3.1.1"}, false, FolderFitness::Unfit, "would delete lock files"},
        {"gfs2", {"localflocks"}, true, FolderFitness::Unfit, "localflocks keeps locks on this machine"},
        {"lustre", {"localflock"}, true, FolderFitness::Unfit, "localflock keeps locks on this machine"},
        // Every shared file system but NFS and SMB is named, with what is known of it.
        {"fuse.sshfs", {}, true, FolderFitness::Unfit, "fuse.sshfs - SFTP has no locks"},
        {"ceph", {}, true, FolderFitness::Unfit, "ceph - flock goes through the metadata server"},
        {"lustre", {"flock"}, true, FolderFitness::Unfit, "lustre - flock reaches other clients only with"},
        {"gpfs", {}, true, FolderFitness::Unfit, "gpfs - not proven"},
        {"ocfs2", {}, true, FolderFitness::Unfit, "ocfs2 - flock is cluster-wide"},
        {"gfs2", {}, true, FolderFitness::Unfit, "gfs2 - flock is cluster-wide"},
        {"beegfs", {}, true, FolderFitness::Unfit, "beegfs - flock stays on each client"},
        {"pvfs2", {}, true, FolderFitness::Unfit, "pvfs2 - OrangeFS"},
        {"virtiofs", {}, true, FolderFitness::Unfit, "virtiofs - flock reaches the host only"},
        {"9p", {}, true, FolderFitness::Unfit, "9p - locks reach the server only with 9P2000.L"},
        {"drvfs", {}, true, FolderFitness::Unfit, "drvfs - WSL's Windows drives"},
        {"fancyfs", {}, true, FolderFitness::Unfit, "fancyfs - not proven"},  // unknown, yet the library kept its file
        {"ext4", {}, false, FolderFitness::ThisMachineOnly, "this machine only"},
        {"tmpfs", {}, false, FolderFitness::ThisMachineOnly, "this machine only"},
        {"fuseblk", {}, true, FolderFitness::ThisMachineOnly, "this machine only"},
    };
    for (const Case& C : Cases) {
        FolderFacts Facts;
        Facts.FsType = C.FsType;
        Facts.Options = C.Options;
        // Held true in every row, so that the verdict can only come from the type, the options and
        // the keeping of files.
        Facts.LockersContend = true;
        Facts.KeepsLockFiles = C.Keeps;
        const moxlocker_detail::TFolderVerdict Verdict = moxlocker_detail::JudgeFolder(Facts);
        EXPECT_EQ(Verdict.Fitness, C.Expected) << C.FsType << " " << Verdict.Reason;
        EXPECT_NE(Verdict.Reason.find(C.ReasonPart), std::string::npos) << Verdict.Reason;
        // The reason has to stay a single line, whatever note or option went into it.
        EXPECT_EQ(Verdict.Reason.find('\n'), std::string::npos);
    }
}

// An SMB mount with leases is fit, with the advice to mount with nolease;
// nothing else is advised.
TEST(FolderCheck, AdvisesNoleaseOnSmbOnly) {
    struct Case {
        const char* FsType;
        std::vector<std::string> Options;
        bool Advised;
    };
    const Case Cases[] = {
        {"cifs", {"vers=3.1.1"}, true},
        {"smb3", {}, true},
        {"cifs", {"vers=3.1.1", "nolease"}, false},
        {"nfs4", {"vers=4.2"}, false},
        {"cifs", {"vers=3.1.1", "nobrl"}, false},  // not fit at all: no advice
    };
    for (const Case& C : Cases) {
        FolderFacts Facts;
        Facts.FsType = C.FsType;
        // Here the options pass through the filter first, so this also breaks if the filter ever
        // drops nolease: the third row would then be advised to add what it already has.
        Facts.Options = moxlocker_detail::LockRelevantOptions(C.Options);
        Facts.LockersContend = true;
        Facts.KeepsLockFiles = true;
        const moxlocker_detail::TFolderVerdict Verdict = moxlocker_detail::JudgeFolder(Facts);
        // Compares two truths, so a row that expects no such advice fails when it is given.
        EXPECT_EQ(Verdict.Advice.starts_with("mount with nolease"), C.Advised) << C.FsType << " " << Verdict.Advice;
        EXPECT_EQ(Verdict.Advice.find('\n'), std::string::npos);
    }
}

// What the probe found outranks the table: nfs4 with its files kept is fit in the rows above, and
// turns unfit here once two lockers do not exclude each other.
TEST(FolderCheck, LockersThatDoNotContendOrAFailedProbeAreUnfitEvenOnNfs) {
    FolderFacts Facts;
    Facts.FsType = "nfs4";
    Facts.KeepsLockFiles = true;
    Facts.LockersContend = false;
    EXPECT_EQ(moxlocker_detail::JudgeFolder(Facts).Fitness, FolderFitness::Unfit);
    // Empty, not false: the probe failed before it could tell whether lockers contend. The
    // problem's text then becomes the reason, behind "not fit: ".
    Facts.LockersContend.reset();
    Facts.Problem = "cannot take a lock here: no permission";
    const moxlocker_detail::TFolderVerdict Verdict = moxlocker_detail::JudgeFolder(Facts);
    EXPECT_EQ(Verdict.Fitness, FolderFitness::Unfit);
    EXPECT_EQ(Verdict.Reason, "not fit: cannot take a lock here: no permission");
}

TEST(FolderCheck, LocalFoldersAreForThisMachineOnlyAndLeaveNothingBehind) {
    for (const std::string& Dir : {std::string("/dev/shm/"), std::string(DISK_FOLDER) + "/"}) {
        SCOPED_TRACE(Dir);
        // Taken before the store is made, so anything that making or describing it leaves in the
        // folder shows up as a difference.
        const std::set<std::string> Before = Listing(Dir);
        const TMoxLocationReport Report = MoxMakeLockStore(Dir)->Describe();
        EXPECT_EQ(Listing(Dir), Before);
        std::string Text;
        for (const std::string& Line : Report.Findings) Text += Line + "\n";
        EXPECT_NE(Text.find("two lockers:   exclude each other in one process"), std::string::npos) << Text;
        EXPECT_NE(Text.find("lock files:    deleted on release"), std::string::npos) << Text;
        EXPECT_FALSE(Report.FitAcrossHosts);
        EXPECT_TRUE(Report.Verdict.starts_with("not fit across machines: ")) << Report.Verdict;
    }
    // Only /dev/shm is held to a type name.
    std::string Text;
    for (const std::string& Line : MoxMakeLockStore("/dev/shm/")->Describe().Findings) Text += Line + "\n";
    EXPECT_NE(Text.find("file system:   tmpfs"), std::string::npos) << Text;
    // No folder at all is no store.
    EXPECT_THROW(MoxMakeLockStore("/nonexistent/moxlock-check/"), EMoxLockerException);
    // This path exists but is no directory, which must be refused just like a missing one.
    EXPECT_THROW(MoxMakeLockStore("/dev/null"), EMoxLockerException);
}

// The listing names who waits for a key of a local folder, as the kernel's
// lock queue shows them: the waiting process (not the task it waits in),
// seen on this machine, with what it waits to take; gone once it holds.
TEST(FolderListing, NamesTheWaitersOfALocalFolder) {
    using namespace std::chrono_literals;
    // Declared before the child processes, so it is destroyed after them.
    TempFolder Folder;
    ChildProcess Holder({LockHelperPath(), "hold", Folder.Dir(), "k"});
    // The holder must report its hold before the waiter starts, or the waiter could get the key
    // first and never queue.
    ASSERT_EQ(Holder.ReadLine(), "held");
    ChildProcess Waiter({LockHelperPath(), "wait", Folder.Dir(), "k"});
    ASSERT_EQ(Waiter.ReadLine(), "waiting");
    // Makes a new store and asks afresh on each call. No state at all reads as an empty one, with
    // neither holders nor waiters.
    const auto KeyK = [&] {
        const std::optional<TMoxKeyState> State = MoxMakeLockStore(Folder.Dir())->KeyState("k");
        return State.value_or(TMoxKeyState{});
    };
    TMoxKeyState State = KeyK();
    // The waiter's "waiting" line is not taken as proof that it is queued yet, so ask again up to
    // 200 times, 25 ms apart: about 5 seconds before the size check below fails.
    for (int Try = 0; Try < 200 && State.Waiters.empty(); ++Try) {
        std::this_thread::sleep_for(25ms);
        State = KeyK();
    }
    // Must stop the test on failure, as the next lines index the first waiter.
    ASSERT_EQ(State.Waiters.size(), 1u);
    EXPECT_EQ(State.Waiters[0].Waiter.Holder.Pid, Waiter.Pid());
    EXPECT_TRUE(State.Waiters[0].Waiter.SeenHere);
    EXPECT_EQ(State.Waiters[0].Mode, TMoxLockMode::Exclusive);
    ASSERT_EQ(State.Holders.size(), 1u);
    EXPECT_EQ(State.Holders[0].Holder.Pid, Holder.Pid());

    // Ends the holder's hold. The waiter's "held" line is the signal that the key has changed
    // hands, so the state is read once after it, with no polling.
    Holder.CloseInput();
    ASSERT_EQ(Waiter.ReadLine(), "held");
    State = KeyK();
    EXPECT_TRUE(State.Waiters.empty());
    ASSERT_EQ(State.Holders.size(), 1u);
    // The same process has moved from the waiters to the holders, under the same pid.
    EXPECT_EQ(State.Holders[0].Holder.Pid, Waiter.Pid());
    // The waiter gives up in the same way, and both children must then exit with 0.
    Waiter.CloseInput();
    EXPECT_EQ(Waiter.Wait(), 0);
    EXPECT_EQ(Holder.Wait(), 0);
}

}  // namespace
