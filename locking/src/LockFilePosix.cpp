// Lock files on POSIX systems, held with flock(2).
//
// Why flock and not fcntl: fcntl record locks belong to the process, so two
// lockers in one process would never refuse each other, and closing *any*
// descriptor of the file drops them. flock locks belong to the open file
// description, so two opens in one process contend exactly like two
// processes, and other flock users (flock(1), Python's filelock, the Go and
// Rust flock crates) take part in the same exclusion. NFS and SMB clients
// forward flock to the server.
//
// The traps that flock alone leaves open, and what this file does about them:
//
// 1. A lock on a deleted file excludes nobody. Suppose A gives up by closing
//    and *then* deleting: between the two, B opens and locks the old file; A's
//    delete unlinks it; C creates a fresh file under the same name and locks
//    that. B and C both "hold" the key. So the holder deletes the file while
//    it still holds the lock, and every taker, once its lock is granted,
//    checks that the path still names the very file it locked. A taker that
//    finds otherwise locked a file that was deleted meanwhile, and starts
//    again.
//
// 2. Anything can be planted at <key>.lck: a symbolic link (to a file we must
//    not truncate), a directory, a FIFO (whose open would hang) or a device.
//    The open never follows links and never blocks, only regular files are
//    accepted, and a leftover file is truncated only once we hold it.
//
// 3. A leftover lock file made by another user may not be writable for us. A
//    read-only descriptor can be flocked just as well, so we fall back to it
//    rather than lock the key out forever.
//
// 4. On network folders the identity check in 1 cannot be trusted: an NFS
//    client answers stat() - and even a fresh open() - from its lookup cache
//    for a file that another host has already deleted, and two holders then
//    coexist. There the file is never deleted; flock alone is then exclusive
//    (the server arbitrates it), and an empty file left behind blocks nobody.
//    The identity check still runs there: with nobody deleting, a mismatch
//    can only send the take round again. SMB/CIFS keeps its files too, but
//    between two Linux clients of a Samba server flock itself let two holders
//    in, file kept or not; nothing in this file can mend that.

#include "LockFile.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace moxlocker_detail {
namespace {

// A take that keeps finding its file deleted under it is under heavy churn;
// past this many rounds we answer "held elsewhere" rather than spin.
constexpr int kMaxTakeRounds = 64;

// File systems whose clients may cache names across hosts (magic numbers
// from <linux/magic.h>, spelled out because that header is Linux-only).
bool IsNetworkFileSystem(const struct statfs& Fs) {
    switch (static_cast<unsigned long>(Fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x517BUL:      // SMB
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
    case 0x01021997UL:  // 9p
    case 0x65735546UL:  // FUSE (sshfs and friends: often remote)
        return true;
    default:
        return false;
    }
}

int OpenLockFile(const char* Path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer. O_NOFOLLOW: a
    // planted symbolic link fails with ELOOP instead of being followed.
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int Fd;
    do {
        Fd = ::open(Path, O_RDWR | O_CREAT | kFlags, 0666);
    } while (Fd < 0 && errno == EINTR);
    if (Fd < 0 && errno == EACCES) {
        do {
            Fd = ::open(Path, O_RDONLY | kFlags);
        } while (Fd < 0 && errno == EINTR);
    }
    return Fd;
}

void CloseQuietly(int Fd) {
    // After close() fails with EINTR on Linux the descriptor is already gone;
    // retrying could close someone else's new descriptor.
    ::close(Fd);
}

}  // namespace

std::optional<HeldFile> TakeLockFile(const std::string& Path) {
    const char* CPath = Path.c_str();
    for (int Round = 0; Round < kMaxTakeRounds; ++Round) {
        const int Fd = OpenLockFile(CPath);
        if (Fd < 0) {
            return std::nullopt;  // ELOOP (a link), EISDIR, no access, no folder...
        }
        struct stat Held;
        if (::fstat(Fd, &Held) != 0 || !S_ISREG(Held.st_mode)) {
            CloseQuietly(Fd);
            return std::nullopt;  // a FIFO, device or socket is never a lock file
        }
        int Locked;
        do {
            Locked = ::flock(Fd, LOCK_EX | LOCK_NB);
        } while (Locked != 0 && errno == EINTR);
        if (Locked != 0) {
            const int Error = errno;
            CloseQuietly(Fd);
            if (Error == ESTALE) {
                continue;  // NFSv3: the file was deleted on the server meanwhile
            }
            // EWOULDBLOCK locally and on NFS, EACCES on SMB: held elsewhere.
            return std::nullopt;
        }
        struct stat Named;
        if (::fstatat(AT_FDCWD, CPath, &Named, AT_SYMLINK_NOFOLLOW) != 0 ||
            Named.st_dev != Held.st_dev || Named.st_ino != Held.st_ino) {
            CloseQuietly(Fd);  // we locked a file that its holder deleted: trap 1
            continue;
        }
        HeldFile File;
        File.Fd = Fd;
        struct statfs Fs;
        File.KeepOnGiveUp = ::fstatfs(Fd, &Fs) != 0 || IsNetworkFileSystem(Fs);
        if (Held.st_size != 0) {
            // A leftover with content: empty it now that it is ours. A
            // read-only fallback descriptor cannot, which harms nobody.
            (void)::ftruncate(Fd, 0);
        }
        return File;
    }
    return std::nullopt;
}

void GiveUpLockFile(HeldFile File, const std::string& Path) noexcept {
    // Delete while still holding (trap 1), and only where deleting is safe.
    if (!File.KeepOnGiveUp) {
        (void)::unlink(Path.c_str());
    }
    CloseQuietly(File.Fd);
}

bool PlatformDirectoryExists(const std::string& Path) {
    struct stat Info;
    return !Path.empty() && ::stat(Path.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode);
}

std::string PlatformTempDirectory() {
    std::error_code Error;
    std::string Dir = std::filesystem::temp_directory_path(Error).string();
    if (Error || Dir.empty()) {
        Dir = "/tmp";  // TMPDIR names no directory
    }
    if (Dir.back() != '/') {
        Dir += '/';
    }
    return Dir;
}

}  // namespace moxlocker_detail
