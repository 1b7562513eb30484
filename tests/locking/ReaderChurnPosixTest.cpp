// Readers alone on a key: however their takes and give-ups interleave, no
// reader may ever be refused, since only a writer may refuse a reader. The
// last reader's give-up holds the file exclusively for a moment while it
// deletes it; a reader arriving in that moment meets an exclusive lock that
// no writer holds. Deletes are slowed down here so that this moment is long
// enough for the other threads to run into it on every give-up.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "MoxLocker.h"
#include "TestSupport.h"
#include "SysCalls.h"

namespace {

using moxlocker_detail::gFolderSysCalls;
using moxlocker_detail::kRealFolderSysCalls;

std::atomic<long> gDeletes{0};

class ReaderChurn : public ::testing::Test {
protected:
    void SetUp() override {
        gDeletes = 0;
        gFolderSysCalls.UnlinkAt = [](int Dir, const char* Name, int Flags) {
            gDeletes.fetch_add(1);
            ::usleep(500);
            return kRealFolderSysCalls.UnlinkAt(Dir, Name, Flags);
        };
    }
    void TearDown() override { gFolderSysCalls = kRealFolderSysCalls; }
    TempFolder FFolder;
};

TEST_F(ReaderChurn, ReadersAloneAreNeverRefusedWhileTheLastOneDeletesTheFile) {
    // On until the last reader has left (and deleted the file) often enough,
    // within a bound for a machine too busy to get there.
    constexpr int kThreads = 4;
    constexpr long kEnoughDeletes = 200;
    const auto GiveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::atomic<long> Refusals{0};
    std::atomic<int> Inside{0};
    std::atomic<int> MostInside{0};
    std::vector<std::thread> Threads;
    for (int Thread = 0; Thread < kThreads; ++Thread) {
        Threads.emplace_back([&] {
            TMoxLocker Locker;
            Locker.SetSharedDirectory(FFolder.Dir());
            while (gDeletes.load() < kEnoughDeletes && std::chrono::steady_clock::now() < GiveUpAt) {
                std::unique_ptr<TMoxLock> Lock = Locker.AcquireShared("k");
                if (!Lock) {
                    Refusals.fetch_add(1);
                    continue;
                }
                const int Now = Inside.fetch_add(1) + 1;
                int Most = MostInside.load();
                while (Now > Most && !MostInside.compare_exchange_weak(Most, Now)) {}
                std::this_thread::yield();
                Inside.fetch_sub(1);
                Lock.reset();
                // A pause outside, so that the readers do not always overlap
                // and there is a last one to leave.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    for (std::thread& Thread : Threads) Thread.join();
    EXPECT_EQ(Refusals.load(), 0) << "a reader was refused with no writer anywhere";
    EXPECT_GE(gDeletes.load(), kEnoughDeletes) << "the last reader seldom deleted the file: little was raced";
    EXPECT_GT(MostInside.load(), 1) << "the readers never shared the key";
}

}  // namespace
