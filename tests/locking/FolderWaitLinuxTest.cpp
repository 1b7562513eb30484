// How a folder wait blocks: in a task of its own that shares the program's
// memory and keeps only the files it waits with, with no signal of the
// program taken or sent, and no turn kept by a writer that is stopped.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/kcmp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FlockWait.h"
#include "MoxLocker.h"
#include "SysCalls.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// The children of one thread of this process.
std::vector<pid_t> ChildrenOf(pid_t Thread) {
    std::ifstream List("/proc/self/task/" + std::to_string(Thread) + "/children");
    std::vector<pid_t> Found;
    for (pid_t Pid; List >> Pid;) {
        Found.push_back(Pid);
    }
    return Found;
}

std::string StatusField(pid_t Pid, const std::string& Name) {
    std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string Line; std::getline(Status, Line);) {
        if (Line.rfind(Name + ":", 0) == 0) {
            std::istringstream Rest(Line.substr(Name.size() + 1));
            std::string Value;
            Rest >> Value;
            return Value;
        }
    }
    return {};
}

// Every way to wait that can end early: a deadline, a stop, both kinds of take.
struct TWaitCase {
    const char* Name;
    bool Shared;
    bool Stoppable;
};
constexpr TWaitCase kWaits[] = {
    {"a writer with a deadline", false, false},
    {"a reader with a deadline", true, false},
    {"a writer that may be stopped", false, true},
    {"a reader that may be stopped", true, true},
};

std::unique_ptr<TMoxLock> WaitFor(TMoxLocker& Locker, const TWaitCase& Case, std::stop_token Stop,
                                  std::chrono::milliseconds Within) {
    if (Case.Stoppable) {
        return Case.Shared ? Locker.AcquireSharedWaiting("k", Stop) : Locker.AcquireWaiting("k", Stop);
    }
    return Case.Shared ? Locker.AcquireSharedWithin("k", Within) : Locker.AcquireWithin("k", Within);
}

class FolderWait : public ::testing::Test {
protected:
    TMoxLocker FHolder, FWaiter;
    TempFolder FFolder;
    void SetUp() override {
        FHolder.SetSharedDirectory(FFolder.Dir());
        FWaiter.SetSharedDirectory(FFolder.Dir());
    }
};

// The task shares the program's memory (nothing of a large program is
// copied), holds no file of the program open but the few it waits with (a
// pipe's write end it kept would keep the reader from its end of file), and
// is no thread of the program (its kill is not the program's).
TEST_F(FolderWait, BlocksInATaskThatSharesTheProgramsMemoryAndKeepsOnlyTheFilesItWaitsWith) {
    for (const TWaitCase& Case : kWaits) {
        SCOPED_TRACE(Case.Name);
        auto Held = FHolder.Acquire("k");
        ASSERT_TRUE(Held);
        std::atomic<pid_t> WaiterThread{0};
        std::stop_source Stop;
        std::thread Waiter([&] {
            WaiterThread = static_cast<pid_t>(::gettid());
            EXPECT_FALSE(WaitFor(FWaiter, Case, Stop.get_token(), 1500ms));
        });
        std::vector<pid_t> Tasks;
        for (const auto GiveUpAt = std::chrono::steady_clock::now() + 5s;
             Tasks.empty() && std::chrono::steady_clock::now() < GiveUpAt; std::this_thread::sleep_for(5ms)) {
            if (WaiterThread != 0) {
                Tasks = ChildrenOf(WaiterThread);
            }
        }
        ASSERT_EQ(Tasks.size(), 1u) << "the wait blocks in no task of its own";
        const pid_t Task = Tasks.front();
        const long Me = ::getpid();
        EXPECT_EQ(::syscall(SYS_kcmp, Me, Task, KCMP_VM, 0, 0), 0) << "its memory is a copy";
        int Open = 0;
        for ([[maybe_unused]] const auto& Fd :
             std::filesystem::directory_iterator("/proc/" + std::to_string(Task) + "/fd")) {
            ++Open;
        }
        EXPECT_LE(Open, 4) << "the task holds files of the program open";
        EXPECT_EQ(StatusField(Task, "Tgid"), std::to_string(Task)) << "a thread of the program";
        // Ended early, by the stop or the deadline: the task goes with the wait.
        Stop.request_stop();
        Waiter.join();
        errno = 0;
        EXPECT_TRUE(::waitpid(-1, nullptr, __WALL | WNOHANG) == -1 && errno == ECHILD) << "a task was left";
    }
}

std::atomic<int> gTasksStarted{0};

