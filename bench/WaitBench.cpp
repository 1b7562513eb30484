// How soon a waiting acquire has a key after its holder lets go, and what the
// wait costs meanwhile.
//
// BM_Wake_Paired: the time from the holder's release to the waiter holding
// the key, for the floor (the kernel's own wake-up: a thread blocked in
// flock(LOCK_EX) on the holder's file), AcquireWaiting and AcquireWithin in
// turn, one wake-up each per iteration, so that all three see the same
// moment of a machine whose speed drifts; the medians and their ratios to
// the floor's. A fourth kind, the task floor, is the least a killable wait
// can do: a bare task that shares our memory blocks in flock(LOCK_EX), goes
// to idle priority and wakes the waiting thread through a futex word
// (task_floor_x: what the wait's own task costs beyond that is the rest). A plain retry loop that sleeps 1 ms between tries is the usual
// alternative (BM_Wake_RetryEvery1ms).
// BM_WaitCpu: the CPU a waiter uses while the key stays held for 2 s.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include "BenchFolders.h"
#include "MoxLocker.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the measured loop against a holder thread that takes the key, gives
// the waiter time to settle into its wait, notes the time and lets go.
// WaitForKey(Dir, Ready) calls Ready() just before it starts to wait (the
// holder's pause begins only then: a waiter held up by a busy machine must
// not find the key already free), blocks until the waiter has the key and
// returns when it was.
// OnSample, when given, hears every wake-up's time in seconds.
template <typename Waiter, typename Sink = void (*)(double)>
void MeasureWake(benchmark::State& State, Waiter WaitForKey, Sink OnSample = [](double) {}) {
    const int Which = static_cast<int>(State.range(0));
    const std::string Dir = BenchFolder(Which);
    std::binary_semaphore Held{0}, Waiting{0}, Done{0};
    std::atomic<bool> Stop{false};
    std::atomic<Clock::rep> ReleasedAt{0};
    std::thread Holder([&] {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(Dir);
        for (unsigned Round = 0;; ++Round) {
            auto Lock = Locker.Acquire("database");
            if (!Lock) {
                std::fprintf(stderr, "holder refused: %s (errno %d)\n", MoxRefusalText(Locker.LastRefusal().Reason),
                             Locker.LastRefusal().Error);
            }
            Held.release();
            Waiting.acquire();
            // 3 ms and a varying fraction of one more, so that the release
            // does not fall in step with a waiter that retries every 1 ms.
            std::this_thread::sleep_for(std::chrono::microseconds(3000 + Round * 397 % 1000));
            ReleasedAt = Clock::now().time_since_epoch().count();
            Lock.reset();
            Done.acquire();
            if (Stop) return;
        }
    });
    double Slowest = 0;
    for (auto _ : State) {
        Held.acquire();
        const Clock::time_point GotIt = WaitForKey(Dir, [&Waiting] { Waiting.release(); });
        const Clock::time_point Released{Clock::duration(ReleasedAt.load())};
        const double Seconds = std::chrono::duration<double>(GotIt - Released).count();
        State.SetIterationTime(Seconds);
        OnSample(Seconds);
        Slowest = std::max(Slowest, Seconds);
        Done.release();
    }
    State.counters["slowest_us"] = Slowest * 1e6;
    Held.acquire();  // the holder's next round
    Waiting.release();
    Stop = true;
    Done.release();
    Holder.join();
    State.SetLabel(FolderLabel(Which));
    std::filesystem::remove_all(Dir);
}

// Blocks in flock(LOCK_EX) on the holder's file; false when there was none.
template <typename Signal>
bool FloorWait(const std::string& Dir, Signal Ready, Clock::time_point& GotIt) {
    const std::string Path = Dir + "database.lck";
    const int Fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC);
    Ready();
    if (Fd < 0 || ::flock(Fd, LOCK_EX) != 0) {
        std::fprintf(stderr, "floor: %s: %s\n", Path.c_str(), std::strerror(errno));
        if (Fd >= 0) ::close(Fd);
        return false;
    }
    GotIt = Clock::now();
    ::close(Fd);
    return true;
}

struct TBareTask {
    int Fd = -1;
    int Word = 0;  // 1 once granted
};

