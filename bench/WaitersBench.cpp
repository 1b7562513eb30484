// What waiting costs while nothing happens to the awaited key, and what a
// writer faces against a stream of readers.
//
// BM_IdleWaitersCpu: 50 threads of this process, each with its own locker,
// wait for one key that stays held, for MOXLOCKER_WAITERS_SECONDS (10 by
// default) while another process does one of:
//   0 nothing;
//   1 tries to take the same key every millisecond (and is refused);
//   2 opens and closes the key's lock file in a loop, as fast as it can;
//   3 takes and gives up 50 other keys of the same folder in a loop.
// The figure is the CPU of this whole process over that time, in percent of
// one core. The second argument: 0 = AcquireWaiting (no deadline), 1 =
// AcquireWithin with a deadline far away.
//
// BM_WriterAmongReaders: 4 reader threads take a key shared, hold it for the
// argument's milliseconds (2 or 30) and take it again, staggered by a quarter
// of that so that one is always inside; a writer waits for the key up to 2 s.
// Reports whether and after how long it got in: new readers yield to a
// waiting writer, so it should get in within about two reader holds.
//
// BM_DeadlineLateness: 1,000 threads, each with its own locker, wait for a
// key that stays held, each with a deadline 1.5 s after its own start; how
// late after its deadline each wait ends (median and latest, in ms). First
// argument: the folder (0 disk, 1 /dev/shm, 2 a bindfs mount of a disk
// folder: FUSE, which the library treats as a folder other hosts share, so
// that every wait blocks in the file system's queue). Second: the program
// (0 as it is, 1 grown to 4 GiB of memory in use and 200 more threads), so
// that a wait whose cost grew with the program's size would show it.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "BenchFolders.h"
#include "MoxLocker.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaiters = 50;

double ProcessCpuSeconds() {
    struct rusage Usage;
    ::getrusage(RUSAGE_SELF, &Usage);
    return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
           static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

double MeasuredSeconds() {
    const char* Text = std::getenv("MOXLOCKER_WAITERS_SECONDS");
    const double Seconds = Text != nullptr ? std::atof(Text) : 10.0;
    return Seconds > 0 ? Seconds : 10.0;
}

[[noreturn]] void Disturb(int Situation, const std::string& Dir) {
    const std::string Path = Dir + "database.lck";
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Dir);
    for (unsigned Round = 0;; ++Round) {
        switch (Situation) {
        case 1:
            if (Locker.Acquire("database")) _exit(3);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            break;
        case 2: {
            const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
            if (Fd >= 0) ::close(Fd);
            break;
        }
        case 3:
            (void)Locker.Acquire("other" + std::to_string(Round % 50));
            break;
        default:
            ::pause();
        }
    }
}

const char* const kSituations[] = {"idle", "try every 1 ms", "open+close loop", "50 other keys churn"};

