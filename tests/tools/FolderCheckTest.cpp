/*
 * Tests the judgement of whether a folder can carry locks across machines, step by step. Mount
 * table text is parsed, the mount for a path is picked, and facts filled in by hand are turned
 * into a verdict, so the NFS and SMB cases need no such mount. The last tests run the whole check
 * on real folders and look at its report, text and exit status. They need /dev/shm to be a tmpfs
 * and DISK_FOLDER to lie on a local file system.
 */
#include "FolderCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using moxlock::FolderFacts;
using moxlock::FolderFitness;

// A set, because directory iteration has no fixed order. It compares names at the top level, not
// contents or subfolders.
std::set<std::string> Listing(const std::string& Dir) {
    std::set<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Dir)) {
        Names.insert(Entry.path().filename().string());
    }
    return Names;
}

// Mount lines as the kernel writes them, with the option lists of real mounts.
struct MountLineCase {
    const char* Line;
    const char* FsType;
    // The decoded path, not the raw field: \040 in the line is the kernel's octal escape for a
    // space.
    const char* MountPoint;
    const char* Source;
    // Compared as a vector, so the options must come out in the order of the line.
    std::vector<std::string> Relevant;
};

// The lines carry near misses on purpose: mountvers=3 must not be taken for vers=3, nor timeo or
// closetimeo for actimeo. Some lines have the optional field shared:N before the lone dash and
// some do not, so the fields after the dash cannot be found by a fixed position.
const MountLineCase kMountLines[] = {
    {"412 29 0:52 / /mnt/share rw,relatime shared:210 - nfs4 server:/srv/share "
     "rw,vers=4.2,rsize=131072,wsize=131072,namlen=255,hard,proto=tcp,timeo=600,retrans=2,sec=sys,"
     "clientaddr=10.77.0.11,local_lock=none,addr=10.77.0.1",
     "nfs4", "/mnt/share", "server:/srv/share", {"vers=4.2", "local_lock=none"}},
    {"98 29 0:47 / /mnt/v3 rw,relatime - nfs server:/srv/share "
     "rw,vers=3,rsize=131072,wsize=131072,namlen=255,hard,nolock,proto=tcp,timeo=600,retrans=2,sec=sys,"
     "mountaddr=10.77.0.1,mountvers=3,mountport=20048,mountproto=udp,local_lock=all,addr=10.77.0.1",
     "nfs", "/mnt/v3", "server:/srv/share", {"vers=3", "nolock", "local_lock=all"}},
    {"99 29 0:48 / /mnt/nc rw,relatime - nfs4 srv:/export rw,sync,vers=4.1,noac,lookupcache=none,"
     "actimeo=0,local_lock=flock",
     "nfs4", "/mnt/nc", "srv:/export", {"vers=4.1", "noac", "lookupcache=none", "actimeo=0", "local_lock=flock"}},
    {"120 29 0:60 / /mnt/smb\\040share rw,relatime - cifs //server/share "
     "rw,vers=3.1.1,cache=strict,username=rig,uid=0,noforceuid,gid=0,noforcegid,addr=10.77.0.1,"
     "file_mode=0755,dir_mode=0755,soft,nounix,serverino,mapposix,nobrl,rsize=4194304,wsize=4194304,"
     "bsize=1048576,echo_interval=60,actimeo=1,closetimeo=1",
     "cifs", "/mnt/smb share", "//server/share", {"vers=3.1.1", "nobrl", "actimeo=1"}},
    {"26 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,errors=remount-ro", "ext4", "/", "/dev/vda", {}},
    // No optional fields at all.
    {"30 26 0:25 / /dev/shm rw,nosuid,nodev - tmpfs tmpfs rw,inode64", "tmpfs", "/dev/shm", "tmpfs", {}},
};

TEST(FolderCheck, ParsesMountInfoLinesAndPicksTheLockOptions) {
    for (const MountLineCase& Case : kMountLines) {
        SCOPED_TRACE(Case.Line);
        const std::optional<moxlock::MountInfo> Mount = moxlock::ParseMountInfoLine(Case.Line);
        // ASSERT, not EXPECT: the lines below dereference the optional, so the test must stop if
        // it is empty.
        ASSERT_TRUE(Mount);
        EXPECT_EQ(Mount->FsType, Case.FsType);
        EXPECT_EQ(Mount->MountPoint, Case.MountPoint);
        EXPECT_EQ(Mount->Source, Case.Source);
        EXPECT_EQ(moxlock::LockRelevantOptions(Mount->Options), Case.Relevant);
    }
    // In turn: an empty line, nothing after the file system type, a device number without its
    // minor part, and no lone dash between the two halves.
    for (const char* Broken : {"", "26 1 254:0 / / rw - ext4", "26 1 254 / / rw - ext4 /dev/vda rw",
                               "26 1 254:0 / / rw shared:1 ext4 /dev/vda rw"}) {
        EXPECT_FALSE(moxlock::ParseMountInfoLine(Broken)) << Broken;
    }
}

