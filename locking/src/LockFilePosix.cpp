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
//
// 5. A waiter must not wake other waiters. Every close of a file opened for
//    writing is an inotify event for whoever watches the folder, so a waiter
//    that opened, failed and closed on each try would wake all the others,
//    which would do the same: a storm that never sleeps. A waiter therefore
//    keeps its descriptor between tries and only retries the flock; it
//    reopens only when the path no longer names the file it has open.

#include "LockFile.h"
#include "NetworkFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace moxlocker_detail {
namespace {

// A take that keeps finding its file deleted under it is under heavy churn;
// past this many rounds we answer "held elsewhere" rather than spin.
constexpr int kMaxTakeRounds = 64;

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

enum class TryResult { Taken, HeldElsewhere, Refused };

bool SameFile(const struct stat& A, const struct stat& B) {
    return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

// A take of one path, tried once (TakeLockFile) or again and again while
// the file is held elsewhere (TakeLockFileBy), keeping its descriptor between
// tries (trap 5).
class RepeatedTake {
public:
    explicit RepeatedTake(const std::string& Path) : FPath(Path.c_str()) {}
    ~RepeatedTake() {
        if (FFd >= 0) {
            CloseQuietly(FFd);
        }
    }
    RepeatedTake(const RepeatedTake&) = delete;
    RepeatedTake& operator=(const RepeatedTake&) = delete;

    // The descriptor kept while the file is held elsewhere, or -1.
    int Fd() const { return FFd; }

    TryResult Try(HeldFile& Taken) {
        for (int Round = 0; Round < kMaxTakeRounds; ++Round) {
            struct stat Held {};
            if (FFd >= 0 && !StillNamed()) {
                Drop();  // given up and deleted (or replaced) meanwhile
            }
            const bool Opened = FFd < 0;
            if (Opened) {
                FFd = OpenLockFile(FPath);
                if (FFd < 0) {
                    return TryResult::Refused;
                }
                if (::fstat(FFd, &Held) != 0 || !S_ISREG(Held.st_mode)) {
                    Drop();
                    return TryResult::Refused;
                }
            }
            int Locked;
            do {
                Locked = ::flock(FFd, LOCK_EX | LOCK_NB);
            } while (Locked != 0 && errno == EINTR);
            if (Locked != 0) {
                const int Error = errno;
                if (Error == EWOULDBLOCK || Error == EACCES) {
                    return TryResult::HeldElsewhere;  // EACCES: SMB's answer
                }
                Drop();
                if (Error == ESTALE) {
                    continue;  // NFSv3: the file was deleted on the server meanwhile
                }
                return TryResult::Refused;  // ENOLCK and the like: waiting cannot help
            }
            // A descriptor kept from an earlier try is looked at afresh: its
            // file may have been written to while somebody else held it.
            struct stat Named;
            if ((!Opened && ::fstat(FFd, &Held) != 0) ||
                ::fstatat(AT_FDCWD, FPath, &Named, AT_SYMLINK_NOFOLLOW) != 0 ||
                !SameFile(Held, Named)) {
                Drop();  // we locked a file that its holder deleted: trap 1
                continue;
            }
            Taken.Fd = FFd;
            FFd = -1;
            struct statfs Fs;
            Taken.KeepOnGiveUp = ::fstatfs(Taken.Fd, &Fs) != 0 || IsNetworkFileSystem(Fs);
            if (Held.st_size != 0) {
                // A leftover with content: empty it now that it is ours. A
                // read-only fallback descriptor cannot, which harms nobody.
                (void)::ftruncate(Taken.Fd, 0);
            }
            return TryResult::Taken;
        }
        return TryResult::HeldElsewhere;  // heavy churn: keep waiting
    }

private:
    bool StillNamed() const {
        struct stat Held, Named;
        return ::fstat(FFd, &Held) == 0 &&
               ::fstatat(AT_FDCWD, FPath, &Named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(Held, Named);
    }
    void Drop() {
        CloseQuietly(FFd);
        FFd = -1;
    }

    const char* FPath;
    int FFd = -1;
};

}  // namespace

std::optional<HeldFile> TakeLockFile(const std::string& Path) {
    RepeatedTake Take(Path);
    HeldFile File;
    if (Take.Try(File) == TryResult::Taken) {
        return File;
    }
    return std::nullopt;  // held elsewhere, or a link, directory, FIFO, no access...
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

// ---------------------------------------------------------------- waiting

namespace {

using Clock = std::chrono::steady_clock;

// One inotify instance per thread that ever waited, kept until the thread
// ends: closing an instance waits for an RCU grace period (about a
// millisecond, measured), which would come straight out of the waiter's
// wake-up time. Removing a watch does not wait.
class ThreadInotify {
public:
    ~ThreadInotify() {
        if (FFd >= 0) {
            CloseQuietly(FFd);
        }
    }
    int Get() {
        if (FFd < 0) {
            FFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        }
        return FFd;
    }

private:
    int FFd = -1;
};
thread_local ThreadInotify tInotify;

// Wakes a waiter when the lock file may have been given up: inotify on the
// folder, for the file's name. A holder that gives up through this library
// deletes the file (IN_DELETE); flock(1), Python's filelock and a holder that
// dies close it (IN_CLOSE_*). Where inotify is not available or not
// trustworthy - network folders, whose other clients' changes it never sees -
// the watch is inactive and the waiter polls.
class FolderWatch {
public:
    FolderWatch(const std::string& Path, int FileFd) {
        struct statfs Fs;
        if (FileFd < 0 || ::fstatfs(FileFd, &Fs) != 0 || IsNetworkFileSystem(Fs)) {
            return;
        }
        const std::size_t Slash = Path.rfind('/');
        const std::string Folder =
            Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
        FName = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
        FFd = tInotify.Get();
        if (FFd < 0) {
            return;  // out of inotify instances: poll instead
        }
        // IN_EXCL_UNLINK: closes of files already deleted (a holder's final
        // close after its delete, other waiters dropping a stale descriptor)
        // are of no interest and would only wake us.
        constexpr uint32_t kMask = IN_DELETE | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ATTRIB |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR | IN_EXCL_UNLINK;
        FWatch = ::inotify_add_watch(FFd, Folder.c_str(), kMask);
        if (FWatch < 0) {
            FFd = -1;
            return;
        }
        // Left over from this thread's earlier waits. Whatever this drops
        // that is new, the caller's next try sees for itself.
        (void)ConcernsTheFile();
    }
    ~FolderWatch() {
        if (FWatch >= 0) {
            (void)::inotify_rm_watch(FFd, FWatch);
        }
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool Active() const { return FWatch >= 0; }

    // Sleeps until an event that concerns the lock file, or until Until.
    void WaitUntil(Clock::time_point Until) const {
        for (;;) {
            const Clock::time_point Now = Clock::now();
            if (Now >= Until) {
                return;
            }
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Until - Now).count();
            struct pollfd Poll = {FFd, POLLIN, 0};
            const int Ready = ::poll(&Poll, 1, static_cast<int>(std::min<long long>(Left, INT_MAX)));
            if (Ready > 0 && ConcernsTheFile()) {
                return;
            }
            if (Ready < 0 && errno != EINTR) {
                return;  // cannot wait on it: the caller simply tries again
            }
        }
    }

private:
    // Drains the queued events; true if one of them may mean a release.
    bool ConcernsTheFile() const {
        bool Concerns = false;
        alignas(struct inotify_event) char Buffer[4096];
        ssize_t Length;
        while ((Length = ::read(FFd, Buffer, sizeof Buffer)) > 0) {
            for (ssize_t At = 0; At < Length;) {
                const auto* Event = reinterpret_cast<const struct inotify_event*>(Buffer + At);
                // Events on the folder itself (it went away) carry no name;
                // an overflowed queue (wd -1) may have lost our release.
                if (Event->wd == -1 ||
                    (Event->wd == FWatch && (Event->len == 0 || FName == Event->name))) {
                    Concerns = true;
                }
                At += static_cast<ssize_t>(sizeof(struct inotify_event) + Event->len);
            }
        }
        return Concerns;
    }

    int FFd = -1;
    int FWatch = -1;
    std::string FName;
};

// How often a waiter looks again when nothing woke it: on a watched folder,
// only for holders that unlock without closing or deleting; elsewhere this
// is the poll, backing off from the first to the last value.
constexpr auto kWatchedRecheck = std::chrono::milliseconds(250);
constexpr auto kFirstPoll = std::chrono::milliseconds(5);
constexpr auto kLongestPoll = std::chrono::milliseconds(250);

}  // namespace

std::optional<HeldFile> TakeLockFileBy(const std::string& Path, Clock::time_point Deadline) {
    RepeatedTake Take(Path);
    HeldFile File;
    TryResult Result = Take.Try(File);
    if (Result == TryResult::HeldElsewhere && Clock::now() < Deadline) {
        const FolderWatch Watch(Path, Take.Fd());
        // Watching before the next try: a release between the first try and
        // the start of the watch would otherwise go unnoticed.
        Result = Take.Try(File);
        std::chrono::milliseconds Poll = Watch.Active() ? kWatchedRecheck : kFirstPoll;
        while (Result == TryResult::HeldElsewhere) {
            const Clock::time_point Now = Clock::now();
            if (Now >= Deadline) {
                break;
            }
            const Clock::time_point Until = Deadline - Now > Poll ? Now + Poll : Deadline;
            if (Watch.Active()) {
                Watch.WaitUntil(Until);
            } else {
                std::this_thread::sleep_until(Until);
                Poll = std::min(Poll * 2, kLongestPoll);
            }
            Result = Take.Try(File);
        }
    }
    if (Result == TryResult::Taken) {
        return File;
    }
    return std::nullopt;
}

}  // namespace moxlocker_detail
