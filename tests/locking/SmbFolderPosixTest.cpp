// The SMB paths of the folder store, on a local folder that the store's
// system-call table makes answer as a cifs mount. The fault they guard
// against needs a real cifs client (a refused taker's close on the holder's
// machine drops the holder's lock on the server); what can be checked here is
// the rule that prevents it: no second descriptor of a held lock file on this
// machine, except readers' descriptors opened with open flags of their own.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoxLocker.h"
#include "TestSupport.h"
#include "TwoLockers.h"
#include "HostGate.h"
#include "SysCalls.h"

namespace {

using moxlocker_detail::gFolderSysCalls;
using moxlocker_detail::kMoxGateReaderSlots;
using moxlocker_detail::kRealFolderSysCalls;

constexpr long kSmb2Magic = 0xFE534D42;

std::atomic<int> gLockFileOpens{0};
thread_local bool tServerRefuses = false;  // this thread's takes: another machine holds the key

class SmbFolder : public TwoLockers {
protected:
    void SetUp() override {
        gLockFileOpens = 0;
        gFolderSysCalls.Fstatfs = [](int Fd, struct statfs* Info) {
            const int Result = kRealFolderSysCalls.Fstatfs(Fd, Info);
            Info->f_type = kSmb2Magic;
            return Result;
        };
        gFolderSysCalls.OpenAt = [](int Dir, const char* Name, int Flags, mode_t Mode) {
            if (std::strcmp(Name, "database.lck") == 0) {
                ++gLockFileOpens;
            }
            return kRealFolderSysCalls.OpenAt(Dir, Name, Flags, Mode);
        };
        gFolderSysCalls.Flock = [](int Fd, int Operation) {
            if ((Operation & LOCK_UN) == 0 && tServerRefuses) {
                errno = EACCES;  // the server's answer
                return -1;
            }
            return kRealFolderSysCalls.Flock(Fd, Operation);
        };
        TwoLockers::SetUp();
    }
    void TearDown() override { gFolderSysCalls = kRealFolderSysCalls; }

