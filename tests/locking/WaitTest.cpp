// The waiting acquire: it wakes when the holder lets go, gives up at its
// deadline, never waits for a file that cannot be had, never hands one key
// to two, and sleeps while it waits.
//
// Cases that run threads are named WaitThreaded* so that the ThreadSanitizer
// build runs them too. The same cases run on POSIX and on Windows, where the
// waiter polls; #if blocks add what exists on POSIX only (symbolic links,
// FIFOs, flock(1)).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "MoxLocker.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Held = std::vector<std::pair<std::string, int>>;

class Wait : public ::testing::Test {
protected:
    void SetUp() override {
        FHolder.SetSharedDirectory(FFolder.Dir());
        FWaiter.SetSharedDirectory(FFolder.Dir());
    }
    TempFolder FFolder;
    TMoxLocker FHolder;
    TMoxLocker FWaiter;
};

TEST_F(Wait, ChecksKeyThenFolderWithAcquiresMessages) {
    for (const auto Timeout : {0ms, 50ms}) {
        EXPECT_EQ(MessageOf([&] { (void)FWaiter.AcquireWithin("Data Base", Timeout); }),
                  "The keyname is invalid: data base");
        const std::string Missing = FFolder.File("missing/");
        TMoxLocker Lost;
        std::filesystem::create_directory(Missing);
        Lost.SetSharedDirectory(Missing);
        std::filesystem::remove(Missing);
        EXPECT_EQ(MessageOf([&] { (void)Lost.AcquireWithin("db", Timeout); }),
                  "TMoxLocker.Acquire:SharedDirectory: " + Missing + " is not accessable.");
        // Key first, even when the folder is bad too.
        EXPECT_THROW((void)Lost.AcquireWaiting("bad key"), EMoxLockerException);
    }
}

TEST_F(Wait, KeyHeldByThisLockerIsCountedAtOnce) {
    auto First = FWaiter.Acquire("Database");
    auto Second = FWaiter.AcquireWithin("DATABASE", 0ms);
    auto Third = FWaiter.AcquireWaiting("database");
    ASSERT_NE(Second, nullptr);
    ASSERT_NE(Third, nullptr);
    EXPECT_EQ(HeldCounts(FWaiter), (Held{{"database", 3}}));
    First.reset();
    Second.reset();
    Third.reset();
    EXPECT_FALSE(FileExists(FFolder.File("database.lck")));
}

TEST_F(Wait, ZeroOrNegativeTimeoutIsOneTry) {
    EXPECT_NE(FWaiter.AcquireWithin("free", 0ms), nullptr);
    auto Lock = FHolder.Acquire("db");
    for (const auto Timeout : {0ms, -5ms}) {
        const auto Start = Clock::now();
        EXPECT_EQ(FWaiter.AcquireWithin("db", Timeout), nullptr);
        EXPECT_LT(Clock::now() - Start, 1s);
    }
    EXPECT_TRUE(HeldCounts(FWaiter).empty());
}

TEST_F(Wait, GivesUpAtTheDeadlineWhileTheKeyStaysHeld) {
    auto Lock = FHolder.Acquire("db");
    const auto Start = Clock::now();
    EXPECT_EQ(FWaiter.AcquireWithin("db", 300ms), nullptr);
    EXPECT_GE(Clock::now() - Start, 300ms);
    EXPECT_TRUE(HeldCounts(FWaiter).empty());
    EXPECT_TRUE(FileExists(FFolder.File("db.lck"))) << "the holder's file is untouched";
    Lock.reset();
    EXPECT_NE(FWaiter.AcquireWithin("db", 300ms), nullptr);
}

TEST_F(Wait, FilesThatCannotBeHadEndTheWaitAtOnce) {
    const std::string Path = FFolder.File("db.lck");
    const std::string Target = FFolder.File("target");
    const std::string Precious = FFolder.File("precious");
    WriteFile(Precious, "do not truncate");
    for (const Plant& Planted : PlantsAt(Path, Precious, Target)) {
        Planted.Make();
        const auto Start = Clock::now();
        EXPECT_EQ(FWaiter.AcquireWithin("db", 60s), nullptr) << Planted.What;
        EXPECT_LT(Clock::now() - Start, 30s) << Planted.What << " was waited on";
        EXPECT_EQ(FWaiter.AcquireWaiting("db"), nullptr) << Planted.What;
        std::filesystem::remove(Path);
    }
    EXPECT_FALSE(FileExists(Target));
    EXPECT_EQ(ContentOf(Precious), "do not truncate");
}

