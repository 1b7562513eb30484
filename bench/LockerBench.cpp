// What the locker costs over the bare system calls it needs.
//
// Each locker benchmark has a "Floor" twin that performs the same system call
// sequence written inline, with no table, no handle and no strings; the ratio
// of the two is the locker's own overhead. Run bench/run.sh for the ratios.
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

void BM_TakeGiveUp_Locker(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    const bool Shared = SharedMode(State);
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Dir);
    for (auto _ : State) {
        std::unique_ptr<TMoxLock> Lock = Shared ? Locker.AcquireShared("Database") : Locker.Acquire("Database");
        if (!Lock) State.SkipWithError("not taken");
    }
    State.SetLabel(Label(State));
    std::filesystem::remove_all(Dir);
}

void BM_TakeGiveUp_Floor(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    const bool Shared = SharedMode(State);
    const char* const Name = "database.lck";
    const int DirFd = OpenFolder(Dir);
    for (auto _ : State) {
        // Take: open in the folder, a regular file?, lock, does the name
        // still lead to it (and with one link)?, does the folder's path still
        // lead to the folder? Give up (a reader only once an exclusive try
        // shows it alone): does the name still lead to it?, delete, close.
        struct stat Held, Named, Folder, Again;
        const int Fd = OpenForLock(DirFd, Name);
        ::fstat(Fd, &Held);
        if (::flock(Fd, (Shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) State.SkipWithError("not taken");
        ::fstatat(DirFd, Name, &Named, AT_SYMLINK_NOFOLLOW);
        ::stat(Dir.c_str(), &Folder);
        benchmark::DoNotOptimize(Named.st_ino == Held.st_ino && Named.st_nlink == 1);
        if (!Shared || ::flock(Fd, LOCK_EX | LOCK_NB) == 0) {
            ::fstatat(DirFd, Name, &Again, AT_SYMLINK_NOFOLLOW);
            benchmark::DoNotOptimize(Again.st_ino == Held.st_ino);
            ::unlinkat(DirFd, Name, 0);
        }
        ::close(Fd);
    }
    ::close(DirFd);
    State.SetLabel(Label(State));
    std::filesystem::remove_all(Dir);
}

void BM_Refusal_Locker(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    TMoxLocker Holder, Locker;
    Holder.SetSharedDirectory(Dir);
    Locker.SetSharedDirectory(Dir);
    auto Held = Holder.Acquire("Database");
    for (auto _ : State) {
        if (Locker.Acquire("Database")) State.SkipWithError("taken twice");
    }
    State.SetLabel(FolderLabel(static_cast<int>(State.range(0))));
    Held.reset();
    std::filesystem::remove_all(Dir);
}

void BM_Refusal_Floor(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    const char* const Name = "database.lck";
    const int DirFd = OpenFolder(Dir);
    TMoxLocker Holder;
    Holder.SetSharedDirectory(Dir);
    auto Held = Holder.Acquire("Database");
    for (auto _ : State) {
        struct stat Opened;
        const int Fd = OpenForLock(DirFd, Name);
        ::fstat(Fd, &Opened);
        if (::flock(Fd, LOCK_EX | LOCK_NB) == 0) State.SkipWithError("taken twice");
        ::close(Fd);
    }
    ::close(DirFd);
    State.SetLabel(FolderLabel(static_cast<int>(State.range(0))));
    Held.reset();
    std::filesystem::remove_all(Dir);
}

// A second reader joining a key that another locker holds shared, and
// leaving it: its exclusive try at give-up fails, so it only closes.
void BM_SecondReader_Locker(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    TMoxLocker Holder, Locker;
    Holder.SetSharedDirectory(Dir);
    Locker.SetSharedDirectory(Dir);
    auto Held = Holder.AcquireShared("Database");
    for (auto _ : State) {
        std::unique_ptr<TMoxLock> Lock = Locker.AcquireShared("Database");
        if (!Lock) State.SkipWithError("not taken");
    }
    State.SetLabel(FolderLabel(static_cast<int>(State.range(0))));
    Held.reset();
    std::filesystem::remove_all(Dir);
}

void BM_SecondReader_Floor(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    const char* const Name = "database.lck";
    const int DirFd = OpenFolder(Dir);
    TMoxLocker Holder;
    Holder.SetSharedDirectory(Dir);
    auto Held = Holder.AcquireShared("Database");
    for (auto _ : State) {
        struct stat Opened, Named, Folder;
        const int Fd = OpenForLock(DirFd, Name);
        ::fstat(Fd, &Opened);
        if (::flock(Fd, LOCK_SH | LOCK_NB) != 0) State.SkipWithError("not taken");
        ::fstatat(DirFd, Name, &Named, AT_SYMLINK_NOFOLLOW);
        ::stat(Dir.c_str(), &Folder);
        benchmark::DoNotOptimize(Named.st_ino == Opened.st_ino && Named.st_nlink == 1);
        if (::flock(Fd, LOCK_EX | LOCK_NB) == 0) State.SkipWithError("alone");
        ::close(Fd);
    }
    ::close(DirFd);
    State.SetLabel(FolderLabel(static_cast<int>(State.range(0))));
    Held.reset();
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
BENCHMARK(BM_Retake)->Arg(1)->Arg(10000);

BENCHMARK_MAIN();
