// What the locker costs over the bare system calls it needs.
//
// Each locker benchmark has a "Floor" twin that performs the same system call
// sequence written inline, with no table, no handle and no strings; the ratio
// of the two is the locker's own overhead. A "Paired" benchmark runs both in
// alternating batches and reports the median of their ratios (see
// RunPaired). Run bench/run.sh for the ratios.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BenchFolders.h"
#include "MoxLocker.h"

namespace {

int OpenForLock(int DirFd, const char* Name) {
    return ::openat(DirFd, Name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
}

// The folder opened once, as the locker keeps it.
int OpenFolder(const std::string& Dir) { return ::open(Dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

// range(0): the folder; range(1): 1 for a reader alone, whose give-up finds
// no other reader (an exclusive try succeeds) and deletes the file as a
// writer's does.
bool SharedMode(const benchmark::State& State) { return State.range(1) != 0; }

std::string Label(const benchmark::State& State) {
    return std::string(FolderLabel(static_cast<int>(State.range(0)))) + (SharedMode(State) ? ", shared" : "");
}

// The floors: the system calls of one operation, written inline, in the
// folder opened once, as the locker keeps it. Each returns whether the
// operation went as the benchmark expects.
// What a take does about fcntl lock users (lockf, Boost's file_lock, Java's
// FileLock), which flock does not see: nothing; look for one before the
// delete, as the store does; or exclude them with a record lock of its own
// over the range they lock, taken with the flock (it goes with the close, and
// makes the look before the delete needless: nobody else can hold one then).
enum class TRecordLocks { None, CheckBeforeDelete, Exclude };

class TFloor {
public:
    explicit TFloor(const std::string& Dir) : FDir(Dir), FDirFd(OpenFolder(Dir)) {}
    ~TFloor() { ::close(FDirFd); }
    TFloor(const TFloor&) = delete;
    TFloor& operator=(const TFloor&) = delete;

    // Take: open in the folder, a regular file?, lock, does the name still
    // lead to it (and with one link)?, does the folder's path still lead to
    // the folder? Give up (a reader only once it marked itself leaving and an
    // exclusive try shows it alone): does the name still lead to it?,
    // delete, unlock, close.
    bool TakeGiveUp(bool Shared, TRecordLocks RecordLocks = TRecordLocks::None) const {
        struct stat Held, Named, Folder, Again;
        const int Fd = OpenForLock(FDirFd, kName);
        ::fstat(Fd, &Held);
        bool Taken = ::flock(Fd, (Shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
        if (Taken && RecordLocks == TRecordLocks::Exclude) {
            struct flock Range = RecordRange(Shared ? F_RDLCK : F_WRLCK);
            Taken = ::fcntl(Fd, F_OFD_SETLK, &Range) == 0;
        }
        ::fstatat(FDirFd, kName, &Named, AT_SYMLINK_NOFOLLOW);
        ::stat(FDir.c_str(), &Folder);
        benchmark::DoNotOptimize(Named.st_ino == Held.st_ino && Named.st_nlink == 1);
        if (!Shared || (MarkLeaving(Fd) && ::flock(Fd, LOCK_EX | LOCK_NB) == 0)) {
            ::fstatat(FDirFd, kName, &Again, AT_SYMLINK_NOFOLLOW);
            benchmark::DoNotOptimize(Again.st_ino == Held.st_ino);
            bool Others = false;
            if (RecordLocks == TRecordLocks::CheckBeforeDelete) {
                struct flock Range = RecordRange(F_WRLCK);
                Others = ::fcntl(Fd, F_OFD_GETLK, &Range) == 0 && Range.l_type != F_UNLCK;
            }
            if (!Others) ::unlinkat(FDirFd, kName, 0);
        }
        ::flock(Fd, LOCK_UN);
        ::close(Fd);
        return Taken;
    }

    // A refused take: open, a regular file?, lock refused, close.
    bool Refusal() const {
        struct stat Opened;
        const int Fd = OpenForLock(FDirFd, kName);
        ::fstat(Fd, &Opened);
        const bool Refused = ::flock(Fd, LOCK_EX | LOCK_NB) != 0;
        ::close(Fd);
        return Refused;
    }

    // A second reader joins a key held shared and leaves: it marks itself
    // leaving, its exclusive try at give-up fails, so it only unlocks and
    // closes.
    bool SecondReader() const {
        struct stat Opened, Named, Folder;
        const int Fd = OpenForLock(FDirFd, kName);
        ::fstat(Fd, &Opened);
        const bool Taken = ::flock(Fd, LOCK_SH | LOCK_NB) == 0;
        ::fstatat(FDirFd, kName, &Named, AT_SYMLINK_NOFOLLOW);
        ::stat(FDir.c_str(), &Folder);
        benchmark::DoNotOptimize(Named.st_ino == Opened.st_ino && Named.st_nlink == 1);
        const bool Alone = MarkLeaving(Fd) && ::flock(Fd, LOCK_EX | LOCK_NB) == 0;
        ::flock(Fd, LOCK_UN);
        ::close(Fd);
        return Taken && !Alone;
    }

private:
    // The range fcntl lock users lock (from the start, most of them all of
    // the file), up to the leaving readers' marks.
    static struct flock RecordRange(short Type) {
        struct flock Range {};
        Range.l_type = Type;
        Range.l_whence = SEEK_SET;
        Range.l_len = static_cast<off_t>(1) << 62;
        return Range;
    }

    // A reader's mark that it is on its way out: an open-file-description
    // record lock on one byte far past the content, as the store sets it.
    static bool MarkLeaving(int Fd) {
        struct flock Mark {};
        Mark.l_type = F_RDLCK;
        Mark.l_whence = SEEK_SET;
        Mark.l_start = static_cast<off_t>(1) << 62;
        Mark.l_len = 1;
        return ::fcntl(Fd, F_OFD_SETLK, &Mark) == 0;
    }

    static constexpr const char* kName = "database.lck";
    std::string FDir;
    int FDirFd;
};

// The locker's side of each pair.
bool LockerTakeGiveUp(TMoxLocker& Locker, bool Shared) {
    return (Shared ? Locker.AcquireShared("Database") : Locker.Acquire("Database")) != nullptr;
}
bool LockerRefusal(TMoxLocker& Locker) { return Locker.Acquire("Database") == nullptr; }
bool LockerSecondReader(TMoxLocker& Locker) { return Locker.AcquireShared("Database") != nullptr; }

// Runs Op for every iteration; Unexpected names what it means when Op fails.
template <class Op>
void Repeat(benchmark::State& State, Op&& Do, const char* Unexpected) {
    for (auto _ : State) {
        if (!Do()) State.SkipWithError(Unexpected);
    }
}

void BM_TakeGiveUp_Locker(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    const bool Shared = SharedMode(State);
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Dir);
    Repeat(State, [&] { return LockerTakeGiveUp(Locker, Shared); }, "not taken");
    State.SetLabel(Label(State));
    std::filesystem::remove_all(Dir);
}

void BM_TakeGiveUp_Floor(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    const bool Shared = SharedMode(State);
    {
        const TFloor Floor(Dir);
        Repeat(State, [&] { return Floor.TakeGiveUp(Shared); }, "not taken");
    }
    State.SetLabel(Label(State));
    std::filesystem::remove_all(Dir);
}

// A key held by another locker in HeldMode, in a fresh folder of range(0):
// Run(Locker, Floor) gets a locker beside the holder and the floor there.
template <class Body>
void BesideAHolder(benchmark::State& State, TMoxLockMode HeldMode, Body&& Run) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    {
        TMoxLocker Holder, Locker;
        Holder.SetSharedDirectory(Dir);
        Locker.SetSharedDirectory(Dir);
        auto Held = HeldMode == TMoxLockMode::Shared ? Holder.AcquireShared("Database") : Holder.Acquire("Database");
        const TFloor Floor(Dir);
        Run(Locker, Floor);
    }
    State.SetLabel(FolderLabel(static_cast<int>(State.range(0))));
    std::filesystem::remove_all(Dir);
}

void BM_Refusal_Locker(benchmark::State& State) {
    BesideAHolder(State, TMoxLockMode::Exclusive, [&](TMoxLocker& Locker, const TFloor&) {
        Repeat(State, [&] { return LockerRefusal(Locker); }, "taken twice");
    });
}

void BM_Refusal_Floor(benchmark::State& State) {
    BesideAHolder(State, TMoxLockMode::Exclusive, [&](TMoxLocker&, const TFloor& Floor) {
        Repeat(State, [&] { return Floor.Refusal(); }, "taken twice");
    });
}

void BM_SecondReader_Locker(benchmark::State& State) {
    BesideAHolder(State, TMoxLockMode::Shared, [&](TMoxLocker& Locker, const TFloor&) {
        Repeat(State, [&] { return LockerSecondReader(Locker); }, "not taken");
    });
}

void BM_SecondReader_Floor(benchmark::State& State) {
    BesideAHolder(State, TMoxLockMode::Shared, [&](TMoxLocker&, const TFloor& Floor) {
        Repeat(State, [&] { return Floor.SecondReader(); }, "not as expected");
    });
}

// Each pair side by side, for a ratio that the machine's drift cannot move:
// every iteration times a batch of the locker's operations and a batch of
// the floor's, one right after the other (which goes first alternates), and
// the median of the iterations' ratios is reported as "ratio". A drift
// between separate benchmarks - tens of percent on a shared VM - then hits
// both sides of each ratio alike. The time reported is the locker's.
template <class LockerOp, class FloorOp>
void RunPaired(benchmark::State& State, LockerOp&& Locker, FloorOp&& Floor) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 100;
    const auto Batch = [&State](auto& Op) {
        const Clock::time_point Start = Clock::now();
        for (int I = 0; I < kBatch; ++I) {
            if (!Op()) State.SkipWithError("not as expected");
        }
        return std::chrono::duration<double>(Clock::now() - Start).count();
    };
    std::vector<double> Ratios;
    bool LockerFirst = true;
    for (auto _ : State) {
        double LockerSeconds, FloorSeconds;
        if (LockerFirst) {
            LockerSeconds = Batch(Locker);
            FloorSeconds = Batch(Floor);
        } else {
            FloorSeconds = Batch(Floor);
            LockerSeconds = Batch(Locker);
        }
        LockerFirst = !LockerFirst;
        Ratios.push_back(LockerSeconds / FloorSeconds);
        State.SetIterationTime(LockerSeconds / kBatch);
    }
    if (!Ratios.empty()) {
        std::nth_element(Ratios.begin(), Ratios.begin() + Ratios.size() / 2, Ratios.end());
        State.counters["ratio"] = Ratios[Ratios.size() / 2];
    }
}

void BM_TakeGiveUp_Paired(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    const bool Shared = SharedMode(State);
    {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(Dir);
        const TFloor Floor(Dir);
        RunPaired(State, [&] { return LockerTakeGiveUp(Locker, Shared); }, [&] { return Floor.TakeGiveUp(Shared); });
    }
    State.SetLabel(Label(State));
    std::filesystem::remove_all(Dir);
}

void BM_Refusal_Paired(benchmark::State& State) {
    BesideAHolder(State, TMoxLockMode::Exclusive, [&](TMoxLocker& Locker, const TFloor& Floor) {
        RunPaired(State, [&] { return LockerRefusal(Locker); }, [&] { return Floor.Refusal(); });
    });
}

void BM_SecondReader_Paired(benchmark::State& State) {
    BesideAHolder(State, TMoxLockMode::Shared, [&](TMoxLocker& Locker, const TFloor& Floor) {
        RunPaired(State, [&] { return LockerSecondReader(Locker); }, [&] { return Floor.SecondReader(); });
    });
}

// What excluding fcntl lock users would cost a take and give-up: the
// exclusion (a record lock taken with the flock) against what the store does
// today (a look for one before the delete), range(2) 0, or against neither,
// range(2) 1. "ratio" is the exclusion's time over the other's.
void BM_RecordLockExclusion_Paired(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    const bool Shared = SharedMode(State);
    const TRecordLocks Other = State.range(2) == 0 ? TRecordLocks::CheckBeforeDelete : TRecordLocks::None;
    {
        const TFloor Floor(Dir);
        RunPaired(State, [&] { return Floor.TakeGiveUp(Shared, TRecordLocks::Exclude); },
                  [&] { return Floor.TakeGiveUp(Shared, Other); });
    }
    State.SetLabel(Label(State) + (Other == TRecordLocks::None ? ", against no record lock" : ", against the check"));
    std::filesystem::remove_all(Dir);
}

// Re-take and release of a key this locker already holds, beside N other
// held keys: a table look-up and a count, no system call.
void BM_Retake(benchmark::State& State) {
    const std::string Dir = BenchFolder(1);
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Dir);
    std::vector<std::unique_ptr<TMoxLock>> Others;
    for (int64_t I = 1; I < State.range(0); ++I) Others.push_back(Locker.Acquire("key" + std::to_string(I)));
    auto Held = Locker.Acquire("Database");
    for (auto _ : State) {
        std::unique_ptr<TMoxLock> Again = Locker.Acquire("Database");
        benchmark::DoNotOptimize(Again.get());
    }
    State.counters["held_keys"] = static_cast<double>(State.range(0));
    Others.clear();
    Held.reset();
    std::filesystem::remove_all(Dir);
}

}  // namespace

BENCHMARK(BM_TakeGiveUp_Floor)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_TakeGiveUp_Locker)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_Refusal_Floor)->Arg(0)->Arg(1);
BENCHMARK(BM_Refusal_Locker)->Arg(0)->Arg(1);
BENCHMARK(BM_SecondReader_Floor)->Arg(0)->Arg(1);
BENCHMARK(BM_SecondReader_Locker)->Arg(0)->Arg(1);
// A fixed number of rounds: the time reported is per operation, a round's
// is two batches of them.
BENCHMARK(BM_TakeGiveUp_Paired)->ArgsProduct({{0, 1}, {0, 1}})->UseManualTime()->Iterations(200);
BENCHMARK(BM_Refusal_Paired)->Arg(0)->Arg(1)->UseManualTime()->Iterations(400);
BENCHMARK(BM_SecondReader_Paired)->Arg(0)->Arg(1)->UseManualTime()->Iterations(300);
BENCHMARK(BM_RecordLockExclusion_Paired)->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})->UseManualTime()->Iterations(300);
BENCHMARK(BM_Retake)->Arg(1)->Arg(10000);

BENCHMARK_MAIN();
