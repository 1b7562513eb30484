// Many lockers take and give up a few keys as fast as they can. An owner slot
// per key is swapped on entry and on exit: any moment where two hold one key
// shows up as a slot that was not empty on entry or not ours on exit. With
// readers in the mix, each key also counts its readers inside: a writer must
// find none, and a reader must find no writer.
//
// On POSIX the lockers are spread over forked processes, each with several
// threads, and the slots live in shared memory. On Windows they are threads
// of this process (share modes work per handle, not per process), which
// drives the give-up's close-then-delete against concurrent creates: a
// delete that comes after another taker's create must fail and harm nobody.
#include <algorithm>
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
// Churn for kDuration, and on a machine too busy to make kEnoughHolds in that
// time, on until it has (but never past kLongest).
constexpr auto kDuration = std::chrono::milliseconds(1500);
constexpr auto kLongest = std::chrono::seconds(60);
constexpr long kEnoughHolds = 300;

struct SharedCounters {
    std::atomic<int> Owner[kKeys];
    std::atomic<int> Readers[kKeys];
    std::atomic<int> MostReaders;  // at once, on any key
    std::atomic<long> Holds;
    std::atomic<long> Refusals;
    std::atomic<long> Overlaps;
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long>::is_always_lock_free,
              "the counters must work across processes");

void HoldAsWriter(SharedCounters& Shared, int Key, int Me) {
    if (Shared.Owner[Key].exchange(Me) != 0 || Shared.Readers[Key].load() != 0) Shared.Overlaps.fetch_add(1);
    std::this_thread::yield();
    if (Shared.Owner[Key].exchange(0) != Me) Shared.Overlaps.fetch_add(1);
}

void HoldAsReader(SharedCounters& Shared, int Key) {
    int Inside = Shared.Readers[Key].fetch_add(1) + 1;
    if (Shared.Owner[Key].load() != 0) Shared.Overlaps.fetch_add(1);
    // A moment inside, for another reader to come in: with only a yield,
    // two readers' holds met by chance, and on some machines never in a
    // whole run, so a store that took shared holds as exclusive ones could
    // pass unseen as easily as a sound one failed.
    const auto Until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    do {
        std::this_thread::yield();
        Inside = std::max(Inside, Shared.Readers[Key].load());
    } while (Inside < 2 && std::chrono::steady_clock::now() < Until);
    int Most = Shared.MostReaders.load();
    while (Inside > Most && !Shared.MostReaders.compare_exchange_weak(Most, Inside)) {}
    if (Shared.Owner[Key].load() != 0) Shared.Overlaps.fetch_add(1);
    Shared.Readers[Key].fetch_sub(1);
}

// With Readers, two takes in three are shared.
void ChurnKeys(SharedCounters& Shared, const std::string& Dir, int Me, bool Readers) {
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Dir);
    const auto Start = std::chrono::steady_clock::now();
    const auto Going = [&] {
        const auto Now = std::chrono::steady_clock::now();
        return Now < Start + kDuration || (Shared.Holds.load() < kEnoughHolds && Now < Start + kLongest);
    };
    for (unsigned Round = 0; Going(); ++Round) {
        const int Key = static_cast<int>((Round + static_cast<unsigned>(Me)) % kKeys);
        const bool Reader = Readers && (Round + static_cast<unsigned>(Me)) % 3 != 0;
        const std::string Name = "key" + std::to_string(Key);
        std::unique_ptr<TMoxLock> Lock = Reader ? Locker.AcquireShared(Name) : Locker.Acquire(Name);
        if (!Lock) {
            Shared.Refusals.fetch_add(1);
            continue;
        }
        if (Reader) {
            HoldAsReader(Shared, Key);
        } else {
            HoldAsWriter(Shared, Key, Me);
        }
        Shared.Holds.fetch_add(1);
    }
}

void ExpectExclusiveAndBusy(const SharedCounters& Shared, const TempFolder& Folder, bool Readers) {
    EXPECT_EQ(Shared.Overlaps.load(), 0);
    EXPECT_GT(Shared.Holds.load(), 100) << "too little churn to mean anything";
    EXPECT_GT(Shared.Refusals.load(), 0) << "the workers never contended";
    if (Readers) {
        EXPECT_GT(Shared.MostReaders.load(), 1) << "readers never shared a key";
        // Two readers that give up together may both leave the file to the
        // other: an empty file, which blocks nobody.
        TMoxLocker Check;
        Check.SetSharedDirectory(Folder.Dir());
        for (const std::string& Name : FilesIn(Folder.Dir())) {
            EXPECT_TRUE(MoxKeyOfLockFileName(Name).has_value()) << Name;
            EXPECT_NE(Check.Acquire(Name.substr(0, Name.size() - 4)), nullptr) << Name;
        }
    } else {
        EXPECT_TRUE(FilesIn(Folder.Dir()).empty()) << "every lock file is deleted with its last hold";
    }
    std::printf("holds %ld, refusals %ld, most readers at once %d\n", Shared.Holds.load(),
                Shared.Refusals.load(), Shared.MostReaders.load());
}

class Churn : public ::testing::TestWithParam<bool> {};

#ifndef _WIN32

// Runs ChurnKeys on kThreadsPerProcess threads, numbered from FirstMe.
void ChurnOnThreads(SharedCounters& Shared, const std::string& Dir, int FirstMe, bool Readers) {
    std::vector<std::thread> Threads;
    for (int Thread = 0; Thread < kThreadsPerProcess; ++Thread) {
        Threads.emplace_back(ChurnKeys, std::ref(Shared), Dir, FirstMe + Thread, Readers);
    }
    for (std::thread& Thread : Threads) Thread.join();
}

TEST_P(Churn, ProcessesAndThreadsNeverHoldOneKeyTogether) {
    TempFolder Folder;
    void* Memory = ::mmap(nullptr, sizeof(SharedCounters), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(Memory, MAP_FAILED);
    auto* Shared = new (Memory) SharedCounters{};

    std::vector<pid_t> Children;
    for (int Process = 0; Process < kProcesses; ++Process) {
        const pid_t Pid = ::fork();
        if (Pid == 0) {
            ChurnOnThreads(*Shared, Folder.Dir(), 1 + Process * kThreadsPerProcess, GetParam());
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
    ExpectExclusiveAndBusy(*Shared, Folder, GetParam());
    ::munmap(Memory, sizeof(SharedCounters));
}

#else

TEST_P(Churn, ThreadsWithTheirOwnLockersNeverHoldOneKeyTogether) {
    TempFolder Folder;
    SharedCounters Shared{};
    std::vector<std::thread> Threads;
    for (int Me = 1; Me <= kProcesses * kThreadsPerProcess; ++Me) {
        Threads.emplace_back(ChurnKeys, std::ref(Shared), Folder.Dir(), Me, GetParam());
    }
    for (std::thread& Thread : Threads) Thread.join();
    ExpectExclusiveAndBusy(Shared, Folder, GetParam());
}

#endif

INSTANTIATE_TEST_SUITE_P(Modes, Churn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                             return Info.param ? std::string("WritersAndReaders") : std::string("Writers");
                         });

}  // namespace
