#include "SysCalls.h"

#include <cerrno>

#include <fcntl.h>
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

// O_DIRECT for the one read, so that the client must ask the server; the
// descriptor's flags are its open file description's, so they are put back
// at once. A file system without O_DIRECT (EINVAL) cannot be probed: 0.
int RealProbeHeld(int Fd) {
    const int Flags = ::fcntl(Fd, F_GETFL);
    if (Flags < 0 || ::fcntl(Fd, F_SETFL, Flags | O_DIRECT) != 0) {
        return 0;
    }
    alignas(4096) static thread_local char Byte[4096];
    const ssize_t Read = Retried([&] { return static_cast<int>(::pread(Fd, Byte, 4096, 0)); });
    const int Error = Read < 0 ? errno : 0;
    (void)::fcntl(Fd, F_SETFL, Flags);
    return Error == EINVAL ? 0 : Error;
}

ssize_t RealPread(int Fd, void* Buffer, size_t Size, off_t Offset) {
    ssize_t Read;
    do {
        Read = ::pread(Fd, Buffer, Size, Offset);
    } while (Read < 0 && errno == EINTR);
    return Read;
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

constexpr TFolderSysCalls kReal = {RealOpen,    RealOpenAt,  RealStat,     RealFstat,  RealFstatAt,
                                   RealFstatfs, RealFlock,   RealUnlinkAt, RealProbeHeld,
                                   RealPread,   RealPwrite,  RealFtruncate, RealTestLock, "moxlocker-gate/"};

}  // namespace

const TFolderSysCalls kRealFolderSysCalls = kReal;
TFolderSysCalls gFolderSysCalls = kReal;

}  // namespace moxlocker_detail