TEST(FolderCheck, FindsTheDeepestMountAboveAPath) {
    // Mount 42 has mount 40 as its parent and the same mount point, so it covers 40. The path
    // alone cannot tell the two apart; the device number can.
    std::istringstream Table(
        "26 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "40 26 0:52 / /mnt/share rw - nfs4 server:/a rw,vers=4.2\n"
        "41 26 0:53 / /mnt/sharefolder rw - nfs4 server:/b rw,vers=4.2\n"
        "42 40 0:54 / /mnt/share rw - nfs server:/c rw,vers=3\n"
        "43 26 0:55 / /mnt/other rw - cifs //x/y rw\n");
    const auto Pick = [&](const std::string& Path, unsigned Minor) {
        // The previous search may have read to the end and left the stream failed, and seekg does
        // nothing on a failed stream. So the flags are cleared before rewinding.
        Table.clear();
        Table.seekg(0);
        // The major number is fixed at 0, as the mounts under /mnt have it; the root's 254
        // therefore does not match in any call.
        const std::optional<moxlock::MountInfo> Mount = moxlock::FindMount(Table, Path, 0, Minor);
        return Mount ? Mount->Source : std::string("none");
    };
    EXPECT_EQ(Pick("/mnt/share/locks", 54), "server:/c");  // the mount on top
    EXPECT_EQ(Pick("/mnt/share/locks", 52), "server:/a");  // the device's own mount, though covered
    // The mount point itself belongs to its mount, not just the paths below it.
    EXPECT_EQ(Pick("/mnt/share", 54), "server:/c");
    EXPECT_EQ(Pick("/mnt/sharefolder/x", 53), "server:/b");  // not a prefix match of /mnt/share
    // No line has device 0:0, so the path decides alone, and "/" is the one mount point above
    // /home/u.
    EXPECT_EQ(Pick("/home/u", 0), "/dev/vda");
}

TEST(FolderCheck, JudgesFileSystemsAndMountOptions) {
    struct Case {
        const char* FsType;
        std::vector<std::string> Options;
        // Goes into KeepsLockFiles.
        bool Keeps;
        FolderFitness Expected;
        // A part of the reason, so that the wording around it can change without breaking the
        // test.
        const char* ReasonPart;
    };
    // Neighbouring rows differ in little, to show what tips the verdict. local_lock=posix stays
    // fit while flock and all do not. A plain nfs4 mount turns unfit once lock files are not kept,
    // yet the same false leaves ext4 and tmpfs usable on this machine.
    const Case Cases[] = {
        {"nfs4", {"vers=4.2", "local_lock=none"}, true, FolderFitness::AcrossMachines, "fit: NFS"},
        {"nfs", {"vers=3"}, true, FolderFitness::AcrossMachines, "fit: NFS"},
        {"nfs4", {"vers=4.2", "lookupcache=none"}, true, FolderFitness::AcrossMachines, "fit: NFS"},
        {"nfs4", {"vers=4.2", "local_lock=posix"}, true, FolderFitness::AcrossMachines, "fit: NFS"},
        {"nfs4", {"vers=4.2", "local_lock=flock"}, true, FolderFitness::Unfit, "local_lock=flock"},
        {"nfs", {"vers=3", "nolock", "local_lock=all"}, true, FolderFitness::Unfit, "option nolock"},
        {"nfs", {"vers=3", "local_lock=all"}, true, FolderFitness::Unfit, "local_lock=all"},
        {"nfs", {"vers=3", "nolock"}, true, FolderFitness::Unfit, "nolock"},
        {"nfs4", {"vers=4.2"}, false, FolderFitness::Unfit, "would delete lock files"},
        {"cifs", {"vers=3.1.1"}, true, FolderFitness::Unfit, "SMB"},
        {"cifs", {"vers=3.1.1", "nobrl"}, true, FolderFitness::Unfit, "nobrl"},
        {"smb3", {}, true, FolderFitness::Unfit, "SMB"},
        {"fuse.sshfs", {}, true, FolderFitness::Unfit, "not been proven"},
        {"ceph", {}, true, FolderFitness::Unfit, "not been proven"},
        {"ext4", {}, false, FolderFitness::ThisMachineOnly, "this machine only"},
        {"tmpfs", {}, false, FolderFitness::ThisMachineOnly, "this machine only"},
    };
    for (const Case& C : Cases) {
        FolderFacts Facts;
        Facts.FsType = C.FsType;
        Facts.Options = C.Options;
        // True in each row, so that the verdict depends on the file system, its options and Keeps
        // alone.
        Facts.LockersContend = true;
        Facts.KeepsLockFiles = C.Keeps;
        const moxlock::FolderVerdict Verdict = moxlock::JudgeFolder(Facts);
        EXPECT_EQ(Verdict.Fitness, C.Expected) << C.FsType << " " << Verdict.Reason;
        EXPECT_NE(Verdict.Reason.find(C.ReasonPart), std::string::npos) << Verdict.Reason;
        // The reason must stay a single line, because the formatted report ends with it.
        EXPECT_EQ(Verdict.Reason.find('\n'), std::string::npos);
    }
}

