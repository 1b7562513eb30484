// The network-folder paths of the folder store, on a local folder that the
// store's system-call table makes answer as an NFS mount: the real store,
// with one answer changed.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <sys/wait.h>

#include "MoxLocker.h"
#include "TestSupport.h"
#include "TwoLockers.h"
#include "FlockWait.h"
#include "SysCalls.h"

namespace {

using moxlocker_detail::gFolderSysCalls;
using moxlocker_detail::kRealFolderSysCalls;
using moxlocker_detail::TFlockTask;

constexpr long kNfsMagic = 0x6969;

std::atomic<int> gFlocks{0};
std::atomic<int> gOpens{0};
std::atomic<int> gStaleToInject{0};

class NetworkFolder : public TwoLockers {
protected:
    void SetUp() override {
        gFlocks = 0;
        gOpens = 0;
        gStaleToInject = 0;
        gFolderSysCalls.Fstatfs = [](int Fd, struct statfs* Info) {
            const int Result = kRealFolderSysCalls.Fstatfs(Fd, Info);
            Info->f_type = kNfsMagic;
            return Result;
        };
        gFolderSysCalls.Flock = [](int Fd, int Operation) {
            ++gFlocks;
            if (gStaleToInject > 0) {
                --gStaleToInject;
                errno = ESTALE;
                return -1;
            }
            return kRealFolderSysCalls.Flock(Fd, Operation);
        };
        gFolderSysCalls.OpenAt = [](int Dir, const char* Name, int Flags, mode_t Mode) {
            ++gOpens;
            return kRealFolderSysCalls.OpenAt(Dir, Name, Flags, Mode);
        };
        TwoLockers::SetUp();  // the lockers open their folders through the table
    }
    void TearDown() override { gFolderSysCalls = kRealFolderSysCalls; }
};

// Another host may answer a fresh open of a deleted name from its cache:
// deleting there could let two holders in, so the file stays.
TEST_F(NetworkFolder, LockFilesAreKeptAndStillExclude) {
    const std::string Path = FFolder.File("database.lck");
    {
        auto Reader = FFirst.AcquireShared("database");
        auto Reader2 = FSecond.AcquireShared("database");
    }
    EXPECT_TRUE(FileExists(Path)) << "the last reader deleted it";
    {
        auto Lock = FFirst.Acquire("database");
        EXPECT_EQ(FSecond.Acquire("database"), nullptr);
    }
    EXPECT_TRUE(FileExists(Path)) << "the writer deleted it";
    EXPECT_NE(FSecond.Acquire("database"), nullptr);
}

// Where no task can be started to wait in the server's queue (here: too
// many processes), a waiter with a deadline tries again and again, backing
// off, and still gets the key soon after it is given up.
TEST_F(NetworkFolder, WaitersPollWhereTheyCannotQueueAndStillGetTheKey) {
    gFolderSysCalls.StartFlockTask = [](TFlockTask*, void*, int*) -> pid_t {
        errno = EAGAIN;
        return -1;
    };
    auto Held = FSecond.Acquire("database");
    std::thread Release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        Held.reset();
    });
    const int FlocksBefore = gFlocks;
    auto Lock = FFirst.AcquireWithin("database", std::chrono::seconds(20));
    Release.join();
    EXPECT_NE(Lock, nullptr);
    // Tries at 0, 5, 15, 35, 75, 155, 315 ms... and one after the release.
    EXPECT_GE(gFlocks - FlocksBefore, 6) << "the waiter did not poll";
}

// Every wait on such a folder - with no deadline, with one, or one that may
// be stopped - waits in the server's lock queue (an NFSv4.1 server tells the
// client, NLM grants the lock): one blocking flock, woken by the give-up
// itself, instead of tries every few milliseconds. A wait that must end
// first leaves nothing behind: no task, no lock.
std::atomic<int> gBlockingFlocks{0};

// Whether a child task of this process is left (running or unreaped).
bool ChildTaskLeft() {
    errno = 0;
    return ::waitpid(-1, nullptr, __WALL | WNOHANG) != -1 || errno != ECHILD;
}

// Whether a child task of this process still runs, a moment after a wait
// that got the key: its task may take that moment to end.
bool ChildTaskRuns() {
    for (const auto GiveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(2);;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        bool Runs = false;
        for (const auto& Thread : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream Children(Thread.path() / "children");
            for (long Pid; Children >> Pid;) {
                std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
                std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
                const std::size_t Close = Text.rfind(')');
                Runs = Runs || (Close != std::string::npos && Close + 2 < Text.size() && Text[Close + 2] != 'Z');
            }
        }
        if (!Runs || std::chrono::steady_clock::now() >= GiveUpAt) {
            return Runs;
        }
    }
}

