// The network-folder paths of the folder store, on a local folder that the
// store's system-call table makes answer as an NFS mount: the real store,
// with one answer changed.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/vfs.h>

#include "MoxLocker.h"
#include "TestSupport.h"
#include "TwoLockers.h"
#include "SysCalls.h"

namespace {

using moxlocker_detail::gFolderSysCalls;
using moxlocker_detail::kRealFolderSysCalls;

constexpr long kNfsMagic = 0x6969;

std::atomic<int> gFlocks{0};
std::atomic<int> gOpens{0};
std::atomic<int> gStaleToInject{0};

class NetworkFolder : public TwoLockers {
protected:
    void SetUp() override {
        gFlocks = 0;
        gOpens = 0;
        gStaleToInject = 0;
        gFolderSysCalls.Fstatfs = [](int Fd, struct statfs* Info) {
            const int Result = kRealFolderSysCalls.Fstatfs(Fd, Info);
            Info->f_type = kNfsMagic;
            return Result;
        };
        gFolderSysCalls.Flock = [](int Fd, int Operation) {
            ++gFlocks;
            if (gStaleToInject > 0) {
                --gStaleToInject;
                errno = ESTALE;
                return -1;
            }
            return kRealFolderSysCalls.Flock(Fd, Operation);
        };
        gFolderSysCalls.OpenAt = [](int Dir, const char* Name, int Flags, mode_t Mode) {
            ++gOpens;
            return kRealFolderSysCalls.OpenAt(Dir, Name, Flags, Mode);
        };
        TwoLockers::SetUp();  // the lockers open their folders through the table
    }
    void TearDown() override { gFolderSysCalls = kRealFolderSysCalls; }
};

// Another host may answer a fresh open of a deleted name from its cache:
// deleting there could let two holders in, so the file stays.
TEST_F(NetworkFolder, LockFilesAreKeptAndStillExclude) {
    const std::string Path = FFolder.File("database.lck");
    {
        auto Reader = FFirst.AcquireShared("database");
        auto Reader2 = FSecond.AcquireShared("database");
    }
    EXPECT_TRUE(FileExists(Path)) << "the last reader deleted it";
    {
        auto Lock = FFirst.Acquire("database");
        EXPECT_EQ(FSecond.Acquire("database"), nullptr);
    }
    EXPECT_TRUE(FileExists(Path)) << "the writer deleted it";
    EXPECT_NE(FSecond.Acquire("database"), nullptr);
}

// No inotify event crosses machines: a waiter there tries again and again,
// backing off, and still gets the key soon after it is given up.
TEST_F(NetworkFolder, WaitersPollAndStillGetTheKey) {
    auto Held = FSecond.Acquire("database");
    std::thread Release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        Held.reset();
    });
    const int FlocksBefore = gFlocks;
    auto Lock = FFirst.AcquireWithin("database", std::chrono::seconds(20));
    Release.join();
    EXPECT_NE(Lock, nullptr);
    // Tries at 0, 5, 15, 35, 75, 155, 315 ms... and one after the release.
    EXPECT_GE(gFlocks - FlocksBefore, 6) << "the waiter did not poll";
}

// A waiter with no deadline waits in the server's lock queue (an NFSv4.1
// server tells the client, NLM grants the lock): one blocking flock, woken by
// the give-up itself, instead of tries every few milliseconds.
std::atomic<int> gBlockingFlocks{0};

TEST_F(NetworkFolder, AWaiterWithoutDeadlineWaitsInTheServersQueue) {
    gBlockingFlocks = 0;
    gFolderSysCalls.Flock = [](int Fd, int Operation) {
        ++gFlocks;
        gBlockingFlocks += (Operation & LOCK_NB) == 0 && (Operation & LOCK_UN) == 0;
        return kRealFolderSysCalls.Flock(Fd, Operation);
    };
    for (const bool Shared : {false, true}) {
        SCOPED_TRACE(Shared ? "a reader waits" : "a writer waits");
        auto Held = FSecond.Acquire("database");
        ASSERT_NE(Held, nullptr);
        const int FlocksBefore = gFlocks, BlockingBefore = gBlockingFlocks;
        std::atomic<bool> Got{false};
        std::thread Waiter([&] {
            auto Lock = Shared ? FFirst.AcquireSharedWaiting("database") : FFirst.AcquireWaiting("database");
            Got = Lock != nullptr;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_FALSE(Got);
        // Polling would have tried at 0, 5, 15, 35, 75, 155, 315 ms.
        EXPECT_LE(gFlocks - FlocksBefore, 4) << "the waiter polled";
        EXPECT_GE(gBlockingFlocks - BlockingBefore, 1);
        Held.reset();
        Waiter.join();
        EXPECT_TRUE(Got);
    }
}

// NFSv3 answers ESTALE for a file deleted on the server meanwhile: the take
// opens the name afresh instead of failing.
TEST_F(NetworkFolder, AStaleFileIsOpenedAgain) {
    gStaleToInject = 1;
    auto Lock = FFirst.Acquire("database");
    EXPECT_NE(Lock, nullptr);
    EXPECT_EQ(gOpens.load(), 2);
    gStaleToInject = 1000;
    EXPECT_EQ(FSecond.Acquire("database"), nullptr) << "endless ESTALE";
    EXPECT_EQ(FSecond.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
}

}  // namespace
