// Why a task of its own: a blocked flock ends only with the lock or a
// signal, and a thread blocked in flock is woken by the unlock itself, about
// as fast as the kernel can - faster than any watch of the file, which is
// told after the unlock and must then try again. To end such a flock early
// without a signal to a thread of the program (whose handlers and sigwait
// loops are its own), the flock is made by a task that can be killed:
// SIGKILL needs no handler, reaches only that task, and a lock request of a
// killed task is withdrawn (on NFS, NLM sends the server a CANCEL). The task
// (StartFlockTask in SysCalls.cpp):
// - shares our memory (CLONE_VM): nothing of the program is copied, so a
//   wait costs the same in a small program and in a large one, and a
//   thousand waiters start a thousand tasks in no time. It therefore runs on
//   a stack of its own and makes only raw system calls: errno and the rest
//   of the thread-local storage it would reach are the waiting thread's,
//   and no C library code may run in it (a lock of the library that another
//   thread held at the clone would be held for ever in it);
// - gets a copy of our descriptor table (no CLONE_FILES), which it trims at
//   once to the few it waits with (the lock file, a writer's turnstile, the
//   waiting thread's stat): the lock it is granted belongs to Fd's open file
//   description, which its copy shares with ours, and it holds no reference
//   to any other file (a pipe's write end it kept would keep a reader from
//   its end of file). It closes those few too before the waiter goes on;
// - is not a thread of the program (no CLONE_THREAD): a SIGKILL to it would
//   otherwise kill the program;
// - sends no SIGCHLD when it ends (exit signal 0), so the program's own
//   child handling never sees it, nor reaps it with a plain waitpid(-1); we
//   reap it with __WCLONE. (A program that reaps with __WALL could take it
//   from us: the reap then fails, and the next try tells what became of the
//   lock.)
// - starts with every signal blocked (blocked around the clone), so that
//   no handler of the program runs on its stack - a terminal's SIGINT to
//   the process group reaches it too;
// - dies with the waiting thread (PR_SET_PDEATHSIG): a lock granted to a
//   task nobody waits for would hold the key for a dead program.
// The waiting thread sleeps on a futex word the task sets and wakes once
// granted, and the kernel clears and wakes when the task ends
// (CLONE_CHILD_CLEARTID): no signal, no CPU. A stopped program (SIGSTOP,
// Ctrl-Z) is not stopped in its task, which would take the key for it: so a
// grant is the waiter's only once the waiter answers it, which a stopped
// thread cannot; a task left unanswered looks at the waiting thread's state
// (a read of its stat, too slow to make before every wake-up), and gives the
// grant back while it is stopped.
#include "FlockWait.h"

#include "SysCalls.h"

#include <cerrno>
#include <cstdint>
#include <csignal>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace moxlocker_detail {
namespace {

constexpr std::size_t kTaskStack = 16 * 1024;

// Shared futex calls (no FUTEX_PRIVATE_FLAG): the kernel's wake at the
// task's exit is one, and a private waiter would not hear it.
long FutexWait(int* Word, int Expected, const struct timespec* Until) noexcept {
    return ::syscall(SYS_futex, Word, FUTEX_WAIT_BITSET, Expected, Until, nullptr, FUTEX_BITSET_MATCH_ANY);
}
void FutexWake(int* Word) noexcept { (void)::syscall(SYS_futex, Word, FUTEX_WAKE, 1, nullptr, nullptr, 0); }

}  // namespace

TFlockWait::~TFlockWait() {
    Reap();
    if (FStack != nullptr) {
        ::munmap(FStack, kTaskStack);
    }
}

void TFlockWait::Reap() noexcept {
    if (FChild < 0) {
        return;
    }
    while (::waitpid(FChild, nullptr, __WCLONE) < 0 && errno == EINTR) {
    }
    ::close(FChildPidFd);
    FChild = -1;
    FChildPidFd = -1;
    if (FTask.Status >= 0) {
        ::close(static_cast<int>(FTask.Status));  // only now: the task may read it to its end
        FTask.Status = -1;
    }
}

void TFlockWait::Interrupt() noexcept {
    FInterrupted = true;
    std::lock_guard<std::mutex> Guard(FMutex);
    if (FPidFd >= 0) {
        (void)::syscall(SYS_pidfd_send_signal, FPidFd, SIGKILL, nullptr, 0);
    }
}

TFlockWaitEnd TFlockWait::Block(int Fd, int Operation, std::chrono::steady_clock::time_point Until, int Turn,
                                std::chrono::steady_clock::duration AskAgain) {
    FTask.TurnLost = 0;
    for (;;) {
        const auto Now = std::chrono::steady_clock::now();
        const bool Renewing = AskAgain > std::chrono::steady_clock::duration::zero() && Until - Now > AskAgain;
        const TFlockWaitEnd End = BlockOnce(Fd, Operation, Renewing ? Now + AskAgain : Until, Turn);
        // A round that ran out before Until: its task was killed (nothing
        // of it is left on the client), and a new one asks the server again.
        if (End != TFlockWaitEnd::TimedOut || !Renewing || FInterrupted) {
            return End;
        }
    }
}