enum class TWait { Forever, Within, Stoppable };

std::unique_ptr<TMoxLock> Wait(TMoxLocker& Locker, TWait How, bool Shared, std::stop_token Stop = {},
                               std::chrono::milliseconds Timeout = std::chrono::seconds(20)) {
    switch (How) {
    case TWait::Forever:
        return Shared ? Locker.AcquireSharedWaiting("database") : Locker.AcquireWaiting("database");
    case TWait::Within:
        return Shared ? Locker.AcquireSharedWithin("database", Timeout) : Locker.AcquireWithin("database", Timeout);
    case TWait::Stoppable:
        return Shared ? Locker.AcquireSharedWaiting("database", Stop) : Locker.AcquireWaiting("database", Stop);
    }
    return nullptr;
}

class NetworkQueue : public NetworkFolder {
protected:
    void SetUp() override {
        NetworkFolder::SetUp();
        gBlockingFlocks = 0;
        gFolderSysCalls.Flock = [](int Fd, int Operation) {
            ++gFlocks;
            gBlockingFlocks += (Operation & LOCK_NB) == 0 && (Operation & LOCK_UN) == 0;
            return kRealFolderSysCalls.Flock(Fd, Operation);
        };
        gFolderSysCalls.StartFlockTask = [](TFlockTask* Task, void* Stack, int* PidFd) {
            ++gBlockingFlocks;
            return kRealFolderSysCalls.StartFlockTask(Task, Stack, PidFd);
        };
    }
};

