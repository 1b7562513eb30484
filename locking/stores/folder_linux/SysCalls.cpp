#include "SysCalls.h"

#include "FlockWait.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace moxlocker_detail {
namespace {

// Every call is retried on EINTR here, once for all: a signal handler of the
// program must never turn a take into a refusal.
template <typename Call>
int Retried(Call&& Make) {
    int Result;
    do {
        Result = Make();
    } while (Result < 0 && errno == EINTR);
    return Result;
}

int RealOpen(const char* Path, int Flags, mode_t Mode) {
    return Retried([&] { return ::open(Path, Flags, Mode); });
}
int RealOpenAt(int DirFd, const char* Name, int Flags, mode_t Mode) {
    return Retried([&] { return ::openat(DirFd, Name, Flags, Mode); });
}
int RealStat(const char* Path, struct stat* Info) { return ::stat(Path, Info); }
int RealFstat(int Fd, struct stat* Info) { return ::fstat(Fd, Info); }
int RealFstatAt(int DirFd, const char* Name, struct stat* Info, int Flags) {
    return ::fstatat(DirFd, Name, Info, Flags);
}
int RealFstatfs(int Fd, struct statfs* Info) { return ::fstatfs(Fd, Info); }
// Not retried here: a blocking flock interrupted by a signal is retried by
// its caller, which may have to look at the file again first.
int RealFlock(int Fd, int Operation) { return ::flock(Fd, Operation); }
int RealUnlinkAt(int DirFd, const char* Name, int Flags) { return ::unlinkat(DirFd, Name, Flags); }

ssize_t RealPread(int Fd, void* Buffer, size_t Size, off_t Offset, bool Direct) {
    // O_DIRECT is a flag of the open file description: switched on for this
    // read only, and put back at once (the description is the taker's alone
    // while it reads). A file system that refuses it, or the read's size or
    // alignment (EINVAL), gets a plain read.
    const int Flags = Direct ? ::fcntl(Fd, F_GETFL) : -1;
    const bool Switched = Flags >= 0 && ::fcntl(Fd, F_SETFL, Flags | O_DIRECT) == 0;
    ssize_t Read;
    do {
        Read = ::pread(Fd, Buffer, Size, Offset);
    } while (Read < 0 && errno == EINTR);
    if (Switched) {
        const int Error = errno;
        (void)::fcntl(Fd, F_SETFL, Flags);
        errno = Error;
        if (Read < 0 && Error == EINVAL) {
            return RealPread(Fd, Buffer, Size, Offset, false);
        }
    }
    return Read;
}

// A read straight from the server, so that the client must ask it; a file
// system that refuses the read (EINVAL) cannot be probed: 0.
int RealProbeHeld(int Fd) {
    const int Flags = ::fcntl(Fd, F_GETFL);
    if (Flags >= 0 && (Flags & O_ACCMODE) == O_WRONLY) {
        // A reader's write-only descriptor (SMB) cannot be read: a flush
        // reaches the server with the handle too, and writes nothing.
        const int Error = Retried([&] { return ::fdatasync(Fd); }) == 0 ? 0 : errno;
        return Error == EINVAL ? 0 : Error;
    }
    alignas(4096) static thread_local char Block[4096];
    const int Error = RealPread(Fd, Block, sizeof Block, 0, true) < 0 ? errno : 0;
    return Error == EINVAL ? 0 : Error;
}

// A synchronous write is one call where the kernel can do it (RWF_DSYNC: on
// NFS one stable WRITE instead of a WRITE and a COMMIT); elsewhere a write
// and fdatasync.
ssize_t RealPwrite(int Fd, const void* Data, size_t Size, off_t Offset, bool Sync) {
    ssize_t Written;
    struct iovec Part = {const_cast<void*>(Data), Size};
    do {
        Written = Sync ? ::pwritev2(Fd, &Part, 1, Offset, RWF_DSYNC) : ::pwrite(Fd, Data, Size, Offset);
    } while (Written < 0 && errno == EINTR);
    if (Written < 0 && Sync && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
        Written = RealPwrite(Fd, Data, Size, Offset, false);
        if (Written >= 0 && ::fdatasync(Fd) != 0) {
            return -1;
        }
    }
    return Written;
}

int RealFtruncate(int Fd, off_t Length) {
    return Retried([&] { return ::ftruncate(Fd, Length); });
}

int RealFcntl(int Fd, int Command, long Argument) {
    return Retried([&] { return ::fcntl(Fd, Command, Argument); });
}
int RealFutimens(int Fd, const struct timespec* Times) { return ::futimens(Fd, Times); }
// Not retried: after close() fails with EINTR on Linux the descriptor is
// already gone, and a retry could close somebody else's new one.
int RealClose(int Fd) { return ::close(Fd); }
ssize_t RealLgetxattr(const char* Path, const char* Name, void* Value, size_t Size) {
    return ::lgetxattr(Path, Name, Value, Size);
}
ssize_t RealReadLinkAt(int DirFd, const char* Name, char* Target, size_t Size) {
    return ::readlinkat(DirFd, Name, Target, Size);
}
int RealSocket(int Domain, int Type, int Protocol) { return ::socket(Domain, Type, Protocol); }
int RealBind(int Fd, const struct sockaddr* Address, socklen_t Length) { return ::bind(Fd, Address, Length); }
ssize_t RealSendTo(int Fd, const void* Data, size_t Size, int Flags, const struct sockaddr* To, socklen_t Length) {
    ssize_t Sent;
    do {
        Sent = ::sendto(Fd, Data, Size, Flags, To, Length);
    } while (Sent < 0 && errno == EINTR);
    return Sent;
}
ssize_t RealRecv(int Fd, void* Buffer, size_t Size, int Flags) {
    ssize_t Got;
    do {
        Got = ::recv(Fd, Buffer, Size, Flags);
    } while (Got < 0 && errno == EINTR);
    return Got;
}

// An open-file-description lock test: its owner is this descriptor, so the
// holds of every other descriptor - ours included - count as others'.
int RealTestLock(int Fd) {
    struct flock Whole {};
    Whole.l_type = F_WRLCK;
    Whole.l_whence = SEEK_SET;
    if (Retried([&] { return ::fcntl(Fd, F_OFD_GETLK, &Whole); }) != 0) {
        return -1;
    }
    return Whole.l_type;
}

// The task of a wait (FlockWaitLinux.cpp says why it is one). It shares
// the waiting thread's memory, but not its stack, and its thread-local
// storage is the waiting thread's: so it runs no C library code and writes
// no errno - its system calls are raw, and nothing in it is instrumented (a
// sanitizer's runtime keeps state per thread, and this is none of its
// threads). Its exit status is flock's answer: 0, or -errno.
#if defined(__x86_64__)
[[gnu::always_inline]] inline long RawCall(long Number, long A = 0, long B = 0, long C = 0, long D = 0) {
    register long R10 asm("r10") = D;
    long Result;
    asm volatile("syscall" : "=a"(Result) : "a"(Number), "D"(A), "S"(B), "d"(C), "r"(R10) : "rcx", "r11", "memory");
    return Result;
}
#elif defined(__aarch64__)
[[gnu::always_inline]] inline long RawCall(long Number, long A = 0, long B = 0, long C = 0, long D = 0) {
    register long X8 asm("x8") = Number;
    register long X0 asm("x0") = A;
    register long X1 asm("x1") = B;
    register long X2 asm("x2") = C;
    register long X3 asm("x3") = D;
    asm volatile("svc 0" : "+r"(X0) : "r"(X8), "r"(X1), "r"(X2), "r"(X3) : "memory");
    return X0;
}
#else
#error "the folder store's waits need the raw clone of this architecture"
#endif

// The task's code: spelt as an attribute both compilers know (clang has no
// gnu:: spelling of the last two).
#define MOX_TASK_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined"), no_stack_protector))

// Whether the waiting thread is stopped (a job stop, or a debugger), from
// the state after the command name's last ')' in its stat.
MOX_TASK_CODE bool TaskParentStopped(long Status) {
    if (Status < 0) {
        return false;
    }
    char Text[96];
    const long Read = RawCall(SYS_pread64, Status, reinterpret_cast<long>(Text), sizeof Text, 0);
    long Close = -1;
    for (long At = 0; At < Read; ++At) {
        if (Text[At] == ')') {
            Close = At;
        }
    }
    return Close >= 0 && Close + 2 < Read && (Text[Close + 2] == 'T' || Text[Close + 2] == 't');
}

// Kernels before 5.9 have no close_range: one close per descriptor there, up
// to the process's limit (Limit: -1 until then).
MOX_TASK_CODE void TaskCloseRange(long First, long Last, long& Limit) {
    if (Limit < 0 && RawCall(SYS_close_range, First, Last, 0) != -ENOSYS) {
        return;
    }
    if (Limit < 0) {
        struct rlimit Now = {1024, 1024};
        RawCall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&Now));
        Limit = static_cast<long>(Now.rlim_cur < (1UL << 20) ? Now.rlim_cur : (1UL << 20));
    }
    for (long Fd = First; Fd <= Last && Fd < Limit; ++Fd) {
        RawCall(SYS_close, Fd);
    }
}