// A wait told to ask again replaces its task on that beat, each new task's
// flock a new request (an NFSv4 server forgets one after a lease), and is
// still granted the lock by the release that comes after; without the beat
// one task waits it out.
TEST_F(FolderWait, AWaitThatAsksAgainStartsAFreshFlockOnEachBeat) {
    moxlocker_detail::gFolderSysCalls.StartFlockTask = [](moxlocker_detail::TFlockTask* Task, void* Stack, int* PidFd) {
        ++gTasksStarted;
        return moxlocker_detail::kRealFolderSysCalls.StartFlockTask(Task, Stack, PidFd);
    };
    const std::string Name = FFolder.Dir() + "file";
    for (const auto AskAgain : {std::chrono::milliseconds(0), std::chrono::milliseconds(100)}) {
        SCOPED_TRACE(testing::Message() << "asking again every " << AskAgain.count() << " ms");
        const int Holder = ::open(Name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        const int Waiter = ::open(Name.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(Holder, 0);
        ASSERT_GE(Waiter, 0);
        ASSERT_EQ(::flock(Holder, LOCK_EX), 0);
        gTasksStarted = 0;
        std::thread Release([&] {
            std::this_thread::sleep_for(650ms);
            ::close(Holder);
        });
        moxlocker_detail::TFlockWait Wait;
        const auto End = Wait.Block(Waiter, LOCK_EX, std::chrono::steady_clock::now() + 20s, -1, AskAgain);
        Release.join();
        EXPECT_EQ(End, moxlocker_detail::TFlockWaitEnd::Locked);
        const int Other = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::flock(Other, LOCK_SH | LOCK_NB), -1) << "the waiter holds nothing";
        ::close(Other);
        if (AskAgain.count() == 0) {
            EXPECT_EQ(gTasksStarted.load(), 1);
        } else {
            EXPECT_GE(gTasksStarted.load(), 3) << "the request was not made again";
        }
        ::close(Waiter);
    }
    moxlocker_detail::gFolderSysCalls = moxlocker_detail::kRealFolderSysCalls;
}

// The files of the folder that a task of this thread holds open.
std::vector<std::string> FolderFilesOfTasksOf(pid_t Thread, const std::string& Folder) {
    std::vector<std::string> Found;
    for (const pid_t Task : ChildrenOf(Thread)) {
        std::error_code Gone;
        for (std::filesystem::directory_iterator Fd("/proc/" + std::to_string(Task) + "/fd", Gone), End;
             !Gone && Fd != End; Fd.increment(Gone)) {
            const std::string Target = std::filesystem::read_symlink(Fd->path(), Gone).string();
            if (!Gone && Target.rfind(Folder, 0) == 0) {
                Found.push_back(Target);
            }
        }
    }
    return Found;
}

// A wait that gets the key goes on only once its task holds none of the
// key's files: the waiter's own close is then the last one (a watcher
// hears it, the file is freed), whenever the task ends - here as late as
// can be: the waiter is kept to one CPU, which its task shares, and runs
// on without a pause.
TEST_F(FolderWait, AWaitThatGetsTheKeyLeavesItsFilesToTheWaiterAlone) {
    const std::string Folder = std::filesystem::canonical(FFolder.Dir()).string();
    for (const TWaitCase& Case : kWaits) {
        SCOPED_TRACE(Case.Name);
        auto Held = FHolder.Acquire("k");
        ASSERT_TRUE(Held);
        std::atomic<bool> Waiting{false};
        std::vector<std::string> Kept;
        bool Got = false;
        std::thread Waiter([&] {
            cpu_set_t One;
            CPU_ZERO(&One);
            CPU_SET(::sched_getcpu(), &One);
            ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof One, &One), 0);
            Waiting = true;
            std::stop_source Stop;
            auto Lock = WaitFor(FWaiter, Case, Stop.get_token(), 10s);
            Kept = FolderFilesOfTasksOf(static_cast<pid_t>(::gettid()), Folder);
            Got = Lock != nullptr;
        });
        while (!Waiting) {
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(50ms);  // blocked in its task by now
        Held.reset();
        Waiter.join();
        EXPECT_TRUE(Got);
        EXPECT_TRUE(Kept.empty()) << "the task still held " << Kept.front();
    }
}

