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
#include <sys/vfs.h>
#include <unistd.h>

#include "BenchFolders.h"
#include "MoxLocker.h"

namespace {

int OpenForLock(const char* Path) {
    return ::open(Path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
}

void BM_TakeGiveUp_Locker(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Dir);
    for (auto _ : State) {
        std::unique_ptr<TMoxLock> Lock = Locker.Acquire("Database");
        if (!Lock) State.SkipWithError("not taken");
    }
    State.SetLabel(FolderLabel(static_cast<int>(State.range(0))));
    std::filesystem::remove_all(Dir);
}

void BM_TakeGiveUp_Floor(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    const std::string Path = Dir + "database.lck";
    for (auto _ : State) {
        struct stat Held, Named;
        struct statfs Fs;
        const int Fd = OpenForLock(Path.c_str());
        ::fstat(Fd, &Held);
        if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) State.SkipWithError("not taken");
        ::fstatat(AT_FDCWD, Path.c_str(), &Named, AT_SYMLINK_NOFOLLOW);
        ::fstatfs(Fd, &Fs);
        benchmark::DoNotOptimize(Named.st_ino == Held.st_ino);
        ::unlink(Path.c_str());
        ::close(Fd);
    }
    State.SetLabel(FolderLabel(static_cast<int>(State.range(0))));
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
    const std::string Path = Dir + "database.lck";
    TMoxLocker Holder;
    Holder.SetSharedDirectory(Dir);
    auto Held = Holder.Acquire("Database");
    for (auto _ : State) {
        struct stat Opened, Folder;
        const int Fd = OpenForLock(Path.c_str());
        ::fstat(Fd, &Opened);
        if (::flock(Fd, LOCK_EX | LOCK_NB) == 0) State.SkipWithError("taken twice");
        ::close(Fd);
        // A failed take looks at the folder, to tell "held" from "no folder".
        if (::stat(Dir.c_str(), &Folder) != 0) State.SkipWithError("no folder");
    }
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

BENCHMARK(BM_TakeGiveUp_Floor)->Arg(0)->Arg(1);
BENCHMARK(BM_TakeGiveUp_Locker)->Arg(0)->Arg(1);
BENCHMARK(BM_Refusal_Floor)->Arg(0)->Arg(1);
BENCHMARK(BM_Refusal_Locker)->Arg(0)->Arg(1);
BENCHMARK(BM_Retake)->Arg(1)->Arg(10000);

BENCHMARK_MAIN();