int BareTaskMain(void* Argument) {
    auto* Task = static_cast<TBareTask*>(Argument);
    if (::syscall(SYS_flock, Task->Fd, LOCK_EX) == 0) {
        const struct sched_param Lowest = {};
        ::syscall(SYS_sched_setscheduler, 0, SCHED_IDLE, &Lowest);
        __atomic_store_n(&Task->Word, 1, __ATOMIC_RELEASE);
        ::syscall(SYS_futex, &Task->Word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    ::syscall(SYS_exit, 0);
    return 0;
}

// Like FloorWait, with the flock made by a bare task (CLONE_VM | CLONE_FILES).
template <typename Signal>
bool TaskFloorWait(const std::string& Dir, Signal Ready, Clock::time_point& GotIt) {
    constexpr std::size_t kStack = 64 * 1024;
    static void* const Stack =
        ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    const std::string Path = Dir + "database.lck";
    TBareTask Task;
    Task.Fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC);
    const pid_t Child = Task.Fd < 0 || Stack == MAP_FAILED
                            ? -1
                            : ::clone(BareTaskMain, static_cast<char*>(Stack) + kStack, CLONE_VM | CLONE_FILES, &Task);
    Ready();
    if (Child < 0) {
        std::fprintf(stderr, "task floor: %s: %s\n", Path.c_str(), std::strerror(errno));
        if (Task.Fd >= 0) ::close(Task.Fd);
        return false;
    }
    while (__atomic_load_n(&Task.Word, __ATOMIC_ACQUIRE) == 0) {
        ::syscall(SYS_futex, &Task.Word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
    GotIt = Clock::now();
    while (::waitpid(Child, nullptr, __WCLONE) < 0 && errno == EINTR) {
    }
    ::close(Task.Fd);
    return true;
}

double Median(std::vector<double> Values) {
    if (Values.empty()) return 0;
    std::nth_element(Values.begin(), Values.begin() + static_cast<std::ptrdiff_t>(Values.size() / 2), Values.end());
    return Values[Values.size() / 2];
}

void BM_Wake_Paired(benchmark::State& State) {
    TMoxLocker Locker;
    enum { kFloor, kWaiting, kWithin, kTaskFloor, kKinds };
    std::array<std::vector<double>, kKinds> Samples;
    unsigned Round = 0;
    int Kind = kFloor;
    MeasureWake(State, [&](const std::string& Dir, auto Ready) {
        if (Locker.SharedDirectory() != Dir) Locker.SetSharedDirectory(Dir);
        // Each kind comes first, second, third and fourth in turn.
        Kind = static_cast<int>((Round + Round / kKinds) % kKinds);
        ++Round;
        Clock::time_point GotIt{};
        if (Kind == kFloor) {
            if (!FloorWait(Dir, Ready, GotIt)) State.SkipWithError("no file to wait on");
        } else if (Kind == kTaskFloor) {
            if (!TaskFloorWait(Dir, Ready, GotIt)) State.SkipWithError("no task to wait in");
        } else {
            Ready();
            auto Lock = Kind == kWaiting ? Locker.AcquireWaiting("database")
                                         : Locker.AcquireWithin("database", std::chrono::hours(1));
            GotIt = Clock::now();
            if (!Lock) State.SkipWithError("not taken");
        }
        return GotIt;
    }, [&](double Seconds) { Samples[static_cast<std::size_t>(Kind)].push_back(Seconds * 1e6); });
    const double Floor = Median(Samples[kFloor]);
    const double Waiting = Median(Samples[kWaiting]);
    const double Within = Median(Samples[kWithin]);
    State.counters["floor_us"] = Floor;
    State.counters["waiting_us"] = Waiting;
    State.counters["within_us"] = Within;
    State.counters["waiting_x"] = Floor > 0 ? Waiting / Floor : 0;
    State.counters["within_x"] = Floor > 0 ? Within / Floor : 0;
    const double TaskFloor = Median(Samples[kTaskFloor]);
    State.counters["task_floor_us"] = TaskFloor;
    State.counters["task_floor_x"] = Floor > 0 ? TaskFloor / Floor : 0;
}

void BM_Wake_RetryEvery1ms(benchmark::State& State) {
    TMoxLocker Locker;
    MeasureWake(State, [&](const std::string& Dir, auto Ready) {
        if (Locker.SharedDirectory() != Dir) Locker.SetSharedDirectory(Dir);
        Ready();
        std::unique_ptr<TMoxLock> Lock;
        while (!(Lock = Locker.Acquire("database"))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Clock::now();
    });
}

double ThreadCpuSeconds() {
    struct rusage Usage;
    ::getrusage(RUSAGE_THREAD, &Usage);
    return static_cast<double>(Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) +
           static_cast<double>(Usage.ru_utime.tv_usec + Usage.ru_stime.tv_usec) / 1e6;
}

void BM_WaitCpu(benchmark::State& State) {
    const int Which = static_cast<int>(State.range(0));
    const std::string Dir = BenchFolder(Which);
    TMoxLocker Holder, Waiter;
    Holder.SetSharedDirectory(Dir);
    Waiter.SetSharedDirectory(Dir);
    auto Lock = Holder.Acquire("database");
    double Cpu = 0, Wall = 0;
    for (auto _ : State) {
        const double CpuBefore = ThreadCpuSeconds();
        const auto Start = Clock::now();
        if (Waiter.AcquireWithin("database", std::chrono::seconds(2))) State.SkipWithError("taken");
        Wall += std::chrono::duration<double>(Clock::now() - Start).count();
        Cpu += ThreadCpuSeconds() - CpuBefore;
    }
    State.counters["cpu_percent"] = 100 * Cpu / Wall;
    State.SetLabel(FolderLabel(Which));
    Lock.reset();
    std::filesystem::remove_all(Dir);
}

}  // namespace

BENCHMARK(BM_Wake_Paired)->Arg(0)->Arg(1)->UseManualTime()->Iterations(800);
BENCHMARK(BM_Wake_RetryEvery1ms)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200);
BENCHMARK(BM_WaitCpu)->Arg(0)->Arg(1)->Iterations(1);
