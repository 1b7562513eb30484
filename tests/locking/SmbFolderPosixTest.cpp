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
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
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

}  // namespace
