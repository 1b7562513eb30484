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
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

BENCHMARK(BM_IdleWaitersCpu)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_WriterAmongReaders)->Arg(2)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