// A program that takes a signal with sigwaitinfo, blocked in every thread and
// with no handler, gets every one of them while its threads wait; and no
// handler of any signal has changed after the waits.
TEST_F(FolderWait, TakesNoSignalOfTheProgramAndInstallsNoHandler) {
    const int Signal = SIGRTMAX - 3;
    std::vector<struct sigaction> Before(static_cast<std::size_t>(SIGRTMAX + 1));
    for (int Each = 1; Each <= SIGRTMAX; ++Each) {
        ::sigaction(Each, nullptr, &Before[static_cast<std::size_t>(Each)]);
    }
    sigset_t Taken;
    ::sigemptyset(&Taken);
    ::sigaddset(&Taken, Signal);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &Taken, nullptr), 0);  // inherited by every thread below

    auto Held = FHolder.Acquire("k");
    ASSERT_TRUE(Held);
    std::atomic<bool> Over{false};
    std::vector<std::thread> Waiters;
    for (const TWaitCase& Case : kWaits) {
        Waiters.emplace_back([&, Case] {
            TMoxLocker Locker;
            Locker.SetSharedDirectory(FFolder.Dir());
            while (!Over) {
                std::stop_source Stop;
                std::thread Stopper([&] {
                    std::this_thread::sleep_for(3ms);
                    Stop.request_stop();
                });
                EXPECT_FALSE(WaitFor(Locker, Case, Stop.get_token(), 3ms));
                Stopper.join();
            }
        });
    }
    constexpr int kSent = 2000;
    std::thread Sender([&] {
        for (int Sent = 0; Sent < kSent; ++Sent) {
            const union sigval Value = {Sent};
            while (::sigqueue(::getpid(), Signal, Value) != 0 && errno == EAGAIN) {
                std::this_thread::sleep_for(1ms);
            }
            if (Sent % 50 == 0) {
                std::this_thread::sleep_for(1ms);  // spread over the waits
            }
        }
    });
    int Received = 0;
    const struct timespec Patience = {5, 0};
    while (Received < kSent && ::sigtimedwait(&Taken, nullptr, &Patience) == Signal) {
        ++Received;
    }
    Sender.join();
    Over = true;
    for (std::thread& Waiter : Waiters) {
        Waiter.join();
    }
    EXPECT_EQ(Received, kSent) << "signals of the program were taken during waits";
    for (int Each = 1; Each <= SIGRTMAX; ++Each) {
        struct sigaction Now {};
        ::sigaction(Each, nullptr, &Now);
        EXPECT_EQ(Now.sa_handler, Before[static_cast<std::size_t>(Each)].sa_handler) << "signal " << Each;
    }
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &Taken, nullptr), 0);
}

// A writer that waits and is then stopped (SIGSTOP, Ctrl-Z) does not keep
// readers out of a key that nobody holds, as a process stopped while it
// blocks in flock(2) does not; once it runs again it waits for its turn and
// gets the key.
TEST_F(FolderWait, AStoppedWaitingWriterLetsReadersIn) {
    for (const bool Within : {false, true}) {
        SCOPED_TRACE(Within ? "the writer waits with a deadline" : "the writer waits without one");
        auto Reader = FHolder.AcquireShared("k");
        ASSERT_TRUE(Reader);
        const pid_t Writer = ::fork();
        ASSERT_GE(Writer, 0);
        if (Writer == 0) {
            TMoxLocker Locker;
            Locker.SetSharedDirectory(FFolder.Dir());
            auto Lock = Within ? Locker.AcquireWithin("k", 60s) : Locker.AcquireWaiting("k");
            ::_exit(Lock ? 0 : 1);
        }
        // Waiting, with its turn: a new reader is held back.
        bool HeldBack = false;
        for (const auto GiveUpAt = std::chrono::steady_clock::now() + 5s;
             !HeldBack && std::chrono::steady_clock::now() < GiveUpAt; std::this_thread::sleep_for(10ms)) {
            HeldBack = FWaiter.AcquireShared("k") == nullptr;
        }
        ASSERT_TRUE(HeldBack) << "the writer never took its turn";
        ASSERT_EQ(::kill(Writer, SIGSTOP), 0);
        int Status = 0;
        ASSERT_EQ(::waitpid(Writer, &Status, WUNTRACED), Writer);
        ASSERT_TRUE(WIFSTOPPED(Status));
        Reader.reset();  // the key is free now, its writer stopped
        const auto Start = std::chrono::steady_clock::now();
        auto Next = FWaiter.AcquireSharedWithin("k", 5s);
        EXPECT_TRUE(Next) << "a stopped writer kept a reader out of a free key";
        EXPECT_LT(std::chrono::steady_clock::now() - Start, 2s);
        Next.reset();
        ASSERT_EQ(::kill(Writer, SIGCONT), 0);
        ASSERT_EQ(::waitpid(Writer, &Status, 0), Writer);
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "the writer did not get the key once it ran";
    }
}

}  // namespace