// Closes every descriptor of the task's own table but the few it uses, so
// that it holds no other file of the program open (a pipe's write end it
// kept would keep a reader from its end of file).
MOX_TASK_CODE void TaskKeepOnly(long (&Kept)[3]) {
    for (int I = 1; I < 3; ++I) {  // in order; -1 (none) first
        for (int J = I; J > 0 && Kept[J] < Kept[J - 1]; --J) {
            const long Swap = Kept[J];
            Kept[J] = Kept[J - 1];
            Kept[J - 1] = Swap;
        }
    }
    long OneByOne = -1;  // the limit, once close_range is known to be missing
    long From = 0;
    for (const long Fd : Kept) {
        if (Fd < From) {
            continue;
        }
        if (Fd > From) {
            TaskCloseRange(From, Fd - 1, OneByOne);
        }
        From = Fd + 1;
    }
    TaskCloseRange(From, static_cast<long>(~0U), OneByOne);
}

// How long a grant waits for the waiter's answer before the task looks at
// whether the waiter is stopped: a stopped program holds a grant this long.
constexpr long kAnswerWithinNs = 10'000'000;

MOX_TASK_CODE bool TaskSwap(int* Word, int From, int To) {
    return __atomic_compare_exchange_n(Word, &From, To, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Whether the waiter took the grant: false if it was given back because
// the waiting thread is stopped.
MOX_TASK_CODE bool TaskHandOver(TFlockTask* Task) {
    // At idle priority from here on, the CPU this task runs on counts as
    // free: the waiter is woken on it and runs at once, instead of on
    // another CPU that must wake first. The hand-over then costs little
    // more than the kernel's own wake-up (bench/WaitBench.cpp).
    const struct sched_param Lowest = {0};
    RawCall(SYS_sched_setscheduler, 0, SCHED_IDLE, reinterpret_cast<long>(&Lowest));
    __atomic_store_n(&Task->Word, kTaskGranted, __ATOMIC_RELEASE);
    RawCall(SYS_futex, reinterpret_cast<long>(&Task->Word), FUTEX_WAKE, 1);
    if (!TaskSwap(&Task->Word, kTaskGranted, kTaskUntaken)) {
        return true;  // answered before this task ran again
    }
    for (;;) {
        const struct timespec Within = {0, kAnswerWithinNs};
        RawCall(SYS_futex, reinterpret_cast<long>(&Task->Word), FUTEX_WAIT, kTaskUntaken,
                reinterpret_cast<long>(&Within));
        if (__atomic_load_n(&Task->Word, __ATOMIC_ACQUIRE) == kTaskTaken) {
            return true;
        }
        // Slow to answer: stopped, or only busy. A stopped waiter's grant
        // is given back, unless it answers first.
        if (TaskParentStopped(Task->Status) && TaskSwap(&Task->Word, kTaskUntaken, kTaskWaiting)) {
            return false;
        }
    }
}

[[noreturn]] MOX_TASK_CODE void TaskMain(TFlockTask* Task) {
    RawCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (RawCall(SYS_getppid) != Task->Parent) {
        RawCall(SYS_exit_group, -ESRCH);  // the waiting thread ended before the line above
    }
    long Kept[3] = {Task->Fd, Task->Turn, Task->Status};
    TaskKeepOnly(Kept);
    for (;;) {
        const long Locked = RawCall(SYS_flock, Task->Fd, Task->Operation);
        if (Locked != 0) {
            RawCall(SYS_exit_group, Locked);
        }
        if (TaskHandOver(Task)) {
            // The lock is the waiter's now: its file description, which
            // the waiter's descriptor shares. The waiter goes on only once
            // this task has let go of its own references, so that nothing
            // depends on how soon it ends: the waiter's close of a file is
            // the last one (a watcher hears it), and a program that dies
            // holding the key frees it at once.
            RawCall(SYS_close, Task->Fd);
            if (Task->Turn >= 0) {
                RawCall(SYS_close, Task->Turn);
            }
            __atomic_store_n(&Task->Word, kTaskLetGo, __ATOMIC_RELEASE);
            RawCall(SYS_futex, reinterpret_cast<long>(&Task->Word), FUTEX_WAKE, 1);
            RawCall(SYS_exit_group, 0);
        }
        // Granted to a program that is stopped: a stopped program takes
        // nothing, as a thread of it blocked in flock would not (the stop
        // takes that one out of the queue). Back, with the writer's turn,
        // until it runs again; then queued anew.
        RawCall(SYS_flock, Task->Fd, LOCK_UN);
        if (Task->Turn >= 0 && __atomic_load_n(&Task->TurnLost, __ATOMIC_RELAXED) == 0) {
            RawCall(SYS_flock, Task->Turn, LOCK_UN);
            __atomic_store_n(&Task->TurnLost, 1, __ATOMIC_RELAXED);
        }
        const struct timespec Nap = {0, 10'000'000};
        do {
            RawCall(SYS_nanosleep, reinterpret_cast<long>(&Nap), 0);
        } while (TaskParentStopped(Task->Status));
        if (Task->Turn >= 0 && RawCall(SYS_flock, Task->Turn, LOCK_EX | LOCK_NB) == 0) {
            __atomic_store_n(&Task->TurnLost, 0, __ATOMIC_RELAXED);
        }
    }
}

// The clone itself, and the task's first steps on its own stack, are one
// piece of assembly: no compiled code may run between the two.
pid_t RealStartFlockTask(TFlockTask* Task, void* StackTop, int* PidFd) {
    // Exit signal 0: no SIGCHLD. The kernel clears Task->Word, and wakes its
    // waiter, once the task has ended.
    const long Flags = CLONE_VM | CLONE_PIDFD | CLONE_CHILD_CLEARTID;
    long Result;
#if defined(__x86_64__)
    // clone(flags, stack, parent_tid - the pidfd's place, child_tid, tls)
    register long Rdi asm("rdi") = Flags;
    register long Rsi asm("rsi") = reinterpret_cast<long>(StackTop);
    register long Rdx asm("rdx") = reinterpret_cast<long>(PidFd);
    register long R10 asm("r10") = reinterpret_cast<long>(&Task->Word);
    register long R8 asm("r8") = 0;
    register long R12 asm("r12") = reinterpret_cast<long>(Task);
    register long R13 asm("r13") = reinterpret_cast<long>(&TaskMain);
    asm volatile(
        "syscall\n\t"
        "test %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xor %%ebp, %%ebp\n\t"
        "mov %%r12, %%rdi\n\t"
        "call *%%r13\n\t"
        "ud2\n"
        "1:\n"
        : "=a"(Result)
        : "a"(SYS_clone), "r"(Rdi), "r"(Rsi), "r"(Rdx), "r"(R10), "r"(R8), "r"(R12), "r"(R13)
        : "rcx", "r11", "memory");
#elif defined(__aarch64__)
    // clone(flags, stack, parent_tid - the pidfd's place, tls, child_tid)
    register long X8 asm("x8") = SYS_clone;
    register long X0 asm("x0") = Flags;
    register long X1 asm("x1") = reinterpret_cast<long>(StackTop);
    register long X2 asm("x2") = reinterpret_cast<long>(PidFd);
    register long X3 asm("x3") = 0;
    register long X4 asm("x4") = reinterpret_cast<long>(&Task->Word);
    register long X19 asm("x19") = reinterpret_cast<long>(Task);
    register long X20 asm("x20") = reinterpret_cast<long>(&TaskMain);
    asm volatile(
        "svc 0\n\t"
        "cbnz x0, 1f\n\t"
        "mov x29, xzr\n\t"
        "mov x0, x19\n\t"
        "blr x20\n\t"
        "brk #0\n"
        "1:\n"
        : "+r"(X0)
        : "r"(X8), "r"(X1), "r"(X2), "r"(X3), "r"(X4), "r"(X19), "r"(X20)
        : "x30", "memory");
    Result = X0;
#endif
    if (Result < 0) {
        errno = static_cast<int>(-Result);
        return -1;
    }
    return static_cast<pid_t>(Result);
}

constexpr TFolderSysCalls kReal = {RealOpen,      RealOpenAt,   RealStat,       RealFstat,  RealFstatAt,
                                   RealFstatfs,   RealFlock,    RealUnlinkAt,   RealProbeHeld,
                                   RealPread,     RealPwrite,   RealFtruncate,  RealTestLock,
                                   RealFcntl,     RealFutimens, RealClose,      RealSocket, RealBind,
                                   RealSendTo,    RealRecv,     RealStartFlockTask, RealLgetxattr,
                                   RealReadLinkAt, "moxlocker-gate/"};

}  // namespace

const TFolderSysCalls kRealFolderSysCalls = kReal;
TFolderSysCalls gFolderSysCalls = kReal;

}  // namespace moxlocker_detail
