// Many lockers take and give up a few keys as fast as they can. An owner slot
// per key is swapped on entry and on exit: any moment where two hold one key
// shows up as a slot that was not empty on entry or not ours on exit.
//
// On POSIX the lockers are spread over forked processes, each with several
// threads, and the slots live in shared memory. On Windows they are threads
// of this process (share modes work per handle, not per process), which
// drives the give-up's close-then-delete against concurrent creates: a
// delete that comes after another taker's create must fail and harm nobody.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "MoxLocker.h"
#include "TestSupport.h"

namespace {

constexpr int kProcesses = 3;
constexpr int kThreadsPerProcess = 3;
constexpr int kKeys = 2;
constexpr auto kDuration = std::chrono::milliseconds(1500);

struct SharedCounters {
    std::atomic<int> Owner[kKeys];
    std::atomic<long> Holds;
    std::atomic<long> Refusals;
    std::atomic<long> Overlaps;
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long>::is_always_lock_free,
              "the counters must work across processes");

void Churn(SharedCounters& Shared, const std::string& Dir, int Me) {
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Dir);
    const auto End = std::chrono::steady_clock::now() + kDuration;
    for (unsigned Round = 0; std::chrono::steady_clock::now() < End; ++Round) {
        const int Key = static_cast<int>((Round + static_cast<unsigned>(Me)) % kKeys);
        std::unique_ptr<TMoxLock> Lock = Locker.Acquire("key" + std::to_string(Key));
        if (!Lock) {
            Shared.Refusals.fetch_add(1);
            continue;
        }
        if (Shared.Owner[Key].exchange(Me) != 0) Shared.Overlaps.fetch_add(1);
        std::this_thread::yield();
        if (Shared.Owner[Key].exchange(0) != Me) Shared.Overlaps.fetch_add(1);
        Shared.Holds.fetch_add(1);
    }
}

void ExpectExclusiveAndBusy(const SharedCounters& Shared, const TempFolder& Folder) {
    EXPECT_EQ(Shared.Overlaps.load(), 0);
    EXPECT_GT(Shared.Holds.load(), 100) << "too little churn to mean anything";
    EXPECT_GT(Shared.Refusals.load(), 0) << "the workers never contended";
    EXPECT_TRUE(FilesIn(Folder.Dir()).empty()) << "every lock file is deleted with its last hold";
    std::printf("holds %ld, refusals %ld\n", Shared.Holds.load(), Shared.Refusals.load());
}

#ifndef _WIN32

// Runs Churn on kThreadsPerProcess threads, numbered from FirstMe.
void ChurnOnThreads(SharedCounters& Shared, const std::string& Dir, int FirstMe) {
    std::vector<std::thread> Threads;
    for (int Thread = 0; Thread < kThreadsPerProcess; ++Thread) {
        Threads.emplace_back(Churn, std::ref(Shared), Dir, FirstMe + Thread);
    }
    for (std::thread& Thread : Threads) Thread.join();
}

TEST(Churn, ProcessesAndThreadsNeverHoldOneKeyTogether) {
    TempFolder Folder;
    void* Memory = ::mmap(nullptr, sizeof(SharedCounters), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(Memory, MAP_FAILED);
    auto* Shared = new (Memory) SharedCounters{};

    std::vector<pid_t> Children;
    for (int Process = 0; Process < kProcesses; ++Process) {
        const pid_t Pid = ::fork();
        if (Pid == 0) {
            ChurnOnThreads(*Shared, Folder.Dir(), 1 + Process * kThreadsPerProcess);
            _exit(0);
        }
        ASSERT_GT(Pid, 0);
        Children.push_back(Pid);
    }
    for (const pid_t Pid : Children) {
        int Status = 0;
        ::waitpid(Pid, &Status, 0);
        EXPECT_EQ(DecodeStatus(Status), 0) << "worker status";
    }
    ExpectExclusiveAndBusy(*Shared, Folder);
    ::munmap(Memory, sizeof(SharedCounters));
}

#else

TEST(Churn, ThreadsWithTheirOwnLockersNeverHoldOneKeyTogether) {
    TempFolder Folder;
    SharedCounters Shared{};
    std::vector<std::thread> Threads;
    for (int Me = 1; Me <= kProcesses * kThreadsPerProcess; ++Me) {
        Threads.emplace_back(Churn, std::ref(Shared), Folder.Dir(), Me);
    }
    for (std::thread& Thread : Threads) Thread.join();
    ExpectExclusiveAndBusy(Shared, Folder);
}

#endif

}  // namespace
