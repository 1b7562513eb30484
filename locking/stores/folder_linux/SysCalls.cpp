#include "SysCalls.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <linux/sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/uio.h>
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
    // read only, and put back at once. The description is the taker's alone
    // while it reads, but for an SMB reader's that another process's reader
    // shares (GateShare.h), whose probe may switch it too: a probe may then
    // read without it, or leave it on - which the cifs client, comparing open
    // flags only as they were at the open, never looks at. A file system
    // that refuses it, or the read's size or alignment (EINVAL), gets a plain
    // read.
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

// A blocked flock ends only with the lock or a signal. A local wait is
// ended by the library's own signal (WaitAlarm.h), which works only while
// the program leaves that signal to the library; on a network folder the
// flock blocks in a child task instead, and a wait that must end early
// kills it whatever the program does with its signals: SIGKILL
// needs no handler, and a lock request of a killed task is withdrawn (NLM
// sends the server a CANCEL). The child:
// - shares our descriptor table (CLONE_FILES), so that it holds no extra
//   reference to any file of the program (a pipe's write end kept open by
//   it would keep a reader from its end of file) and the lock it is granted
//   belongs to Fd's open file description, which is ours;
// - gets a copy-on-write copy of our memory, not a share of it (no
//   CLONE_VM: its stack and thread-local errno would be written under the
//   calling thread's feet), and only makes system calls through syscall(2)
//   there: raw clone3 runs no fork handler of the program, and the child
//   needs no lock that another thread may have held at the clone. Copying
//   the page tables costs a large program a little; the waits that need
//   this are on network folders, whose round trips cost more;
// - sends no SIGCHLD (exit signal 0), so the program's own child handling
//   never sees it, nor reaps it with a plain waitpid(-1);
// - runs with every signal blocked (the caller blocks them around the
//   clone), so neither the program's handlers nor a terminal's SIGINT to
//   the process group run in it;
// - dies with its parent thread (PR_SET_PDEATHSIG): a lock granted to a
//   task nobody waits for would otherwise hold the key for a dead program.
// Not instrumented: a sanitizer's runtime is not ready for a task it did
// not see start.
__attribute__((noinline, no_sanitize("address", "thread", "undefined"))) pid_t RealQueueFlock(int Fd, int Operation,
                                                                                                 int* PidFd) {
    const long Parent = ::syscall(SYS_getpid);
    struct clone_args Args {};
    Args.flags = CLONE_FILES | CLONE_PIDFD;
    Args.pidfd = reinterpret_cast<std::uintptr_t>(PidFd);
    Args.exit_signal = 0;
    const long Child = ::syscall(SYS_clone3, &Args, sizeof Args);
    if (Child != 0) {
        return static_cast<pid_t>(Child);  // the parent: the child's id, or -1
    }
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::syscall(SYS_getppid) != Parent) {
        ::syscall(SYS_exit_group, 2);  // the parent thread ended before the line above
    }
    const long Locked = ::syscall(SYS_flock, Fd, Operation);
    ::syscall(SYS_exit_group, Locked == 0 ? 0 : 1);
    __builtin_unreachable();
}

int RealSignalThread(pid_t Process, pid_t Thread, int Signal) {
    return static_cast<int>(::syscall(SYS_tgkill, Process, Thread, Signal));
}

constexpr TFolderSysCalls kReal = {RealOpen,      RealOpenAt,   RealStat,       RealFstat,  RealFstatAt,
                                   RealFstatfs,   RealFlock,    RealUnlinkAt,   RealProbeHeld,
                                   RealPread,     RealPwrite,   RealFtruncate,  RealTestLock,
                                   RealQueueFlock, RealSignalThread, "moxlocker-gate/"};

}  // namespace

const TFolderSysCalls kRealFolderSysCalls = kReal;
TFolderSysCalls gFolderSysCalls = kReal;

}  // namespace moxlocker_detail