TEST_F(NetworkQueue, EveryWaitWaitsInTheServersQueue) {
    for (const TWait How : {TWait::Forever, TWait::Within, TWait::Stoppable}) {
        for (const bool Shared : {false, true}) {
            SCOPED_TRACE(std::string(How == TWait::Forever  ? "no deadline"
                                     : How == TWait::Within ? "a deadline"
                                                            : "a stop token") +
                         (Shared ? ", a reader waits" : ", a writer waits"));
            auto Held = FSecond.Acquire("database");
            ASSERT_NE(Held, nullptr);
            const int FlocksBefore = gFlocks, BlockingBefore = gBlockingFlocks;
            std::atomic<bool> Got{false};
            std::stop_source Source;
            std::unique_ptr<TMoxLock> Lock;
            std::thread Waiter([&] {
                Lock = Wait(FFirst, How, Shared, Source.get_token());
                Got = Lock != nullptr;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            EXPECT_FALSE(Got);
            // Polling would have tried at 0, 5, 15, 35, 75, 155, 315 ms.
            EXPECT_LE(gFlocks - FlocksBefore, 4) << "the waiter polled";
            EXPECT_GE(gBlockingFlocks - BlockingBefore, 1);
            Held.reset();
            Waiter.join();
            EXPECT_TRUE(Got);
            EXPECT_FALSE(ChildTaskRuns());
            // Ours, and only ours: the other locker is refused until it goes.
            EXPECT_EQ(FSecond.Acquire("database"), nullptr);
            Lock.reset();
            EXPECT_NE(FSecond.Acquire("database"), nullptr);
        }
    }
}

// A writer granted the key in the server's queue keeps the writers'
// turnstile until its give-up, which hands it on only after the key: its
// take after the grant, the hand-over across hosts, asks the server nothing
// about the turnstile, and the readers it held back could not have had the
// key before its give-up anyway.
TEST_F(NetworkQueue, AWriterGrantedInTheQueueKeepsItsTurnUntilItGivesUp) {
    const std::string Turnstile = FFolder.Dir() + "database.lck.w";
    const auto TurnstileFree = [&] {
        const int Fd = ::open(Turnstile.c_str(), O_RDONLY | O_CLOEXEC);
        const bool Free = Fd >= 0 && ::flock(Fd, LOCK_SH | LOCK_NB) == 0;
        if (Fd >= 0) {
            ::close(Fd);
        }
        return Free;
    };
    auto Held = FSecond.Acquire("database");
    ASSERT_NE(Held, nullptr);
    std::unique_ptr<TMoxLock> Lock;
    std::thread Waiter([&] { Lock = FFirst.AcquireWithin("database", std::chrono::seconds(20)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(TurnstileFree()) << "the waiting writer has no turn";
    Held.reset();
    Waiter.join();
    ASSERT_NE(Lock, nullptr);
    EXPECT_FALSE(TurnstileFree()) << "the turn was given back with the take";
    EXPECT_EQ(FSecond.AcquireShared("database"), nullptr);
    Lock.reset();
    EXPECT_TRUE(TurnstileFree()) << "the give-up kept the turn";
    EXPECT_NE(FSecond.AcquireShared("database"), nullptr);
}

TEST_F(NetworkQueue, AQueuedWaitEndsOnTimeAndLeavesNothingBehind) {
    using namespace std::chrono;
    for (const bool Shared : {false, true}) {
        SCOPED_TRACE(Shared ? "a reader waits" : "a writer waits");
        auto Held = FSecond.Acquire("database");
        ASSERT_NE(Held, nullptr);
        // The deadline.
        auto Start = steady_clock::now();
        EXPECT_EQ(Wait(FFirst, TWait::Within, Shared, {}, milliseconds(300)), nullptr);
        auto Took = steady_clock::now() - Start;
        EXPECT_EQ(FFirst.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
        EXPECT_GE(Took, milliseconds(300));
        EXPECT_LT(Took, milliseconds(1500));
        EXPECT_FALSE(ChildTaskLeft());
        // A stop from another thread.
        std::stop_source Source;
        std::thread Stopper([&] {
            std::this_thread::sleep_for(milliseconds(300));
            Source.request_stop();
        });
        Start = steady_clock::now();
        EXPECT_EQ(Wait(FFirst, TWait::Stoppable, Shared, Source.get_token()), nullptr);
        Took = steady_clock::now() - Start;
        Stopper.join();
        EXPECT_EQ(FFirst.LastRefusal().Reason, TMoxRefusalReason::Cancelled);
        EXPECT_LT(Took, milliseconds(1500));
        EXPECT_FALSE(ChildTaskLeft());
        // Nothing of the two waits stays queued or held: the key goes from
        // the holder to the next taker directly.
        Held.reset();
        EXPECT_TRUE(HelperCanTake("database"));
    }
}

// A queue whose blocking flock fails at once (here: on a descriptor that is
// no lock file's) makes the waiter poll, not start task after task.
std::atomic<int> gQueued{0};

TEST_F(NetworkQueue, AQueueThatFailsAtOnceIsPolledNotSpun) {
    gQueued = 0;
    gFolderSysCalls.StartFlockTask = [](TFlockTask* Task, void* Stack, int* PidFd) {
        ++gQueued;
        Task->Fd = -1;
        return kRealFolderSysCalls.StartFlockTask(Task, Stack, PidFd);
    };
    auto Held = FSecond.Acquire("database");
    ASSERT_NE(Held, nullptr);
    EXPECT_EQ(FFirst.AcquireWithin("database", std::chrono::milliseconds(600)), nullptr);
    EXPECT_EQ(FFirst.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    // The polling rhythm: tries at 0, 5, 15, 35, 75, 155, 315 ms.
    EXPECT_GE(gQueued, 1);
    EXPECT_LE(gQueued, 10) << "the waiter started task after task";
    EXPECT_FALSE(ChildTaskLeft());
}

// A program killed while it waits leaves nothing waiting on its behalf: the
// task that blocked for it dies with it, and with the task goes the last
// reference to the program's open files (here a pipe's write end, whose
// reader sees its end of file only then).
TEST_F(NetworkQueue, AWaiterKilledWhileItWaitsLeavesNoTaskBehind) {
    auto Held = FSecond.Acquire("database");
    ASSERT_NE(Held, nullptr);
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        ::close(Pipe[0]);
        auto Lock = FFirst.AcquireWithin("database", std::chrono::seconds(60));
        ::_exit(Lock ? 0 : 1);
    }
    ::close(Pipe[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // well into its wait
    ::kill(Child, SIGKILL);
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFSIGNALED(Status)) << "the child's wait ended before the kill";
    struct pollfd End = {Pipe[0], POLLIN, 0};
    EXPECT_EQ(::poll(&End, 1, 3000), 1) << "something of the dead waiter still has its files open";
    char Byte;
    EXPECT_EQ(::read(Pipe[0], &Byte, 1), 0);
    ::close(Pipe[0]);
    Held.reset();
    EXPECT_TRUE(HelperCanTake("database"));
}

// NFSv3 answers ESTALE for a file deleted on the server meanwhile: the take
// opens the name afresh instead of failing.
TEST_F(NetworkFolder, AStaleFileIsOpenedAgain) {
    gStaleToInject = 1;
    auto Lock = FFirst.Acquire("database");
    EXPECT_NE(Lock, nullptr);
    EXPECT_EQ(gOpens.load(), 2);
    gStaleToInject = 1000;
    EXPECT_EQ(FSecond.Acquire("database"), nullptr) << "endless ESTALE";
    EXPECT_EQ(FSecond.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
}

}  // namespace

namespace {

// A block of fencing tokens belongs to the lifetime of the process that
// reserved it, not to its pid: in a pid namespace a descendant that
// inherited the block can later get the reserver's pid (ns_last_pid here; a
// container's pid 1 restarting) and must not hand out the reserver's tokens
// a second time.
TEST_F(NetworkFolder, ATokenBlockIsNotReusedByADescendantWithTheReserversPid) {
    int Tokens[2];
    ASSERT_EQ(::pipe(Tokens), 0);
    const std::string Dir = FFolder.Dir();
    const auto TakeAndTell = [&](const char* Who) {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(Dir);
        auto Lock = Locker.Acquire("database");
        const std::string Line = std::string(Who) + " " + std::to_string(Lock ? Lock->FencingToken() : 0) + "\n";
        (void)!::write(Tokens[1], Line.data(), Line.size());
    };
    const pid_t Outer = ::fork();
    ASSERT_GE(Outer, 0);
    if (Outer == 0) {
        if (::unshare(CLONE_NEWPID) != 0) {
            ::_exit(77);  // no pid namespace here
        }
        const pid_t Init = ::fork();
        if (Init != 0) {
            int Status = 0;
            ::waitpid(Init, &Status, 0);
            ::_exit(WIFEXITED(Status) ? WEXITSTATUS(Status) : 1);
        }
        // Pid 1 of the namespace.
        int Go[2];
        int Reserver[2];
        if (::pipe(Go) != 0 || ::pipe(Reserver) != 0) ::_exit(1);
        const pid_t R = ::fork();
        if (R == 0) {
            TMoxLocker Locker;
            Locker.SetSharedDirectory(Dir);
            (void)Locker.Acquire("database");  // writes the record: a block for this process
            const pid_t D = ::fork();
            if (D == 0) {
                // Inherits the block; waits until its parent is gone, then
                // makes a child that gets the parent's pid.
                const pid_t ParentPid = ::getppid();
                char Byte;
                (void)!::read(Go[0], &Byte, 1);
                std::FILE* Last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
                if (Last == nullptr || std::fprintf(Last, "%d", ParentPid - 1) < 0 || std::fclose(Last) != 0) {
                    ::_exit(77);
                }
                const pid_t E = ::fork();
                if (E == 0) {
                    if (::getpid() != ParentPid) ::_exit(78);
                    TakeAndTell("descendant");
                    ::_exit(0);
                }
                int Status = 0;
                ::waitpid(E, &Status, 0);
                ::_exit(WIFEXITED(Status) ? WEXITSTATUS(Status) : 1);
            }
            (void)!::write(Reserver[1], &D, sizeof D);
            {
                auto Lock = Locker.Acquire("database");  // the block's next token
                const std::string Line = "reserver " + std::to_string(Lock ? Lock->FencingToken() : 0) + "\n";
                (void)!::write(Tokens[1], Line.data(), Line.size());
            }
            ::_exit(0);
        }
        pid_t D = 0;
        (void)!::read(Reserver[0], &D, sizeof D);
        int Status = 0;
        ::waitpid(R, &Status, 0);  // its pid is free now
        (void)!::write(Go[1], "g", 1);
        int Result = 0;
        for (pid_t Ended; (Ended = ::wait(&Status)) > 0;) {  // D, reparented here
            if (Ended == D) Result = WIFEXITED(Status) ? WEXITSTATUS(Status) : 1;
        }
        ::_exit(Result);
    }
    ::close(Tokens[1]);
    int Status = 0;
    ASSERT_EQ(::waitpid(Outer, &Status, 0), Outer);
    std::string Told;
    char Buffer[256];
    for (ssize_t Read; (Read = ::read(Tokens[0], Buffer, sizeof Buffer)) > 0;) {
        Told.append(Buffer, static_cast<std::size_t>(Read));
    }
    ::close(Tokens[0]);
    ASSERT_TRUE(WIFEXITED(Status));
    if (WEXITSTATUS(Status) == 77 || WEXITSTATUS(Status) == 78) {
        GTEST_SKIP() << "no pid namespace, or its pids cannot be chosen, here";
    }
    ASSERT_EQ(WEXITSTATUS(Status), 0) << Told;
    std::istringstream Lines(Told);
    std::uint64_t Reserver = 0, Descendant = 0;
    for (std::string Who; Lines >> Who;) {
        std::uint64_t Token = 0;
        Lines >> Token;
        (Who == "reserver" ? Reserver : Descendant) = Token;
    }
    ASSERT_NE(Reserver, 0u) << Told;
    EXPECT_GT(Descendant, Reserver) << "two holders carry one token: " << Told;
}

}  // namespace