TFlockWaitEnd TFlockWait::BlockOnce(int Fd, int Operation, std::chrono::steady_clock::time_point Until, int Turn) {
    if (FInterrupted) {
        return TFlockWaitEnd::Stopped;
    }
    Reap();
    if (FStack == nullptr) {
        void* Stack = ::mmap(nullptr, kTaskStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (Stack == MAP_FAILED) {
            return TFlockWaitEnd::Failed;
        }
        FStack = Stack;
    }
    FTask.Fd = Fd;
    FTask.Operation = Operation;
    FTask.Turn = Turn;
    FTask.Parent = ::getpid();
    __atomic_store_n(&FTask.Word, kTaskWaiting, __ATOMIC_RELAXED);
    // Opened here, before the wait: the task only reads it, after a grant.
    FTask.Status = ::open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
    int PidFd = -1;
    sigset_t All;
    sigset_t Before;
    ::sigfillset(&All);
    ::pthread_sigmask(SIG_SETMASK, &All, &Before);
    const pid_t Child = FolderCalls().StartFlockTask(&FTask, static_cast<char*>(FStack) + kTaskStack, &PidFd);
    const int StartError = errno;
    ::pthread_sigmask(SIG_SETMASK, &Before, nullptr);
    const auto CloseStatus = [this] {
        if (FTask.Status >= 0) {
            ::close(static_cast<int>(FTask.Status));
            FTask.Status = -1;
        }
    };
    if (Child < 0) {
        CloseStatus();
        errno = StartError;
        return TFlockWaitEnd::Failed;
    }
    {
        std::lock_guard<std::mutex> Guard(FMutex);
        FPidFd = PidFd;
    }
    // An Interrupt from now on kills the task; one that came before is seen
    // by the loop's condition.
    bool Ended = false;
    bool Granted = false;
    bool Late = false;
    while (!FInterrupted) {
        int Now = __atomic_load_n(&FTask.Word, __ATOMIC_ACQUIRE);
        if (Now == kTaskGranted || Now == kTaskUntaken) {
            // Answered: the task lets go of its references and ends. It is
            // woken only if it fell asleep waiting for the answer; most
            // often it has not run since it woke this thread on its CPU.
            if (__atomic_compare_exchange_n(&FTask.Word, &Now, kTaskTaken, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
                if (Now == kTaskUntaken) {
                    FutexWake(&FTask.Word);
                }
                // Until it lets go of its references to the files (it runs
                // on this CPU as soon as this thread sleeps), or is killed.
                while ((Now = __atomic_load_n(&FTask.Word, __ATOMIC_ACQUIRE)) == kTaskTaken) {
                    (void)FutexWait(&FTask.Word, kTaskTaken, nullptr);
                }
                Granted = true;
                break;
            }
            continue;  // given back meanwhile (the program was stopped), or gone
        }
        if (Now == kTaskGone) {
            Ended = true;
            break;
        }
        const auto Clock = std::chrono::steady_clock::now();
        if (Clock >= Until) {
            Late = true;
            break;
        }
        // An absolute CLOCK_MONOTONIC deadline, steady_clock's own.
        const auto Wake = std::chrono::duration_cast<std::chrono::nanoseconds>(
            (std::min<std::chrono::steady_clock::duration>(Until - Clock, std::chrono::hours(1)) + Clock)
                .time_since_epoch());
        const struct timespec At = {static_cast<time_t>(Wake.count() / 1'000'000'000),
                                    static_cast<long>(Wake.count() % 1'000'000'000)};
        if (FutexWait(&FTask.Word, kTaskWaiting, &At) != 0 && errno != EAGAIN && errno != EINTR &&
            errno != ETIMEDOUT) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> Guard(FMutex);
        FPidFd = -1;
    }
    if (Granted) {
        // The task ends by itself, holding nothing of ours: reaped by the
        // next wait, off the waker's path.
        FChild = Child;
        FChildPidFd = PidFd;
        return TFlockWaitEnd::Locked;
    }
    if (!Ended) {
        (void)::syscall(SYS_pidfd_send_signal, PidFd, SIGKILL, nullptr, 0);
    }
    int Status = 0;
    pid_t Reaped;
    do {
        Reaped = ::waitpid(Child, &Status, __WCLONE);
    } while (Reaped < 0 && errno == EINTR);
    ::close(PidFd);
    CloseStatus();
    // A task killed just after its grant leaves the lock with our open file
    // description all the same: the caller's next try finds it ours.
    if (Reaped == Child && WIFEXITED(Status)) {
        if (WEXITSTATUS(Status) == 0) {
            return TFlockWaitEnd::Locked;
        }
        errno = 256 - WEXITSTATUS(Status);  // the task exits with flock's -errno
        return TFlockWaitEnd::Failed;
    }
    return Late ? TFlockWaitEnd::TimedOut : FInterrupted ? TFlockWaitEnd::Stopped : TFlockWaitEnd::TimedOut;
}

}  // namespace moxlocker_detail