void BM_IdleWaitersCpu(benchmark::State& State) {
    const int Situation = static_cast<int>(State.range(0));
    const bool WithDeadline = State.range(1) != 0;
    const std::string Dir = BenchFolder(0);
    TMoxLocker Holder;
    Holder.SetSharedDirectory(Dir);
    auto Held = Holder.Acquire("database");
    double Cpu = 0, Wall = 0;
    for (auto _ : State) {
        const pid_t Disturber = ::fork();
        if (Disturber == 0) Disturb(Situation, Dir);
        std::atomic<int> Got{0};
        std::vector<std::thread> Waiters;
        for (int I = 0; I < kWaiters; ++I) {
            Waiters.emplace_back([&] {
                TMoxLocker Locker;
                Locker.SetSharedDirectory(Dir);
                auto Lock = WithDeadline ? Locker.AcquireWithin("database", std::chrono::hours(1))
                                         : Locker.AcquireWaiting("database");
                Got += Lock != nullptr;
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all settled into their wait
        const double CpuBefore = ProcessCpuSeconds();
        const auto Start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(MeasuredSeconds()));
        Cpu += ProcessCpuSeconds() - CpuBefore;
        Wall += std::chrono::duration<double>(Clock::now() - Start).count();
        ::kill(Disturber, SIGKILL);
        ::waitpid(Disturber, nullptr, 0);
        Held.reset();
        for (std::thread& Waiter : Waiters) Waiter.join();
        if (Got != kWaiters) State.SkipWithError("a waiter did not get the key");
        Held = Holder.Acquire("database");
    }
    State.counters["cpu_percent"] = 100 * Cpu / Wall;
    State.SetLabel(std::string(kSituations[Situation]) + (WithDeadline ? ", AcquireWithin" : ", AcquireWaiting"));
    Held.reset();
    std::filesystem::remove_all(Dir);
}

void BM_WriterAmongReaders(benchmark::State& State) {
    const std::string Dir = BenchFolder(1);
    const auto Hold = std::chrono::milliseconds(State.range(0));
    for (auto _ : State) {
        std::atomic<bool> Stop{false};
        std::vector<std::thread> Readers;
        for (int I = 0; I < 4; ++I) {
            Readers.emplace_back([&, I] {
                TMoxLocker Locker;
                Locker.SetSharedDirectory(Dir);
                std::this_thread::sleep_for(Hold * I / 4);
                while (!Stop) {
                    auto Lock = Locker.AcquireSharedWithin("database", std::chrono::seconds(5));
                    std::this_thread::sleep_for(Hold);
                }
            });
        }
        std::this_thread::sleep_for(Hold * 25);
        TMoxLocker Writer;
        Writer.SetSharedDirectory(Dir);
        const auto Start = Clock::now();
        auto Lock = Writer.AcquireWithin("database", std::chrono::seconds(2));
        const double Waited = std::chrono::duration<double, std::milli>(Clock::now() - Start).count();
        State.counters["writer_got_in"] = Lock != nullptr;
        State.counters["waited_ms"] = Waited;
        Lock.reset();
        Stop = true;
        for (std::thread& Reader : Readers) Reader.join();
    }
    std::filesystem::remove_all(Dir);
}

int Quietly(const std::string& Command) { return std::system((Command + " >/dev/null 2>&1").c_str()); }

void BM_DeadlineLateness(benchmark::State& State) {
    const int Which = static_cast<int>(State.range(0));
    const bool Large = State.range(1) != 0;
    const std::string Backing = BenchFolder(Which == 2 ? 0 : Which);
    std::string Dir = Backing;
    if (Which == 2) {
        Dir = Backing.substr(0, Backing.size() - 1) + "-fuse/";
        std::filesystem::create_directories(Dir);
        if (Quietly("bindfs --no-allow-other '" + Backing + "' '" + Dir + "'") != 0 &&
            Quietly("bindfs '" + Backing + "' '" + Dir + "'") != 0) {
            State.SkipWithError("bindfs could not mount a folder");
            for (auto _ : State) {
            }
            return;
        }
    }
    constexpr std::size_t kLarge = std::size_t{4} << 30;
    void* Memory = nullptr;
    std::atomic<bool> Over{false};
    std::vector<std::thread> Idle;
    if (Large) {
        Memory = ::mmap(nullptr, kLarge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (Memory != MAP_FAILED) {
            std::memset(Memory, 1, kLarge);  // every page in use
        }
        for (int I = 0; I < 200; ++I) {
            Idle.emplace_back([&Over] {
                while (!Over) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            });
        }
    }
    constexpr int kCount = 1000;
    constexpr auto kDeadline = std::chrono::milliseconds(1500);
    std::vector<double> Late(kCount);
    TMoxLocker Holder;
    Holder.SetSharedDirectory(Dir);
    auto Held = Holder.Acquire("database");
    if (!Held) State.SkipWithError("the key could not be held");
    int Taken = 0;
    for (auto _ : State) {
        std::atomic<int> Got{0};
        std::vector<std::thread> Waiters;
        for (int I = 0; I < kCount; ++I) {
            Waiters.emplace_back([&, I] {
                TMoxLocker Locker;
                Locker.SetSharedDirectory(Dir);
                const auto Start = Clock::now();
                auto Lock = Locker.AcquireWithin("database", kDeadline);
                Late[static_cast<std::size_t>(I)] =
                    std::chrono::duration<double, std::milli>(Clock::now() - (Start + kDeadline)).count();
                Got += Lock != nullptr;
            });
        }
        for (std::thread& Waiter : Waiters) Waiter.join();
        Taken = Got;
    }
    if (Taken != 0) State.SkipWithError("a waiter got a held key");
    std::sort(Late.begin(), Late.end());
    State.counters["late_median_ms"] = Late[Late.size() / 2];
    State.counters["late_max_ms"] = Late.back();
    State.SetLabel(std::string(Which == 2 ? "bindfs" : FolderLabel(Which)) + (Large ? ", 4 GiB + 200 threads" : ""));
    Held.reset();
    Over = true;
    for (std::thread& Thread : Idle) Thread.join();
    if (Memory != nullptr && Memory != MAP_FAILED) ::munmap(Memory, kLarge);
    if (Which == 2) {
        const std::string Mount = Dir.substr(0, Dir.size() - 1);
        if (Quietly("fusermount3 -u '" + Mount + "'") != 0 && Quietly("fusermount -u '" + Mount + "'") != 0) {
            Quietly("umount -l '" + Mount + "'");
        }
        std::filesystem::remove(Mount);
    }
    std::filesystem::remove_all(Backing);
}

}  // namespace

BENCHMARK(BM_DeadlineLateness)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_IdleWaitersCpu)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_WriterAmongReaders)->Arg(2)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
