// The system calls of the POSIX folder store, behind a table that tests may
// change one entry of: to make a local folder answer as a network one, or to
// make one call fail with a chosen errno. Not thread-safe to change while
// lockers run; tests change it before and restore it after.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/types.h>
#include <sys/vfs.h>

namespace moxlocker_detail {

struct TFlockTask;

struct TFolderSysCalls {
    int (*Open)(const char* Path, int Flags, mode_t Mode);
    int (*OpenAt)(int DirFd, const char* Name, int Flags, mode_t Mode);
    int (*Stat)(const char* Path, struct stat* Info);
    int (*Fstat)(int Fd, struct stat* Info);
    int (*FstatAt)(int DirFd, const char* Name, struct stat* Info, int Flags);
    int (*Fstatfs)(int Fd, struct statfs* Info);
    int (*Flock)(int Fd, int Operation);
    int (*UnlinkAt)(int DirFd, const char* Name, int Flags);
    // Asks the server whether the held file's open state is still good:
    // 0, or the errno of a read that must reach the server (LossMonitor.h).
    int (*ProbeHeld)(int Fd);
    // The holder record's reads and writes (core/HolderRecord.h). Direct: the
    // read goes to the file's storage (the server), not the page cache, where
    // the file system can (O_DIRECT; a plain read where it cannot). Sync: the
    // write reaches the file's storage before it returns.
    ssize_t (*Pread)(int Fd, void* Buffer, size_t Size, off_t Offset, bool Direct);
    ssize_t (*Pwrite)(int Fd, const void* Data, size_t Size, off_t Offset, bool Sync);
    int (*Ftruncate)(int Fd, off_t Length);
    // The strongest lock that another owner holds on the file, as its server
    // tells (flock on NFS is a whole-file lock there): F_UNLCK, F_RDLCK or
    // F_WRLCK; -1 when it cannot be told. Takes nothing.
    int (*TestLock)(int Fd);
    // fcntl with one argument (an int or a pointer, as the command wants).
    int (*Fcntl)(int Fd, int Command, long Argument);
    int (*Futimens)(int Fd, const struct timespec* Times);
    int (*Close)(int Fd);
    // The host gate's sockets (smb/HostGate.h).
    int (*Socket)(int Domain, int Type, int Protocol);
    int (*Bind)(int Fd, const struct sockaddr* Address, socklen_t Length);
    ssize_t (*SendTo)(int Fd, const void* Data, size_t Size, int Flags, const struct sockaddr* To, socklen_t Length);
    ssize_t (*Recv)(int Fd, void* Buffer, size_t Size, int Flags);
    // Starts the task of a wait (FlockWait.h) on the stack that ends at
    // StackTop: its id, and its pidfd in PidFd; -1 with errno when none can
    // be started. Called with every signal blocked.
    pid_t (*StartFlockTask)(TFlockTask* Task, void* StackTop, int* PidFd);
    // The host gate's looks at who may open a lock file (smb/HostGate.h): a
    // file's POSIX access list, and the targets of a process's descriptors.
    ssize_t (*Lgetxattr)(const char* Path, const char* Name, void* Value, size_t Size);
    ssize_t (*ReadLinkAt)(int DirFd, const char* Name, char* Target, size_t Size);
    // Where the host gate's names start (smb/HostGate.h). Tests give each
    // process a space of its own, so that they never see each other's gates.
    const char* GateNamespace;
};

// The table in force; starts with the real calls (constant-initialised, so
// usable from any static constructor).
extern TFolderSysCalls gFolderSysCalls;
// The real calls, to restore the table.
extern const TFolderSysCalls kRealFolderSysCalls;

// The table the store calls through: gFolderSysCalls, or while a test's step
// seam is set (MoxStoreSeams.h) one that tells the seam of every call.
TFolderSysCalls& FolderCalls() noexcept;

}  // namespace moxlocker_detail