// A holder in another process lets go by itself after a moment: through this
// library (deleting the file), or, on POSIX, through flock(1) (just closing it).
TEST_F(Wait, WakesWhenAnotherProcessLetsGo) {
    {
        ChildProcess Holder({LockHelperPath(), "hold", FFolder.Dir(), "db"});
        ASSERT_EQ(Holder.ReadLine(), "held");
        ASSERT_EQ(FWaiter.AcquireWithin("db", 0ms), nullptr);
        std::thread LetGo([&] {
            std::this_thread::sleep_for(300ms);
            Holder.CloseInput();
        });
        auto Lock = FWaiter.AcquireWithin("db", 30s);
        LetGo.join();
        EXPECT_NE(Lock, nullptr);
        EXPECT_EQ(Holder.Wait(), 0);
    }
#ifndef _WIN32
    const std::string Path = FFolder.File("db.lck");
    ChildProcess Flock({"/usr/bin/flock", "-n", Path, "-c", "echo held; sleep 0.3"});
    ASSERT_EQ(Flock.ReadLine(), "held");
    ASSERT_EQ(FWaiter.AcquireWithin("db", 0ms), nullptr);
    auto Lock = FWaiter.AcquireWithin("db", 30s);
    EXPECT_NE(Lock, nullptr);
    EXPECT_EQ(Flock.Wait(), 0);
#endif
}

TEST(WaitThreaded, WakesWhenAnotherThreadReleasesAndNotBefore) {
    TempFolder Folder;
    TMoxLocker Holder;
    Holder.SetSharedDirectory(Folder.Dir());
    auto Lock = Holder.Acquire("db");
    std::atomic<bool> Released{false};
    std::atomic<bool> GotItAfterRelease{false};
    std::thread Waiter([&] {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(Folder.Dir());
        auto Mine = Locker.AcquireWaiting("db");
        GotItAfterRelease = Mine != nullptr && Released.load();
    });
    std::this_thread::sleep_for(200ms);
    Released = true;
    Lock.reset();
    Waiter.join();
    EXPECT_TRUE(GotItAfterRelease);
}

#ifndef _WIN32
// A duplicate of the holder's descriptor (what a child that inherited it
// keeps) outlives the holder's give-up. The file is deleted by then, so it
// must block nobody: a waiter already blocked on that file gets the key as
// soon as the holder gives up, not when the duplicate is closed.
TEST(WaitThreaded, AWaiterBlockedOnAFileItsHolderDeletedGetsTheKeyAtTheGiveUp) {
    struct Case {
        TMoxLockMode Holder;
        TMoxLockMode Waiter;
    };
    const Case Cases[] = {{TMoxLockMode::Exclusive, TMoxLockMode::Exclusive},
                          {TMoxLockMode::Shared, TMoxLockMode::Exclusive},
                          {TMoxLockMode::Exclusive, TMoxLockMode::Shared}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Holder == TMoxLockMode::Shared ? "a reader holds" : "a writer holds");
        TempFolder Folder;
        TMoxLocker Holder;
        Holder.SetSharedDirectory(Folder.Dir());
        auto Lock = C.Holder == TMoxLockMode::Shared ? Holder.AcquireShared("db") : Holder.Acquire("db");
        ASSERT_NE(Lock, nullptr);
        const int Kept = ::dup(static_cast<int>(Lock->NativeHandle()));
        ASSERT_GE(Kept, 0);
        std::atomic<bool> Got{false};
        Clock::time_point GotAt{};
        std::thread Waiter([&] {
            TMoxLocker Locker;
            Locker.SetSharedDirectory(Folder.Dir());
            auto Mine = C.Waiter == TMoxLockMode::Shared ? Locker.AcquireSharedWaiting("db")
                                                         : Locker.AcquireWaiting("db");
            GotAt = Clock::now();
            Got = Mine != nullptr;
        });
        std::this_thread::sleep_for(200ms);  // the waiter is blocked by now
        const auto GaveUpAt = Clock::now();
        Lock.reset();
        // Without this bound a waiter that stays blocked would hang the test.
        for (const auto Until = Clock::now() + 5s; !Got && Clock::now() < Until;) {
            std::this_thread::sleep_for(10ms);
        }
        ::close(Kept);
        Waiter.join();
        EXPECT_TRUE(Got.load());
        EXPECT_LT(GotAt - GaveUpAt, 2s) << "the waiter waited for the duplicate rather than the holder";
    }
}

