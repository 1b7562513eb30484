#include "SysCalls.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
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

constexpr TFolderSysCalls kReal = {RealOpen,    RealOpenAt,  RealStat,  RealFstat,
                                   RealFstatAt, RealFstatfs, RealFlock, RealUnlinkAt};

}  // namespace

const TFolderSysCalls kRealFolderSysCalls = kReal;
TFolderSysCalls gFolderSysCalls = kReal;

}  // namespace moxlocker_detail