// What the probe found outweighs the file system type: nfs4 that keeps its lock files is still
// unfit if two lockers did not exclude each other.
TEST(FolderCheck, LockersThatDoNotContendOrAFailedProbeAreUnfitEvenOnNfs) {
    FolderFacts Facts;
    Facts.FsType = "nfs4";
    Facts.KeepsLockFiles = true;
    Facts.LockersContend = false;
    EXPECT_EQ(moxlock::JudgeFolder(Facts).Fitness, FolderFitness::Unfit);
    // An empty optional means that the probe gave no answer, which is different from false.
    // Problem then says why, and the verdict repeats it after "not fit: ".
    Facts.LockersContend.reset();
    Facts.Problem = "cannot create a lock file here";
    const moxlock::FolderVerdict Verdict = moxlock::JudgeFolder(Facts);
    EXPECT_EQ(Verdict.Fitness, FolderFitness::Unfit);
    EXPECT_EQ(Verdict.Reason, "not fit: cannot create a lock file here");
}

TEST(FolderCheck, LocalFoldersAreForThisMachineOnlyAndLeaveNothingBehind) {
    for (const std::string& Dir : {std::string("/dev/shm"), std::string(DISK_FOLDER)}) {
        SCOPED_TRACE(Dir);
        // Listed before the check, to show that its probe files are gone afterwards. Other
        // programs must not add or remove files in the folder meanwhile.
        const std::set<std::string> Before = Listing(Dir);
        const moxlock::FolderCheckReport Report = moxlock::CheckFolder(Dir);
        EXPECT_EQ(Listing(Dir), Before);
        // Compares an optional with a value: an unset fact equals neither true nor false, so a
        // skipped probe fails here too.
        EXPECT_EQ(Report.Facts.LockersContend, true);
        EXPECT_EQ(Report.Facts.KeepsLockFiles, false);
        EXPECT_TRUE(Report.Facts.Problem.empty()) << Report.Facts.Problem;
        EXPECT_EQ(Report.Verdict.Fitness, FolderFitness::ThisMachineOnly);
        // Status 1 covers this result as well as an unfit folder, so a script cannot tell the two
        // apart by the status.
        EXPECT_EQ(moxlock::FolderCheckExitStatus(Report), 1);
        const std::string Text = moxlock::FormatFolderCheck(Report);
        EXPECT_NE(Text.find("file system:   " + Report.Facts.FsType), std::string::npos) << Text;
        // The verdict must be the last line of the text, ended by one newline.
        EXPECT_TRUE(Text.ends_with(Report.Verdict.Reason + "\n")) << Text;
    }
    EXPECT_EQ(moxlock::CheckFolder("/dev/shm").Facts.FsType, "tmpfs");
}

// A missing folder comes back as an ordinary report with a verdict and a status, not as an
// exception.
TEST(FolderCheck, AMissingFolderIsUnfit) {
    const moxlock::FolderCheckReport Report = moxlock::CheckFolder("/nonexistent/moxlock-check");
    EXPECT_EQ(Report.Verdict.Reason, "not fit: no such folder");
    EXPECT_EQ(moxlock::FolderCheckExitStatus(Report), 1);
}

}  // namespace