// The waiters of a process take turns to read the events of their files:
// when the one reading stops waiting, one still asleep must take over at
// once. Otherwise a release in between is seen only at that waiter's next
// look, a quarter second after it began to sleep - here too late, as the
// holder takes the key back 100 ms after letting go.
TEST(WaitThreaded, AReleaseWakesAWaiterAfterTheWaiterReadingTheEventsLeft) {
    TempFolder Folder;
    TMoxLocker Holder, Leaving, Staying;
    for (TMoxLocker* Locker : {&Holder, &Leaving, &Staying}) Locker->SetSharedDirectory(Folder.Dir());
    auto Lock = Holder.Acquire("db");
    ASSERT_NE(Lock, nullptr);
    std::thread First([&] { EXPECT_EQ(Leaving.AcquireWithin("db", 60ms), nullptr); });
    std::this_thread::sleep_for(30ms);  // the first waiter sleeps by now, and reads the events
    std::unique_ptr<TMoxLock> Got;
    std::thread Second([&] { Got = Staying.AcquireWithin("db", 400ms); });
    First.join();
    std::this_thread::sleep_for(40ms);
    Lock.reset();
    std::this_thread::sleep_for(100ms);
    auto Again = Holder.Acquire("db");  // before the second waiter would look again by itself
    Second.join();
    EXPECT_NE(Got, nullptr) << "the release reached no waiter";
    EXPECT_EQ(Again, nullptr);
}
#endif

// Each thread waits for the key with its own locker, holds it for a moment
// and lets go. An owner slot swapped on entry and exit shows any overlap; a
// wait that runs into its generous deadline shows a lost wake-up.
TEST(WaitThreaded, WaitersNeverHoldOneKeyTogetherAndAllGetTheirTurn) {
    TempFolder Folder;
    constexpr int kThreads = 4;
    std::atomic<int> Owner{0};
    std::atomic<long> Holds{0}, Overlaps{0}, TimedOut{0};
    const auto End = Clock::now() + 1s;
    std::vector<std::thread> Threads;
    for (int Me = 1; Me <= kThreads; ++Me) {
        Threads.emplace_back([&, Me] {
            TMoxLocker Locker;
            Locker.SetSharedDirectory(Folder.Dir());
            while (Clock::now() < End) {
                auto Lock = Locker.AcquireWithin("db", 20s);
                if (!Lock) {
                    ++TimedOut;
                    continue;
                }
                if (Owner.exchange(Me) != 0) ++Overlaps;
                std::this_thread::sleep_for(200us);
                if (Owner.exchange(0) != Me) ++Overlaps;
                ++Holds;
            }
        });
    }
    for (std::thread& Thread : Threads) Thread.join();
    EXPECT_EQ(Overlaps.load(), 0);
    EXPECT_EQ(TimedOut.load(), 0);
    EXPECT_GT(Holds.load(), 100);
    EXPECT_TRUE(FilesIn(Folder.Dir()).empty());
}

double ProcessCpuSeconds() {
#ifdef _WIN32
    FILETIME Created, Exited, Kernel, User;
    ::GetProcessTimes(::GetCurrentProcess(), &Created, &Exited, &Kernel, &User);
    auto Seconds = [](const FILETIME& Time) {  // in units of 100 ns
        return static_cast<double>((static_cast<unsigned long long>(Time.dwHighDateTime) << 32) |
                                   Time.dwLowDateTime) / 1e7;
    };
    return Seconds(Kernel) + Seconds(User);
#else
    struct rusage Usage;
    ::getrusage(RUSAGE_SELF, &Usage);
    return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
           static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
#endif
}

// Several waiters on one held key must sleep, not wake one another: a spin
// or a wake-up storm would burn a whole core for the full wait.
TEST(WaitThreaded, WaitersSleepWhileTheKeyIsHeld) {
    TempFolder Folder;
    TMoxLocker Holder;
    Holder.SetSharedDirectory(Folder.Dir());
    auto Lock = Holder.Acquire("db");
    constexpr auto kWait = 800ms;
    const double Before = ProcessCpuSeconds();
    std::vector<std::thread> Waiters;
    std::atomic<int> Taken{0};
    for (int I = 0; I < 3; ++I) {
        Waiters.emplace_back([&] {
            TMoxLocker Locker;
            Locker.SetSharedDirectory(Folder.Dir());
            if (Locker.AcquireWithin("db", kWait)) ++Taken;
        });
    }
    for (std::thread& Waiter : Waiters) Waiter.join();
    const double Used = ProcessCpuSeconds() - Before;
    EXPECT_EQ(Taken.load(), 0);
    // Three spinning waiters would use about 2.4 s of CPU here.
    EXPECT_LT(Used, 0.2) << "CPU seconds used by three waiters over 0.8 s";
}

}  // namespace