    std::unique_ptr<TMoxLock> Take(TMoxLocker& Locker, TMoxLockMode Mode, const std::string& Key = "database") {
        return Mode == TMoxLockMode::Shared ? Locker.AcquireShared(Key) : Locker.Acquire(Key);
    }
};

// A taker of this machine that is in the way is refused before it opens the
// file, in every pairing of modes that must refuse; other keys are not in
// the way, and the key is free again after the holder gives it up.
TEST_F(SmbFolder, ATakerRefusedOnThisMachineNeverOpensTheHeldFile) {
    struct Case {
        TMoxLockMode Holder;
        TMoxLockMode Contender;
    };
    for (const Case& C : {Case{TMoxLockMode::Exclusive, TMoxLockMode::Exclusive},
                          Case{TMoxLockMode::Exclusive, TMoxLockMode::Shared},
                          Case{TMoxLockMode::Shared, TMoxLockMode::Exclusive}}) {
        SCOPED_TRACE(testing::Message() << "holder shared " << (C.Holder == TMoxLockMode::Shared)
                                        << ", contender shared " << (C.Contender == TMoxLockMode::Shared));
        auto Held = Take(FFirst, C.Holder);
        ASSERT_NE(Held, nullptr);
        const int OpensBefore = gLockFileOpens;
        EXPECT_EQ(Take(FSecond, C.Contender), nullptr);
        EXPECT_EQ(FSecond.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
        EXPECT_EQ(gLockFileOpens - OpensBefore, 0) << "a refused taker opened the held file";
        EXPECT_NE(Take(FSecond, C.Contender, "journal"), nullptr) << "another key was in the way";
        Held.reset();
        EXPECT_NE(Take(FSecond, C.Contender), nullptr);
    }
}

// Readers of one machine share, each through a descriptor whose open flags
// no other reader's descriptor has, up to the number of flag combinations.
TEST_F(SmbFolder, ReadersShareThroughDescriptorsWithFlagsOfTheirOwn) {
    constexpr int kSyncFlags = O_APPEND | O_DSYNC | O_SYNC;
    std::vector<std::unique_ptr<TMoxLocker>> Lockers;
    std::vector<std::unique_ptr<TMoxLock>> Readers;
    std::set<int> Flags;
    for (int Slot = 0; Slot < kMoxGateReaderSlots; ++Slot) {
        Lockers.push_back(std::make_unique<TMoxLocker>());
        Lockers.back()->SetSharedDirectory(FFolder.Dir());
        Readers.push_back(Lockers.back()->AcquireShared("database"));
        ASSERT_NE(Readers.back(), nullptr) << "reader " << Slot;
        Flags.insert(::fcntl(Readers.back()->NativeHandle(), F_GETFL) & kSyncFlags);
    }
    EXPECT_EQ(Flags.size(), static_cast<std::size_t>(kMoxGateReaderSlots)) << "two readers share open flags";

    const int OpensBefore = gLockFileOpens;
    EXPECT_EQ(FFirst.AcquireShared("database"), nullptr) << "one reader too many";
    EXPECT_EQ(FFirst.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    EXPECT_EQ(gLockFileOpens - OpensBefore, 0);

    const int Freed = ::fcntl(Readers[2]->NativeHandle(), F_GETFL) & kSyncFlags;
    Readers[2].reset();
    auto Late = FFirst.AcquireShared("database");
    ASSERT_NE(Late, nullptr);
    EXPECT_EQ(::fcntl(Late->NativeHandle(), F_GETFL) & kSyncFlags, Freed);
}

// A take that the server refuses (another machine holds the key) keeps
// neither its descriptor nor its place in the gate between tries: while one
// locker waits, refused by the server again and again, another taker of this
// machine still gets through the gate.
TEST_F(SmbFolder, AWaiterRefusedByTheServerKeepsNoPlaceInTheGate) {
    for (const TMoxLockMode Mode : {TMoxLockMode::Exclusive, TMoxLockMode::Shared}) {
        std::atomic<bool> Waiting{true};
        std::thread Waiter([&] {
            tServerRefuses = true;
            EXPECT_EQ(Mode == TMoxLockMode::Shared
                          ? FFirst.AcquireSharedWithin("database", std::chrono::milliseconds(600))
                          : FFirst.AcquireWithin("database", std::chrono::milliseconds(600)),
                      nullptr);
            Waiting = false;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int Passed = 0;
        while (Waiting) {
            Passed += Take(FSecond, TMoxLockMode::Exclusive) != nullptr ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Waiter.join();
        EXPECT_GT(Passed, 0) << "the waiter kept this machine's other takers out";
    }
}

// The gate spans processes and goes with a holder that dies.
TEST_F(SmbFolder, TheGateSpansProcessesAndGoesWithADeadHolder) {
    int Ready[2];
    ASSERT_EQ(::pipe(Ready), 0);
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        ::close(Ready[0]);
        TMoxLocker Locker;
        Locker.SetSharedDirectory(FFolder.Dir());
        auto Held = Locker.Acquire("database");
        const char Answer = Held ? 'y' : 'n';
        (void)!::write(Ready[1], &Answer, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(Ready[1]);
    char Answer = 0;
    ASSERT_EQ(::read(Ready[0], &Answer, 1), 1);
    ::close(Ready[0]);
    EXPECT_EQ(Answer, 'y');
    const int OpensBefore = gLockFileOpens;
    EXPECT_EQ(FFirst.AcquireShared("database"), nullptr);
    EXPECT_EQ(gLockFileOpens - OpensBefore, 0) << "the other process's gate was not seen";
    ::kill(Child, SIGKILL);
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    EXPECT_NE(FFirst.Acquire("database"), nullptr);
}

// The host gate's names in use on this machine, as any user can list them.
std::set<std::string> GatePrefixesInUse() {
    std::set<std::string> Prefixes;
    std::ifstream Table("/proc/net/unix");
    for (std::string Line; std::getline(Table, Line);) {
        const std::size_t At = Line.find("@moxlocker-gate/");
        if (At != std::string::npos) {
            const std::string Name = Line.substr(At + 1);
            Prefixes.insert(Name.substr(0, Name.rfind('/') + 1));
        }
    }
    return Prefixes;
}

// A process of user nobody that binds the gate's names Roles under Prefix
// and keeps them until it is killed.
pid_t SquatAsNobody(const std::string& Prefix, const std::vector<std::string>& Roles) {
    int Ready[2];
    if (::pipe(Ready) != 0) return -1;
    const pid_t Child = ::fork();
    if (Child == 0) {
        ::close(Ready[0]);
        char Answer = 'y';
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            Answer = 'n';
        }
        for (const std::string& Role : Roles) {
            struct sockaddr_un Address {};
            Address.sun_family = AF_UNIX;
            const std::string Name = Prefix + Role;
            std::memcpy(Address.sun_path + 1, Name.data(), Name.size());
            const int Fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
            if (::bind(Fd, reinterpret_cast<const struct sockaddr*>(&Address),
                       static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + Name.size())) != 0) {
                Answer = 'n';
            }
        }
        (void)!::write(Ready[1], &Answer, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(Ready[1]);
    char Answer = 'n';
    const bool Told = ::read(Ready[0], &Answer, 1) == 1;
    ::close(Ready[0]);
    if (!Told || Answer != 'y') {
        ::kill(Child, SIGKILL);
        ::waitpid(Child, nullptr, 0);
        return -1;
    }
    return Child;
}

// Anybody on the machine can bind the gate's names, which /proc/net/unix
// lists while the key is taken. The refusal that follows names the user
// who holds them; and where the modes show that this user may not open the
// lock file (a folder only its owner may enter), it says the key is
// blocked, not held.
TEST_F(SmbFolder, AGateNameHeldByAnotherUserIsNamedAndNotCalledInUseWhenItCannotOpenTheFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another user";
    const std::vector<std::string> AllReaders = {"r0", "r1", "r2", "r3", "r4", "r5"};
    struct Case {
        const char* What;
        mode_t FolderMode;
        std::vector<std::string> Roles;
        TMoxLockMode Taker;
        TMoxRefusalReason Expected;
    };
    const Case Cases[] = {
        {"writer's name, closed folder, writer", 0700, {"w"}, TMoxLockMode::Exclusive, TMoxRefusalReason::Other},
        {"writer's name, closed folder, reader", 0700, {"w"}, TMoxLockMode::Shared, TMoxRefusalReason::Other},
        {"entry, closed folder", 0700, {"e"}, TMoxLockMode::Exclusive, TMoxRefusalReason::Other},
        {"a reader's place, closed folder, writer", 0700, {"r3"}, TMoxLockMode::Exclusive, TMoxRefusalReason::Other},
        {"every reader's place, closed folder, reader", 0700, AllReaders, TMoxLockMode::Shared, TMoxRefusalReason::Other},
        {"writer's name, open folder", 0777, {"w"}, TMoxLockMode::Exclusive, TMoxRefusalReason::HeldElsewhere},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        ASSERT_EQ(::chmod(FFolder.Dir().c_str(), C.FolderMode), 0);
        const std::set<std::string> Before = GatePrefixesInUse();
        auto Held = FFirst.Acquire("database");
        ASSERT_NE(Held, nullptr);
        std::set<std::string> Ours = GatePrefixesInUse();
        for (const std::string& Other : Before) Ours.erase(Other);
        Held.reset();
        ASSERT_EQ(Ours.size(), 1u) << "the key's gate was not seen in /proc/net/unix";
        const pid_t Squatter = SquatAsNobody(*Ours.begin(), C.Roles);
        ASSERT_GT(Squatter, 0);
        EXPECT_EQ(Take(FSecond, C.Taker), nullptr);
        const TMoxRefusal Refusal = FSecond.LastRefusal();
        EXPECT_EQ(Refusal.Reason, C.Expected) << Refusal.Detail;
        EXPECT_NE(Refusal.Detail.find("uid 65534"), std::string::npos) << Refusal.Detail;
        ::kill(Squatter, SIGKILL);
        ::waitpid(Squatter, nullptr, 0);
        EXPECT_NE(Take(FSecond, C.Taker), nullptr) << "the key was not free once the names were let go";
    }
    ::chmod(FFolder.Dir().c_str(), 0700);
}

}  // namespace
