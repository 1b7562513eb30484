// The locks people use today, measured on the same folders as TMoxLocker.
// What each peer guarantees differs; docs/benchmarks.md says how.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/interprocess/sync/file_lock.hpp>
#include <QLockFile>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchCommands.h"
#include "BenchFolders.h"

namespace {

// QLockFile: creates the file with O_EXCL, writes pid/host/app into it,
// deletes it on unlock; a refusal reads the file and asks whether its
// owner is alive.
void BM_TakeGiveUp_QLockFile(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    QLockFile Lock(QString::fromStdString(Dir + "database.lck"));
    for (auto _ : State) {
        if (!Lock.tryLock(0)) State.SkipWithError("not taken");
        Lock.unlock();
    }
    State.SetLabel(FolderLabel(static_cast<int>(State.range(0))));
    std::filesystem::remove_all(Dir);
}

void BM_Refusal_QLockFile(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    const QString Path = QString::fromStdString(Dir + "database.lck");
    QLockFile Holder(Path);
    Holder.tryLock(0);
    QLockFile Lock(Path);
    for (auto _ : State) {
        if (Lock.tryLock(0)) State.SkipWithError("taken twice");
    }
    Holder.unlock();
    State.SetLabel(FolderLabel(static_cast<int>(State.range(0))));
    std::filesystem::remove_all(Dir);
}

// boost::interprocess::file_lock: fcntl record locks on a file that must
// already exist; it neither creates nor deletes it, and two locks of one
// process never exclude each other.
void BM_TakeGiveUp_BoostFileLock(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    const std::string Path = Dir + "database.lck";
    std::ofstream(Path).close();
    boost::interprocess::file_lock Lock(Path.c_str());
    for (auto _ : State) {
        if (!Lock.try_lock()) State.SkipWithError("not taken");
        Lock.unlock();
    }
    State.SetLabel(FolderLabel(static_cast<int>(State.range(0))));
    std::filesystem::remove_all(Dir);
}

void BM_Refusal_BoostFileLock(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    const std::string Path = Dir + "database.lck";
    std::ofstream(Path).close();
    // Its locks belong to the process, so the holder must be another one.
    int Ready[2];
    if (::pipe(Ready) != 0) State.SkipWithError("pipe");
    const pid_t Holder = ::fork();
    if (Holder == 0) {
        boost::interprocess::file_lock Held(Path.c_str());
        Held.lock();
        char Byte = 1;
        (void)::write(Ready[1], &Byte, 1);
        ::pause();
        _exit(0);
    }
    char Byte;
    (void)::read(Ready[0], &Byte, 1);
    boost::interprocess::file_lock Lock(Path.c_str());
    for (auto _ : State) {
        if (Lock.try_lock()) State.SkipWithError("taken twice");
    }
    ::kill(Holder, SIGKILL);
    ::waitpid(Holder, nullptr, 0);
    ::close(Ready[0]);
    ::close(Ready[1]);
    State.SetLabel(FolderLabel(static_cast<int>(State.range(0))));
    std::filesystem::remove_all(Dir);
}

// Whole commands: start, lock, run true, unlock.
void BM_Command_Flock(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    for (auto _ : State) {
        if (RunCommand({"/usr/bin/flock", "-n", Dir + "database.lck", "/bin/true"}) != 0) {
            State.SkipWithError("flock failed");
        }
    }
    State.SetLabel(FolderLabel(static_cast<int>(State.range(0))));
    std::filesystem::remove_all(Dir);
}
BENCHMARK(BM_Command_Flock)->Arg(0)->Arg(1);

#ifdef MOXLOCK_PATH
void BM_Command_Moxlock(benchmark::State& State) {
    const std::string Dir = BenchFolder(static_cast<int>(State.range(0)));
    for (auto _ : State) {
        if (RunCommand({MOXLOCK_PATH, "-d", Dir, "Database", "--", "/bin/true"}) != 0) {
            State.SkipWithError("moxlock failed");
        }
    }
    State.SetLabel(FolderLabel(static_cast<int>(State.range(0))));
    std::filesystem::remove_all(Dir);
}
BENCHMARK(BM_Command_Moxlock)->Arg(0)->Arg(1);
#endif

}  // namespace

BENCHMARK(BM_TakeGiveUp_QLockFile)->Arg(0)->Arg(1);
BENCHMARK(BM_Refusal_QLockFile)->Arg(0)->Arg(1);
BENCHMARK(BM_TakeGiveUp_BoostFileLock)->Arg(0)->Arg(1);
BENCHMARK(BM_Refusal_BoostFileLock)->Arg(0)->Arg(1);
