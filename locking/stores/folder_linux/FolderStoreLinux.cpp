// The folder store on POSIX systems: lock files held with flock(2).
//
// Why flock and not fcntl: fcntl record locks belong to the process, so two
// lockers in one process would never refuse each other, and closing *any*
// descriptor of the file drops them. flock locks belong to the open file
// description, so two opens in one process contend exactly like two
// processes, and other flock users (flock(1), Python's filelock, the Go and
// Rust flock crates) take part in the same exclusion. NFS and SMB clients
// forward flock to the server. A shared hold is LOCK_SH on the same file.
//
// The traps that flock alone leaves open, and what this file does about them:
//
// 1. A lock on a deleted file excludes nobody. Suppose A gives up by closing
//    and *then* deleting: between the two, B opens and locks the old file; A's
//    delete unlinks it; C creates a fresh file under the same name and locks
//    that. B and C both "hold" the key. So the holder deletes the file while
//    it still holds the lock, and every taker, once its lock is granted,
//    checks that the name still leads to the very file it locked. A taker
//    that finds otherwise locked a file that was deleted meanwhile, and
//    starts again.
//
// 2. Anything can be planted at <key>.lck: a symbolic link, a directory, a
//    FIFO (whose open would hang), a device - or a second name of somebody's
//    file (a hard link: with fs.protected_hardlinks=0, the kernel's default,
//    anybody can link a file they cannot even read into a shared folder). The
//    open never follows links and never blocks; only a regular file with
//    exactly one name is accepted, checked once it is locked; and the take
//    writes nothing into a file it found: a leftover lock file is used as
//    it is. (The one write: a waiting writer grows an empty lock
//    file of a local folder by one byte and takes it back - trap 8 - which
//    no file with content ever sees.) Such an object makes the key "cannot
//    be had", it is
//    never emptied, waited for or deleted.
//
// 3. A leftover lock file made by another user may not be writable for us,
//    and a read-only file system refuses every writable open. A read-only
//    descriptor can be flocked just as well, so we fall back to it rather
//    than lock the key out forever - except where the owner of that file is
//    not to be trusted with it: in a folder with the sticky bit (/tmp), only
//    a file's owner (or the folder's, or root) may delete it, so a file of
//    another user there can be deleted under us at any moment, and the next
//    taker would create a fresh file beside our hold. In a sticky folder a
//    lock file owned by anybody but us, the folder's owner or root is
//    therefore refused once locked. (Without the sticky bit, whoever may
//    write the folder may delete any file in it anyway: trusting its files
//    costs nothing more.)
//
// 4. On network folders the identity check in 1 cannot be trusted: an NFS
//    client answers stat() - and even a fresh open() - from its lookup cache
//    for a file that another host has already deleted, and two holders then
//    coexist. There the file is never deleted; flock alone is then exclusive
//    (the server arbitrates it), and an empty file left behind blocks nobody.
//    The identity check still runs there: with nobody deleting, a mismatch
//    can only send the take round again. SMB/CIFS keeps its files too, and
//    there a second descriptor of the file on the holder's own machine can
//    drop the holder's lock: takes on SMB folders pass the host gate first
//    (smb/HostGate.h), which keeps this machine's other takers of the key
//    away from the file. What SMB does differently lives behind the
//    folder's access (FolderAccess.h); this file never branches on SMB.
//
// 5. The folder can move while keys are held: renamed and replaced by a new
//    one, or reached through a symbolic link that is re-pointed (the usual
//    "current -> release-N" switch). A give-up that deleted by path would
//    then delete somebody else's live lock file in the new folder. So the
//    store opens the folder once and acts on it through that descriptor
//    (openat, fstatat, unlinkat); a hold keeps the folder it was taken in;
//    a give-up deletes the name only while it still leads to the file held;
//    and a take, once it holds its file, checks that the folder's path still
//    leads to the folder it opened - if not, it gives that file up and takes
//    again in the folder the path leads to now. A relative folder was made
//    absolute when it was set, so a chdir cannot move the locker.
//
// 6. A waiter must not wake other waiters. Every close of a file is an
//    inotify event for whoever watches it, so a waiter that opened, failed
//    and closed on each try would wake the others, which would do the same.
//    A waiter therefore keeps its descriptor between tries and only retries
//    the flock; it reopens only when the name no longer leads to the file it
//    has open. A waiter blocks in flock: the kernel's own queue (on a
//    network folder the server's) wakes it when the file is unlocked, at no
//    cost while it waits - through a task that is killed when the wait must
//    end early (FlockWait.h). A give-up therefore unlocks the file before it
//    closes it: a duplicate of the descriptor that outlives the hold (a
//    child that inherited it) would otherwise keep the deleted file locked,
//    and the waiter blocked on it. (The blind spot left: a foreign holder
//    that deletes the file but keeps it locked leaves such a waiter blocked
//    on a nameless file until that holder lets go.) A waiter that wakes to find its file deleted unlocks that
//    descriptor at once but closes it - and the turnstile it deletes once
//    it holds the key - only when its locker's next take begins: the last
//    close of a deleted file frees it, kernel work that would otherwise
//    come between the wake-up and the take.
//
// 7. A reader (shared hold) gives up by taking its file exclusively, without
//    waiting: only the last reader gets it, and only that one deletes the
//    file - under an exclusive lock, as a writer does, so trap 1's check
//    covers whoever comes next. Any other reader just closes: the empty file
//    stays for the others and goes with the last holder's give-up. flock
//    drops the shared lock before it tries the exclusive one, so a writer
//    may slip in between; then the reader's try fails and it just closes,
//    which is right, since the writer now holds the key.
//
// 8. flock grants a shared lock whenever only shared locks are held, even
//    with an exclusive request queued: a stream of overlapping readers keeps
//    a writer out for as long as it lasts. So a writer that waits holds the
//    key's turnstile, a second file beside the lock file (<key>.lck.w - a
//    name no key's lock file can have, keys being [a-z0-9_]), exclusively
//    until it holds the key or stops waiting, and marks the lock file while
//    it does (see Mark); a reader that finds the mark, or tries again, looks
//    at the turnstile before it takes the key, and a turnstile that is held
//    means "held elsewhere": the reader is refused, or waits for the
//    turnstile (a blocking shared flock on it, or
//    inotify, where the writer's delete or close wakes every reader it held
//    back at once). On a local folder the writer keeps the turnstile, and
//    its mark, until it gives the key up - the readers could not have the
//    key before then anyway - so that its take after the wake-up changes
//    nothing in the folder; elsewhere it leaves the turnstile as it gets the
//    key. The last holder of a marked file, reader or writer, leaves it for
//    the waiting writer rather than delete it: the next reader would make a
//    fresh, unmarked one and pass the turnstile unseen, and the writer,
//    asleep on the old file, would wake on a nameless one and have to make
//    the new one itself. A writer whose wait ends in any way - deadline,
//    stop, crash - leaves it with its descriptor, so the readers go on at
//    once. Everything is flock, so NFS carries it across
//    hosts as it carries the lock file. The trap in it: the turnstile is
//    one more file at a name anybody can plant at, and a turnstile held for
//    ever would hold every reader back for ever. So it gets the lock file's
//    rules - never followed, a regular file with one name, checked after
//    its lock that the name still leads to it - and in a sticky folder one
//    of a user we do not trust is ignored (elsewhere that user could delete
//    our lock files anyway). A writer that cannot have it (a plant, another
//    user's file) waits as before, without a turn. It is deleted, still
//    locked, only where lock files are deleted and only by a writer of the
//    user who owns it; on network folders it stays, and readers there,
//    where lock files hold records and so are never empty, look at the
//    turnstile on every take: one fstatat, and an open and two flocks once
//    a writer has waited in the folder.
//    Which writer comes next among several is not ordered: each that waits
//    tries the turnstile at every wake, and a blocking one queues on it.
//    Foreign flock users (flock(1)) neither take nor honour it.

#include "BuiltinStores.h"
#include "FolderAdmin.h"
#include "MoxLockStore.h"
#include "Platform.h"
#include "HolderRecord.h"
#include "FolderAccess.h"
#include "KeyWatch.h"
#include "LossMonitor.h"
#include "Mounts.h"
#include "MoxFileSystems.h"
#include "MoxStoreSeams.h"
#include "SysCalls.h"
#include "FlockWait.h"
#include "TokenBlocks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace moxlocker_detail {

namespace {

// A take that keeps finding its file deleted under it is under heavy churn;
// past this many rounds we answer "held elsewhere" rather than spin.
constexpr int kMaxTakeRounds = 64;

constexpr int kOpenFlags = kMoxLockFileOpenFlags;

// While a test's step seam is set (MoxStoreSeams.h) every call goes through
// a table that tells the seam before and after it, then calls the table in
// force (which a test may have changed too); otherwise the table itself.
template <auto Entry, class TFunction>
struct TStepped;

template <auto Entry, class TResult, class... TArguments>
struct TStepped<Entry, TResult (*)(TArguments...)> {
    static TResult Call(TArguments... Arguments) {
        MoxStoreStep(false);
        const TResult Result = (gFolderSysCalls.*Entry)(Arguments...);
        const int Error = errno;
        MoxStoreStep(true);
        errno = Error;
        return Result;
    }
};

template <auto Entry>
constexpr auto Stepped = &TStepped<Entry, std::remove_reference_t<decltype(gFolderSysCalls.*Entry)>>::Call;

TFolderSysCalls& SteppedSysCalls() noexcept {
    using T = TFolderSysCalls;
    static TFolderSysCalls Table = {
        Stepped<&T::Open>,       Stepped<&T::OpenAt>,     Stepped<&T::Stat>,       Stepped<&T::Fstat>,
        Stepped<&T::FstatAt>,    Stepped<&T::Fstatfs>,    Stepped<&T::Flock>,      Stepped<&T::UnlinkAt>,
        Stepped<&T::ProbeHeld>,  Stepped<&T::Pread>,      Stepped<&T::Pwrite>,     Stepped<&T::Ftruncate>,
        Stepped<&T::TestLock>,   Stepped<&T::Fcntl>,      Stepped<&T::Futimens>,   Stepped<&T::Close>,
        Stepped<&T::Socket>,     Stepped<&T::Bind>,       Stepped<&T::SendTo>,     Stepped<&T::Recv>,
        Stepped<&T::StartFlockTask>, Stepped<&T::Lgetxattr>, Stepped<&T::ReadLinkAt>, nullptr};
    Table.GateNamespace = gFolderSysCalls.GateNamespace;
    return Table;
}

}  // namespace

TFolderSysCalls& FolderCalls() noexcept { return MoxStoreStepSeam() == nullptr ? gFolderSysCalls : SteppedSysCalls(); }

namespace {

TFolderSysCalls& Sys() noexcept { return FolderCalls(); }

// Opens a lock file only to look at it (who holds it): read-only, with a
// flag no take uses.
// An SMB client hands an open with a taker's very flags that taker's own
// handle, and closing it would drop the taker's lock (seen on the rig with
// O_DSYNC, which a read-only reader's place uses too). O_ASYNC stays in the
// open's flags and does nothing to a regular file unless asked for with
// fcntl; the readers' places use it only together with other flags
// (HostGate).
int OpenToLook(int FolderFd, const char* Name) { return Sys().OpenAt(FolderFd, Name, O_RDONLY | O_ASYNC | kOpenFlags, 0); }

void CloseQuietly(int Fd) noexcept {
    (void)Sys().Close(Fd);  // never retried (SysCalls.cpp)
}

bool SameFile(const struct stat& A, const struct stat& B) noexcept {
    return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

TMoxRefusal Refusal(TMoxRefusalReason Reason, int Error) {
    return TMoxRefusal{Reason, Error, {}};
}

// What an errno of an open or a lock means for the key.
// Whether another open file holds an fcntl lock (a POSIX record lock or an
// open file description's lock) on Fd's file: lockf, Boost.Interprocess's
// file_lock, Java's FileLock and Python's fcntl.lockf lock so, and flock
// does not see them. Such a user's file must not be deleted under it, or
// its next user would lock another file. False where it cannot be told.
// Up to the leaving readers' marks (below), which are the library's own:
// such users lock from the start of the file (most of them all of it).
bool FcntlLockedElsewhere(int Fd) noexcept {
    struct flock Range {};
    Range.l_type = F_WRLCK;
    Range.l_whence = SEEK_SET;
    Range.l_len = static_cast<off_t>(1) << 62;
    return ::fcntl(Fd, F_OFD_GETLK, &Range) == 0 && Range.l_type != F_UNLCK;
}

TMoxRefusal RefusalOf(int Error) {
    switch (Error) {
    case EACCES:
    case EPERM:
        return Refusal(TMoxRefusalReason::NoPermission, Error);
    case ENOSPC:
    case EDQUOT:
        return Refusal(TMoxRefusalReason::NoSpace, Error);
    case EROFS:
        return Refusal(TMoxRefusalReason::ReadOnlyFileSystem, Error);
    case EMFILE:
    case ENFILE:
        return Refusal(TMoxRefusalReason::TooManyOpenFiles, Error);
    case ELOOP:    // a symbolic link
    case EISDIR:   // a directory
    case ENXIO:    // a socket, or a device with no driver
    case ENODEV:
    case ETXTBSY:
        return Refusal(TMoxRefusalReason::PlantedObject, Error);
    case ENOLCK:  // no lock service (an NFS mount without it), or no memory for locks
    case EIO:
        return Refusal(TMoxRefusalReason::Unavailable, Error);
    default:
        return Refusal(TMoxRefusalReason::Other, Error);
    }
}

const TFolderAccess& AccessOf(const TFolderFileSystem& Kind) noexcept {
    return Kind.NeedsHostGate ? SmbFolderAccess() : PlainFolderAccess();
}

// The folder as the store opened it. Holds keep theirs alive, so that a hold
// taken before the folder moved gives up in the folder it was taken in.
struct TFolder {
    int Fd = -1;  // O_PATH: needs no read permission, only search
    struct stat Info {};
    bool KeepFiles = false;  // trap 4
    bool Watchable = false;  // local: inotify sees every change
    const TFolderAccess* Access = &PlainFolderAccess();  // how takes reach the lock files (trap 4)
    bool ServerQueue = false;  // network: a blocked flock waits in the server's queue (a blocking wait)
    bool RecordFromServer = false;  // NFSv2/v3: a holder record is read straight from the server
    // NFSv4: how often a blocked flock asks the server again (zero: never).
    std::chrono::steady_clock::duration AskAgain{};
    ~TFolder() {
        if (Fd >= 0) {
            CloseQuietly(Fd);
        }
    }
};

// A reader that may be the last puts a mark on its file before it tries to
// take it exclusively, and keeps it until it closes (trap 7): a reader that
// meets that exclusive lock then knows that no writer holds the key, only a
// reader on its way out, and looks again once it is gone instead of being
// refused. The mark is an open-file-description record lock on one byte far
// past any content, which flock holders never see: shared, so that it needs
// only a readable descriptor and two leaving readers do not refuse each other.
struct flock LeavingMark(short Type) noexcept {
    struct flock Mark {};
    Mark.l_type = Type;
    Mark.l_whence = SEEK_SET;
    Mark.l_start = static_cast<off_t>(1) << 62;
    Mark.l_len = 1;
    return Mark;
}

bool MarkReaderLeaving(int Fd) noexcept {
    struct flock Mark = LeavingMark(F_RDLCK);
    return Sys().Fcntl(Fd, F_OFD_SETLK, reinterpret_cast<long>(&Mark)) == 0;
}

// Whether a leaving reader's mark is on the file now; false when it cannot
// be told.
bool ReaderLeaving(int Fd) noexcept {
    struct flock Mark = LeavingMark(F_WRLCK);
    return Sys().Fcntl(Fd, F_OFD_GETLK, reinterpret_cast<long>(&Mark)) == 0 && Mark.l_type != F_UNLCK;
}

// Whether a turnstile found at the name may hold readers back: a regular
// file with one name, and in a sticky folder one of an owner we trust, as
// for lock files (trap 3) - there anybody else's could be held for ever.
bool TurnstileTrusted(const struct stat& Info, const TFolder& Folder) noexcept {
    if (!S_ISREG(Info.st_mode) || Info.st_nlink != 1) {
        return false;
    }
    if (Info.st_uid == ::geteuid() || Info.st_uid == 0) {
        return true;
    }
    struct stat Now;  // the folder's mode and owner as they are now
    if (Sys().Fstat(Folder.Fd, &Now) != 0) {
        Now = Folder.Info;
    }
    return (Now.st_mode & S_ISVTX) == 0 || Info.st_uid == Now.st_uid;
}

// Whether a writer waits for the key of the lock file Name: holds the
// turnstile beside it (trap 8). For the last holder of a file it found
// marked. Quick: only whether a turnstile is there - enough for a writer's
// give-up, which at worst leaves an empty file behind for the next give-up
// to delete; a reader's leaves the file only for a writer that holds the
// turnstile, since readers who find a marked file look at the turnstile.
bool WriterWaitsFor(const TFolder& Folder, const std::string& Name, bool Quick) noexcept {
    char Turn[512];
    if (Name.size() + 3 > sizeof Turn) {
        return false;
    }
    std::memcpy(Turn, Name.data(), Name.size());
    std::memcpy(Turn + Name.size(), ".w", 3);
    struct stat Named;
    if (Sys().FstatAt(Folder.Fd, Turn, &Named, AT_SYMLINK_NOFOLLOW) != 0 || !TurnstileTrusted(Named, Folder)) {
        return false;
    }
    if (Quick) {
        return true;
    }
    const int Fd = Sys().OpenAt(Folder.Fd, Turn, O_RDONLY | kOpenFlags, 0);
    if (Fd < 0) {
        return false;
    }
    struct stat Info;
    bool Held = false;
    if (Sys().Fstat(Fd, &Info) == 0 && SameFile(Info, Named)) {
        if (Sys().Flock(Fd, LOCK_SH | LOCK_NB) == 0) {
            (void)Sys().Flock(Fd, LOCK_UN);
        } else {
            Held = errno == EWOULDBLOCK;
        }
    }
    CloseQuietly(Fd);
    return Held;
}

// The turnstile beside a lock file (trap 8), as a taker has it open.
struct TTurnstile {
    std::shared_ptr<TFolder> Folder;  // where Fd was opened
    std::string Name;
    int Fd = -1;
    struct stat Info {};
    bool Deletable = false;  // ours to delete once we leave it
};

// Gives a held turnstile back, and says whether it was deleted. A writer
// deletes it only where lock files are deleted, only one of its own user,
// and only while it still holds it and the name leads to it (trap 1). The
// descriptor stays open: its close is the caller's.
bool GiveTurnstileBack(const TTurnstile& Turn) noexcept {
    bool Deleted = false;
    if (Turn.Deletable && !Turn.Folder->KeepFiles) {
        struct stat Named;
        if (Sys().FstatAt(Turn.Folder->Fd, Turn.Name.c_str(), &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(Named, Turn.Info)) {
            Deleted = Sys().UnlinkAt(Turn.Folder->Fd, Turn.Name.c_str(), 0) == 0;
        }
    }
    (void)Sys().Flock(Turn.Fd, LOCK_UN);
    return Deleted;
}

class TFolderStore;

const std::shared_ptr<TFolder> kNoFolder;

// A key held: the open, locked file and the folder it lies in.
class THeldFile final : public TMoxStoreHold {
public:
    explicit THeldFile(TFolderStore&) noexcept {}
    ~THeldFile() override { GiveUp(); }

    TMoxNativeHandle NativeHandle() const noexcept override { return FFd; }
    std::uint64_t FencingToken() const noexcept override { return FToken; }
    bool IsLost() const noexcept override { return FProbe && FProbe->Lost; }

    // Everything that may allocate, before anything is locked: a lock once
    // had is then never lost to a failed allocation.
    void Prepare(const std::string& Name, TMoxLockMode Mode) {
        FName = Name;
        FMode = Mode;
    }

    // Turn: the turnstile of a writer that waited, kept until the give-up
    // (see GiveUp).
    void Hold(std::shared_ptr<TFolder> Folder, int Fd, const struct stat& Info,
              std::unique_ptr<TAccessPass> Pass, TTurnstile&& Turn = {}) noexcept {
        FFolder = std::move(Folder);
        FFd = Fd;
        FDev = Info.st_dev;
        FIno = Info.st_ino;
        FPass = std::move(Pass);
        FTurn = std::move(Turn);
    }

    // Whether this hold writes a holder record: where lock files are kept
    // (network folders), an exclusive holder with a writable descriptor.
    bool WritesRecord() const noexcept {
        return FFolder->KeepFiles && FMode == TMoxLockMode::Exclusive &&
               (Sys().Fcntl(FFd, F_GETFL, 0) & O_ACCMODE) == O_RDWR;
    }

    // Writes the holder record, with the fencing token of the file before
    // it plus one, in one write that reaches the server before the take
    // returns (an NFS client sends the data of a file that stays open only
    // when asked). Previous: what the file held, read after its lock (a
    // negative Length: it could not be read); read here when not given. The
    // record covers the whole file (padded, never truncated), so a crash at
    // any call leaves either the old record or the new one. It reserves a
    // block of tokens for this process (TokenBlocks.h): a take that finds
    // that record still in the file writes nothing and hands out the
    // block's next token. Refuses, giving the file back, when the file shows
    // no token that can be trusted (a smaller one than the last could
    // follow) or the last one is the largest there is (0 means "no token").
    TMoxRefusal WriteRecord(const char* Previous = nullptr, ssize_t Length = 0) {
        if (!WritesRecord()) {
            return {};
        }
        char Read[kMaxHolderRecord + 1];
        if (Previous == nullptr) {
            Previous = Read;
            Length = Sys().Pread(FFd, Read, sizeof Read, 0, false);
        }
        if (Length < 0) {
            return {};  // the last token is unknown: this hold has none
        }
        const std::string_view Found(Previous, static_cast<std::size_t>(Length));
        if (const std::uint64_t Next = FFolder->Access->UsesTokenBlocks() ? MoxNextBlockToken(FDev, FIno, Found) : 0;
            Next != 0) {
            FToken = Next;  // nothing written: a folder with blocks has no record to free
            return {};
        }
        const TLastToken Last = LastTokenIn(Found);
        if (!Last.Readable || Last.Token == UINT64_MAX) {
            TMoxRefusal Refused{TMoxRefusalReason::Other, Last.Readable ? EOVERFLOW : EBADMSG, {}};
            Refused.Detail = Last.Readable
                ? FName + " holds the largest fencing token there is: no larger one can be issued"
                : FName + " holds no holder record whose fencing token can be read, so the next "
                          "token could be smaller than the last; once nobody holds the key, "
                          "delete the file to start its tokens again at 1";
            GiveUp();
            return Refused;
        }
        TMoxHolder Me = ThisProcess();
        Me.Since = static_cast<std::int64_t>(std::time(nullptr));
        Me.FencingToken = Last.Token + 1;
        const std::uint64_t Through =
            FFolder->Access->UsesTokenBlocks()
                ? Me.FencingToken + std::min(kMoxTokenBlock - 1, UINT64_MAX - Me.FencingToken)
                : Me.FencingToken;
        // A file longer than any record (not ours) is cut to the record once
        // the record is written: a crash between the two leaves the record
        // first, whose token counts.
        const bool TooLong = static_cast<std::size_t>(Length) > kMaxHolderRecord;
        const std::string Text =
            PaddedRecord(FormatHolderRecord(Me, Through), TooLong ? 0 : static_cast<std::size_t>(Length));
        if (Sys().Pwrite(FFd, Text.data(), Text.size(), 0, true) != static_cast<ssize_t>(Text.size())) {
            return {};
        }
        if (TooLong) {
            (void)Sys().Ftruncate(FFd, static_cast<off_t>(Text.size()));
        }
        if (FFolder->Access->UsesTokenBlocks()) {
            MoxKeepTokenBlock(FDev, FIno, Text, Me.FencingToken, Through);
        }
        FRecordSize = Text.size();
        FToken = Me.FencingToken;
        FWroteRecord = true;
        return {};
    }

    // Where lock files are kept, every hold is watched for loss.
    void Announce(const std::string& Key,
                  const std::shared_ptr<std::function<void(const std::string&)>>& LostHandler) {
        if (!FFolder->KeepFiles) {
            return;
        }
        FProbe = std::make_shared<TLossProbe>();
        FProbe->Fd = FFd;
        FProbe->Key = Key;
        FProbe->Handler = LostHandler;
        WatchForLoss(FProbe);
    }

    // Gives the file up: deletes its name where that is safe and the name
    // still leads to it (trap 5), while still holding it (trap 1); a reader
    // only when it is the last one (trap 7). Then closes, and is ready to
    // hold again.
    void GiveUp() noexcept {
        if (FFd < 0) {
            return;
        }
        if (FProbe) {
            StopWatchingForLoss(FProbe);
        }
        if (FWroteRecord && FFolder->Access->GiveUpMarksRecordFree() && !IsLost()) {
            // Over the whole held record, with the same token; the unlock
            // below sends it to the server before it unlocks. Elsewhere the
            // held record stays, and a reader asks the server whether the
            // file is locked (Holder): this write would be one more round
            // trip to the server with every give-up. Not synchronous: should
            // it be lost, the held record with the same token stays.
            const std::string Text = PaddedRecord(FormatFreeRecord(FToken), FRecordSize);
            (void)Sys().Pwrite(FFd, Text.data(), Text.size(), 0, false);
        }
        bool Touch = false;
        if (!FFolder->KeepFiles &&
            (FMode == TMoxLockMode::Exclusive ||
             (MarkReaderLeaving(FFd) && Sys().Flock(FFd, LOCK_EX | LOCK_NB) == 0))) {
            struct stat Named;
            if (Sys().FstatAt(FFolder->Fd, FName.c_str(), &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
                Named.st_dev == FDev && Named.st_ino == FIno) {
                // The last holder of a file that a waiting writer marked
                // leaves it for that writer (trap 8); a writer asleep on it
                // that woke to a deleted file took twice as long to hold the
                // key. Touching its times, once it is unlocked, wakes the
                // writer's inotify watch as a delete would (a writer that
                // looks after the touch finds it free). Should the writer
                // stop waiting before it takes the file, the file stays until
                // the next holder's give-up deletes it: a leftover, never a
                // lock. A holder that still has the turnstile made the mark
                // itself: no other writer can have marked the file since.
                const bool Writer = FMode == TMoxLockMode::Exclusive;
                Touch = (Writer ? Named.st_size == 1 : Named.st_size != 0) && FTurn.Fd < 0 &&
                        WriterWaitsFor(*FFolder, FName, Writer);
                if (!Touch && !FcntlLockedElsewhere(FFd)) {
                    (void)Sys().UnlinkAt(FFolder->Fd, FName.c_str(), 0);
                }
            }
        }
        // The hold ends here, not when the last duplicate of the descriptor
        // is closed: a child that inherited it (a command's background job)
        // would otherwise keep the lock, and a waiter blocked on this file -
        // deleted now - would sleep until that child ends.
        (void)Sys().Flock(FFd, LOCK_UN);
        if (Touch) {
            (void)Sys().Futimens(FFd, nullptr);
        }
        CloseQuietly(FFd);
        FFd = -1;
        if (FTurn.Fd >= 0) {
            // Only now, with the key free: the readers held back by the
            // turnstile find it free as they come.
            (void)GiveTurnstileBack(FTurn);
            CloseQuietly(std::exchange(FTurn.Fd, -1));
            FTurn.Folder.reset();
        }
        FPass.reset();  // only once the file is closed
        FFolder.reset();
        FProbe.reset();
        FToken = 0;
        FRecordSize = 0;
        FWroteRecord = false;
    }

private:
    std::string FName;
    TMoxLockMode FMode = TMoxLockMode::Exclusive;
    std::shared_ptr<TFolder> FFolder;
    int FFd = -1;
    // The file held, by identity only: a whole struct stat, zeroed when a
    // hold was made and then copied into it, stood out in profiles of a
    // reader's join and leave.
    dev_t FDev = 0;
    ino_t FIno = 0;
    std::uint64_t FToken = 0;
    std::size_t FRecordSize = 0;  // the file's length once the record was written
    bool FWroteRecord = false;
    std::shared_ptr<TLossProbe> FProbe;
    std::unique_ptr<TAccessPass> FPass;
    TTurnstile FTurn;
};

// One key's take, tried once or again and again, keeping its descriptor
// between tries (trap 6).
class TFolderAttempt final : public TMoxTakeAttempt {
public:
    explicit TFolderAttempt(TFolderStore& Store) noexcept : FStore(Store) {}
    ~TFolderAttempt() override {
        End();
        CloseSetAside();
    }

    // Makes the attempt ready for a take of Key in Mode.
    void Begin(std::string_view Key, TMoxLockMode Mode);
    // The take is over, whatever its outcome: nothing of it stays.
    void End() noexcept {
        Finish();
        LeaveTurnstile();  // a writer that stops waiting lets the readers in
        FHold.reset();
    }

    TMoxRefusal Try(std::unique_ptr<TMoxStoreHold>& Hold) override;
    void Wait(std::chrono::steady_clock::time_point Until) override;
    void Interrupt() noexcept override;
    bool CanWaitForChange() const noexcept;
    void WaitForChange(std::chrono::steady_clock::time_point Until);
    bool WaitQueued(std::chrono::steady_clock::time_point Until);

    // Lets go of whatever the tries kept: when the take is over, and when a
    // try must start again from the open.
    void Finish() noexcept {
        DropWatch();
        Unmark();
        if (FFd >= 0) {
            CloseQuietly(FFd);
            FFd = -1;
        }
        FPass.reset();
        FFolder.reset();
    }

private:
    // Keeps Fd - a file deleted while we waited on it, or a turnstile we
    // just deleted - open, unlocked, until the next take begins, instead of
    // closing it now: the last close of a deleted file frees it (and its
    // watch), kernel work that would otherwise come between a waiter's
    // wake-up and its take. At most two per locker: an older one is closed.
    void SetAside(int Fd) noexcept {
        int& Slot = FSetAside[FSetAside[0] < 0 ? 0 : 1];
        if (Slot >= 0) {
            CloseQuietly(Slot);
        }
        Slot = Fd;
    }
    void CloseSetAside() noexcept {
        for (int& Slot : FSetAside) {
            if (Slot >= 0) {
                CloseQuietly(std::exchange(Slot, -1));
            }
        }
    }
    void DropWatch() noexcept {
        // Only this thread sets FWatch (Interrupt only reads it), so it may
        // look without the mutex: a take that never waited - every refusal -
        // pays no lock for the watch it never had.
        if (!FWatch) {
            return;
        }
        std::unique_ptr<TKeyWatch> Watch;
        std::lock_guard<std::mutex> Guard(FWatchMutex);
        Watch = std::move(FWatch);
        FWatchOnTurn = false;
    }
    bool StillNamed() const;
    // True when FFd's file is known to have no name left: the usual news
    // after a wake-up, told by the descriptor without a look-up of the name
    // (which after a delete finds nothing only after a longer walk).
    bool Unlinked() const {
        struct stat Now;
        return FFolder->Watchable && Sys().Fstat(FFd, &Now) == 0 && Now.st_nlink == 0;
    }
    bool SawLastReaderLeave() const;
    // The writer's turnstile (trap 8).
    bool TurnstileStillNamed() const;
    const std::string& TurnName();
    bool WriterWaits();
    bool TakeTurnstile(bool Block);
    // Lazily: a turnstile we deleted, on a local folder, is unlocked but
    // set aside rather than closed (see SetAside).
    void LeaveTurnstile(bool Lazily = false) noexcept;
    void ClearLeftTurnstile();
    void Mark() noexcept;
    void Unmark() noexcept;
    int LockOperation() const noexcept { return FMode == TMoxLockMode::Shared ? LOCK_SH : LOCK_EX; }
    TMoxRefusal Open();

    TFolderStore& FStore;
    std::string FKey;
    std::string FName;
    TMoxLockMode FMode = TMoxLockMode::Exclusive;
    // The hold a success hands out, made once the file is locked and ours.
    std::unique_ptr<THeldFile> FHold;
    std::shared_ptr<TFolder> FFolder;  // where FFd was opened
    int FFd = -1;
    struct stat FInfo {};
    // Interrupt comes from another thread: it may meet a watch that a try is
    // replacing, so the watch changes hands under this mutex, and a stop
    // that comes between two sleeps is remembered for the next one.
    std::mutex FWatchMutex;
    std::unique_ptr<TKeyWatch> FWatch;
    std::atomic<bool> FInterrupted{false};
    TFlockWait FBlock;  // every wait that blocks in flock
    std::unique_ptr<TAccessPass> FPass;  // let go only once FFd is closed
    // The turnstile (trap 8): a writer's, once it waits, until it gives up
    // the key it then holds (the hold takes it over) or stops waiting; a
    // reader's while a writer holds it back.
    TTurnstile FTurn;
    bool FTurnHeld = false;     // the writer holds it
    bool FHeldBack = false;     // the last try met a waiting writer
    bool FWatchOnTurn = false;  // FWatch watches the turnstile, not the lock file
    bool FWritable = false;     // FFd was opened for writing
    bool FMayNotWrite = false;  // a writable open of the file was refused (TFolderAccess::Open)
    bool FMarked = false;       // we grew FFd's empty file to one byte
    // The holder record as read after the lock, for the hold to write its
    // own over it; FRecordLength -2: not read, -1: the read failed.
    char FRecord[kMaxHolderRecord + 1];
    ssize_t FRecordLength = -2;
    bool FGranted = false;      // a blocking wait left FFd locked for the next try
    int FTries = 0;
    int FSetAside[2] = {-1, -1};  // see SetAside
};

class TFolderStore final : public TMoxLockStore {
public:
    explicit TFolderStore(const std::string& Location) : FLocation(Location) {
        const std::size_t Slash = Location.rfind('/');
        FFolderPath = Slash == std::string::npos ? "." : Location.substr(0, Slash + 1);
        FPrefix = Slash == std::string::npos ? Location : Location.substr(Slash + 1);
    }
    TFolderStore(const TFolderStore&) = delete;
    TFolderStore& operator=(const TFolderStore&) = delete;

    TMoxStoreCapabilities Capabilities() const noexcept override;

    TMoxTakeAttempt& BeginTake(std::string_view Key, TMoxLockMode Mode) override {
        FAttempt.Begin(Key, Mode);
        return FAttempt;
    }
    void EndTake() noexcept override { FAttempt.End(); }

    const std::string& Prefix() const noexcept { return FPrefix; }

    void SetLostHandler(std::function<void(const std::string& Key)> Handler) override {
        FLostHandler = std::make_shared<std::function<void(const std::string&)>>(std::move(Handler));
    }
    const std::shared_ptr<std::function<void(const std::string&)>>& LostHandler() const noexcept {
        return FLostHandler;
    }

    std::optional<TMoxHolder> Holder(std::string_view Key) override;
    std::vector<TMoxKeyState> ListKeys() override { return ListFolderKeys(FLocation); }
    std::optional<TMoxKeyState> KeyState(std::string_view Key) override {
        std::vector<TMoxKeyState> Found = ListFolderKeys(FLocation, Key);
        return Found.empty() ? std::nullopt : std::optional<TMoxKeyState>(std::move(Found.front()));
    }
    TMoxLocationReport Describe() override { return DescribeFolder(FLocation); }

    // The folder the path leads to now, opened; nothing when it cannot be
    // opened (Error says why).
    const std::shared_ptr<TFolder>& Current(int& Error) {
        if (!FPrefix.empty()) {
            // A bare prefix ("/srv/lockdir" makes "/srv/lockdirkey.lck"): the
            // prefix itself must still name a folder, as when it was set.
            struct stat Prefix;
            if (Sys().Stat(FLocation.c_str(), &Prefix) != 0 || !S_ISDIR(Prefix.st_mode)) {
                Error = ENOENT;
                return kNoFolder;
            }
        }
        if (!FCurrent) {
            FCurrent = OpenFolder(Error);
        }
        return FCurrent;
    }

    // True when the path still leads to Folder (trap 5); Now receives what
    // the path leads to.
    bool StillLeadsTo(const TFolder& Folder, struct stat& Now) {
        return Sys().Stat(FFolderPath.c_str(), &Now) == 0 && SameFile(Now, Folder.Info);
    }

    void Forget(const std::shared_ptr<TFolder>& Folder) noexcept {
        if (FCurrent == Folder) {
            FCurrent.reset();
        }
    }

private:
    std::shared_ptr<TFolder> OpenFolder(int& Error) {
        auto Folder = std::make_shared<TFolder>();
        Folder->Fd = Sys().Open(FFolderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (Folder->Fd < 0) {
            Error = errno;
            return nullptr;
        }
        struct statfs Fs;
        if (Sys().Fstat(Folder->Fd, &Folder->Info) != 0 || Sys().Fstatfs(Folder->Fd, &Fs) != 0) {
            Error = errno;
            return nullptr;
        }
        const TFolderFileSystem Kind = ClassifyFolder(&Fs, FFolderPath, false);
        Folder->KeepFiles = Kind.Shared;
        Folder->Watchable = !Folder->KeepFiles;
        Folder->Access = &AccessOf(Kind);
        Folder->ServerQueue = Folder->KeepFiles && Folder->Access->KeepsFileBetweenTries();
        constexpr long kNfsMagic = 0x6969;
        if (static_cast<long>(Fs.f_type) == kNfsMagic) {
            const std::optional<TMoxMount> Mount = MoxMountOf(FFolderPath);
            const auto Has = [&](std::string_view Option) {
                return Mount && std::find(Mount->Options.begin(), Mount->Options.end(), Option) != Mount->Options.end();
            };
            // An NFSv4.0 client learns that a blocked lock became free only
            // by asking again, every 30 s at the end of its back-off: the
            // locker's own polling wakes sooner. v4.1 servers tell the
            // waiting client (and NLM, under v3, grants the lock itself), so
            // a blocked flock wakes at once. Where it cannot be told: poll.
            if (!Mount || Has("vers=4.0") || Has("vers=4")) {
                Folder->ServerQueue = false;
            }
            // Under NFSv2/v3 the lock voids the client's cache of the file,
            // so a record is read from the server anyway; read straight from
            // it (O_DIRECT) the read needs no GETATTR first, and its reply's
            // attributes answer the identity check's stat after it - one
            // round trip fewer. An NFSv4 client mostly holds a delegation
            // and reads the record from its cache: not there.
            Folder->RecordFromServer = Mount && Mount->FsType == "nfs";
            // A v4.1+ server forgets a waiting request one lease after it
            // was made (knfsd), and the client asks again only every 30 s:
            // under a shorter lease a release came unheard for up to 30 s.
            // Asked again every third of the lease, it is never forgotten
            // (knfsd's shortest lease is 10 s: 5 s where the lease cannot be
            // read). The cost: one LOCK per round, nothing under a lease
            // long enough for the client's own 30 s.
            if (Folder->ServerQueue && Mount && Mount->FsType == "nfs4") {
                const std::optional<long> Lease = MoxNfsLeaseSecondsOf(Mount->MountPoint);
                const long Every = Lease ? std::max(*Lease * 1000 / 3, 1000L) : 5000L;
                if (!Lease || *Lease <= 30) {
                    Folder->AskAgain = std::chrono::milliseconds(Every);
                }
            }
        }
        return Folder;
    }

    std::string FLocation;
    std::string FFolderPath;  // ends with '/' (or is ".")
    std::string FPrefix;      // put before every key's file name
    std::shared_ptr<TFolder> FCurrent;
    std::shared_ptr<std::function<void(const std::string&)>> FLostHandler;
    // The one take in progress, readied again for every take (BeginTake).
    // Last: it refers to the store, and ends before the rest of it.
    TFolderAttempt FAttempt{*this};
};

// A local disk's locks are one kernel's; a folder that other machines may
// reach keeps its lock files, records and tokens, and may lose a hold to its
// server. SMB's waiters cannot sleep in the server's queue (the host gate
// keeps no descriptor between tries): they look again after naps. A folder
// that cannot be looked at now is described as a network folder, the
// stronger claim that every hold it hands out then has to keep.
TMoxStoreCapabilities TFolderStore::Capabilities() const noexcept {
    TMoxStoreCapabilities Offers;
    Offers.WritersTurn = true;
    Offers.NativeHandle = true;
    Offers.WakesOnRelease = true;
    bool Shared = true;
    bool KeepsFile = true;
    const int Fd = Sys().Open(FFolderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (Fd >= 0) {
        struct statfs Fs;
        if (Sys().Fstatfs(Fd, &Fs) == 0) {
            try {
                const TFolderFileSystem Kind = ClassifyFolder(&Fs, FFolderPath, false);
                Shared = Kind.Shared;
                KeepsFile = AccessOf(Kind).KeepsFileBetweenTries();
            } catch (...) {
            }
        }
        CloseQuietly(Fd);
    }
    Offers.Scope = Shared ? TMoxExclusionScope::Hosts : TMoxExclusionScope::Host;
    Offers.FencingTokens = Shared;
    Offers.HoldsCanBeLost = Shared;
    Offers.WakesOnRelease = KeepsFile;
    return Offers;
}

// The processes of this host that hold the file (Dev, Ino) with flock, from
// the kernel's lock table, exclusive holders first.
std::vector<long long> LocalFlockHolders(dev_t Dev, ino_t Ino) {
    std::vector<long long> Writers, Readers;
    for (const TMoxFlockEntry& Entry : ReadFlockTable()) {
        if (Entry.Major == major(Dev) && Entry.Minor == minor(Dev) && Entry.Inode == Ino) {
            (Entry.Exclusive ? Writers : Readers).push_back(Entry.Pid);
        }
    }
    Writers.insert(Writers.end(), Readers.begin(), Readers.end());
    return Writers;
}

std::optional<TMoxHolder> TFolderStore::Holder(std::string_view Key) {
    int Error = 0;
    const std::shared_ptr<TFolder> Folder = Current(Error);
    if (!Folder) {
        return std::nullopt;
    }
    const std::string Name = FPrefix + MoxLockFileName(Key);
    struct stat Named;
    if (Sys().FstatAt(Folder->Fd, Name.c_str(), &Named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(Named.st_mode)) {
        return std::nullopt;
    }
    // A holder of this host, alive now.
    const std::vector<long long> Here = LocalFlockHolders(Named.st_dev, Named.st_ino);
    std::optional<TMoxHolder> Local;
    for (const long long Pid : Here) {
        // No Since: the file's times tell nothing of when it took the key.
        if ((Local = LocalProcess(Pid))) {
            break;
        }
    }
    if (!Folder->KeepFiles) {
        return Local;
    }
    // On a network folder the record of the last exclusive holder says more
    // (its token, the time of its take) - if that holder still holds the
    // key.
    const int Fd = OpenToLook(Folder->Fd, Name.c_str());
    if (Fd < 0) {
        return Local;
    }
    char Text[kMaxHolderRecord];
    const ssize_t Length = ::pread(Fd, Text, sizeof Text, 0);
    std::optional<THolderRecord> Record;
    if (Length > 0) {
        Record = ParseHolderRecord(std::string_view(Text, static_cast<std::size_t>(Length)));
    }
    bool Live = false;
    if (Record && Record->Held) {
        if (Record->Holder.Host == ThisHost() && Record->Holder.BootId == ThisBootId()) {
            // Ours to check: the same process (pid and start time) still
            // holds the file? A record stays after its give-up.
            const std::optional<std::uint64_t> Start = ProcessStartTime(Record->Holder.Pid);
            Live = Start && *Start == Record->Holder.ProcessStart &&
                   std::find(Here.begin(), Here.end(), Record->Holder.Pid) != Here.end();
            Record->Holder.Verified = Live;
            if (Live && Record->Holder.Pid == ::getpid()) {
                // This process's own hold: it may have taken the key again
                // since it wrote the record, with a later token of its block.
                const std::uint64_t Last = MoxLastBlockToken(
                    Named.st_dev, Named.st_ino, std::string_view(Text, static_cast<std::size_t>(Length)));
                Record->Holder.FencingToken = std::max(Record->Holder.FencingToken, Last);
            }
        } else if (!Local) {
            // Another host's: it cannot be checked from here, but whether
            // anybody holds the file exclusively the server can tell.
            Live = Folder->Access->HeldExclusively(Fd);
        }
    }
    CloseQuietly(Fd);
    if (!Live) {
        return Local;  // a record its holder gave up, or left when it died
    }
    return Record->Holder;
}

void TFolderAttempt::Begin(std::string_view Key, TMoxLockMode Mode) {
    // The store readies its one attempt for every take: nothing of the last
    // take may carry over (another key's file names, a stop it was given,
    // the files it set aside, its count of tries - a take that only looks
    // would otherwise pass for a waiting writer and hold readers back with
    // a turnstile).
    CloseSetAside();
    // The same key as the last take (a busy key tried again and again) keeps
    // its names: they follow from the key and the store's prefix alone.
    if (Key != FKey || FName.empty()) {
        FKey = Key;
        FName = FStore.Prefix();
        FName += MoxLockFileName(Key);
        FTurn.Name.clear();
    }
    FTries = 0;
    FMayNotWrite = false;
    FGranted = false;
    FHeldBack = false;
    FMode = Mode;
    FInterrupted = false;
    FBlock.Rearm();
}

bool TFolderAttempt::StillNamed() const {
    struct stat Named;
    return Sys().FstatAt(FFolder->Fd, FName.c_str(), &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameFile(FInfo, Named);
}

// After a shared try met an exclusive lock: true when that lock may have
// been the last reader's on its way out (trap 7) - its mark is there, or the
// file was deleted meanwhile - so that the try must look again rather than
// refuse. A leaving reader holds its mark for a few system calls; a mark that
// stays longer (a reader stopped there) ends the wait, and then only a file
// that is still named refuses.
bool TFolderAttempt::SawLastReaderLeave() const {
    const auto GiveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    bool Marked = false;
    for (int Look = 0; ReaderLeaving(FFd); ++Look) {
        Marked = true;
        if (std::chrono::steady_clock::now() >= GiveUpAt) {
            break;
        }
        if (Look < 16) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    return Marked || !StillNamed();
}

// Named only once a turn is looked at: a take with no writer about makes
// no string for it.
const std::string& TFolderAttempt::TurnName() {
    if (FTurn.Name.empty()) {
        FTurn.Name = FName + ".w";
    }
    return FTurn.Name;
}

bool TFolderAttempt::TurnstileStillNamed() const {
    struct stat Named;
    return Sys().FstatAt(FTurn.Folder->Fd, FTurn.Name.c_str(), &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameFile(FTurn.Info, Named);
}

// A reader's look: true when a writer waits (holds the turnstile); made when
// the lock file is marked, on network folders, and on every try after the
// first. The turnstile it finds held is kept open, to be waited on and
// looked at again without a new open.
bool TFolderAttempt::WriterWaits() {
    if (FTurn.Fd >= 0 && (FTurn.Folder != FFolder || !TurnstileStillNamed())) {
        LeaveTurnstile();
    }
    if (FTurn.Fd < 0) {
        struct stat Named;
        if (Sys().FstatAt(FFolder->Fd, TurnName().c_str(), &Named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !TurnstileTrusted(Named, *FFolder)) {
            return false;  // none, or nothing a writer could wait with
        }
        const int Fd = Sys().OpenAt(FFolder->Fd, TurnName().c_str(), O_RDONLY | kOpenFlags, 0);
        if (Fd < 0) {
            return false;  // deleted meanwhile, or not ours to read: no writer we can see
        }
        struct stat Info;
        if (Sys().Fstat(Fd, &Info) != 0 || !SameFile(Info, Named) || !TurnstileTrusted(Info, *FFolder)) {
            CloseQuietly(Fd);
            return false;
        }
        FTurn.Fd = Fd;
        FTurn.Info = Info;
        FTurn.Folder = FFolder;
        FTurn.Deletable = false;
    }
    if (Sys().Flock(FTurn.Fd, LOCK_SH | LOCK_NB) == 0) {
        // Left over by a writer that is gone, or between two writers.
        (void)Sys().Flock(FTurn.Fd, LOCK_UN);
        LeaveTurnstile();
        return false;
    }
    if (errno == EWOULDBLOCK || errno == EACCES) {
        return true;
    }
    LeaveTurnstile();
    return false;
}

// A writer that waits takes the turnstile; Block: behind the writer that
// has it, if any. False when it cannot (another writer has it, or the file
// is not fit to be one): the writer then waits without holding readers back.
bool TFolderAttempt::TakeTurnstile(bool Block) {
    int Error = 0;
    const std::shared_ptr<TFolder> Folder = FFolder ? FFolder : FStore.Current(Error);
    if (!Folder) {
        return false;
    }
    if (FTurn.Fd >= 0 && FTurn.Folder != Folder) {
        LeaveTurnstile();  // the folder moved (trap 5): the turn is taken anew in the new one
    }
    if (FTurnHeld) {
        return true;
    }
    // Write-only where readers open lock files so (SMB, smb/HostGate.h): two
    // waiting writers of one machine would otherwise share one handle of the
    // turnstile, and the close of one would drop the other's lock on it.
    const int Access = Folder->Access->OpensTurnstileWriteOnly() ? O_WRONLY : O_RDWR;
    for (int Round = 0; Round < kMaxTakeRounds; ++Round) {
        if (FTurn.Fd < 0) {
            bool Created = true;
            int Fd = Sys().OpenAt(Folder->Fd, TurnName().c_str(), Access | O_CREAT | O_EXCL | kOpenFlags, 0666);
            if (Fd < 0 && errno == EEXIST) {
                Created = false;
                Fd = Sys().OpenAt(Folder->Fd, TurnName().c_str(), Access | kOpenFlags, 0);
                if (Fd < 0 && errno == ENOENT) {
                    continue;  // deleted between the two opens
                }
            }
            if (Fd < 0) {
                return false;
            }
            struct stat Info;
            if (Sys().Fstat(Fd, &Info) != 0 || !TurnstileTrusted(Info, *Folder)) {
                CloseQuietly(Fd);
                return false;
            }
            FTurn.Fd = Fd;
            FTurn.Info = Info;
            FTurn.Folder = Folder;
            FTurn.Deletable = Created || Info.st_uid == ::geteuid();
        }
        if (Sys().Flock(FTurn.Fd, LOCK_EX | (Block ? 0 : LOCK_NB)) != 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EWOULDBLOCK && errno != EACCES) {
                LeaveTurnstile();
            }
            return false;  // kept open while another writer has it
        }
        struct stat Named;
        if (Sys().FstatAt(Folder->Fd, TurnName().c_str(), &Named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !SameFile(Named, FTurn.Info)) {
            LeaveTurnstile();  // its writer deleted it as we took it
            continue;
        }
        if (!TurnstileTrusted(Named, *Folder)) {
            LeaveTurnstile();
            return false;
        }
        FTurnHeld = true;
        return true;
    }
    return false;
}

// Gives the turnstile back (a writer), or closes it (a reader).
void TFolderAttempt::LeaveTurnstile(bool Lazily) noexcept {
    if (FTurn.Fd < 0) {
        return;
    }
    if (FWatchOnTurn) {
        DropWatch();
    }
    const bool Deleted = FTurnHeld && GiveTurnstileBack(FTurn);
    // The delete woke the readers that watch it; a turnstile that stays
    // wakes them by its close, which must then come now.
    if (Lazily && Deleted && FTurn.Folder->Watchable) {
        SetAside(FTurn.Fd);
    } else {
        CloseQuietly(FTurn.Fd);
    }
    FTurn.Fd = -1;
    FTurnHeld = false;
    FTurn.Deletable = false;
    FTurn.Folder.reset();
}

// A writer that takes a marked file without having waited for it: the
// writer who marked it may have died holding the key it had waited for,
// with the turnstile (trap 8), which would then make every give-up leave
// the file for a writer that never comes. A turnstile of our user that
// nobody holds goes now; a held one is a waiting writer's.
void TFolderAttempt::ClearLeftTurnstile() {
    struct stat Named;
    if (Sys().FstatAt(FFolder->Fd, TurnName().c_str(), &Named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !TurnstileTrusted(Named, *FFolder) || Named.st_uid != ::geteuid()) {
        return;
    }
    TTurnstile Left{FFolder, TurnName(), -1, {}, true};
    Left.Fd = Sys().OpenAt(FFolder->Fd, Left.Name.c_str(), O_RDWR | kOpenFlags, 0);
    if (Left.Fd < 0) {
        return;
    }
    if (Sys().Fstat(Left.Fd, &Left.Info) == 0 && SameFile(Left.Info, Named) &&
        Sys().Flock(Left.Fd, LOCK_EX | LOCK_NB) == 0) {
        (void)GiveTurnstileBack(Left);
    }
    CloseQuietly(Left.Fd);
}

// While it holds the turnstile, a writer marks the lock file it waits for
// by growing it from empty to one byte, where lock files are ours to delete
// anyway (trap 4 keeps records in them elsewhere); a reader looks at the
// turnstile only when the file it opened is not empty, or when it tries
// again - so a reader with no writer about pays no system call for the turn
// (tmpfs caches no failed lookup, so even one fstatat of a missing name
// would cost a fifth of a take there). A mark is only a hint: one that is
// missed costs a writer a reader's hold, one left by a writer that died
// costs readers a look at a free turnstile until the file is deleted.
// What it buys, with the file left for the marked writer (GiveUp), measured
// against a build whose Mark does nothing, the two run in turn twice
// (2027-01-04, build/release/bench/moxlocker_bench
// --benchmark_filter='Wake_Paired|TakeGiveUp_Paired|WriterAmongReaders'):
// - the waiting writer wakes on the file it sleeps on instead of a deleted
//   one that it must replace: a wake-up 1.54-1.66x (disk) and 1.84-1.95x
//   (tmpfs) the kernel's own with it, 2.54-2.73x and 2.40-2.56x without;
// - readers need not look for a turnstile on every take: without the mark,
//   a stream of readers kept the writer out for the whole 2 s
//   (BM_WriterAmongReaders, writer_got_in=0); made to look on every take
//   instead, a reader's take + give-up is 1.09-1.10x (disk) and 1.20x
//   (tmpfs) its inline floor, 1.06x and 1.07-1.08x with the mark, and the
//   wake-up 2.35-2.63x.
void TFolderAttempt::Mark() noexcept {
    if (FMarked || FFd < 0 || !FWritable || !FFolder || FFolder->KeepFiles) {
        return;
    }
    struct stat Now;
    if (Sys().Fstat(FFd, &Now) == 0 && Now.st_size == 0 && Sys().Ftruncate(FFd, 1) == 0) {
        FMarked = true;
    }
}

// Takes our byte away again - before the turnstile is left, so that it never
// takes away the mark of the writer after us.
void TFolderAttempt::Unmark() noexcept {
    if (!FMarked) {
        return;
    }
    FMarked = false;
    struct stat Now;
    if (Sys().Fstat(FFd, &Now) == 0 && Now.st_size == 1) {
        (void)Sys().Ftruncate(FFd, 0);
    }
}

TMoxRefusal TFolderAttempt::Open() {
    int Error = 0;
    FFolder = FStore.Current(Error);
    if (!FFolder) {
        // No descriptor left to open the folder with: the process's trouble,
        // not the folder's.
        if (Error == EMFILE || Error == ENFILE) {
            return RefusalOf(Error);
        }
        // The folder is gone (or was never there): not a refusal of the key.
        return Refusal(TMoxRefusalReason::Unavailable, Error);
    }
    TLockFileOpen Opened = FFolder->Access->Open(FFolder->Fd, FFolder->Info, FName, FMode, FMayNotWrite, FPass);
    if (Opened.Refused.Reason != TMoxRefusalReason::None) {
        FFolder.reset();
        return std::move(Opened.Refused);
    }
    FFd = Opened.Fd;
    FWritable = Opened.Writable;
    if (FFd < 0) {
        const int OpenError = Opened.Error;
        if (OpenError == ENOENT || OpenError == ENOTDIR) {
            FStore.Forget(FFolder);
        }
        FPass.reset();
        FFolder.reset();
        if (OpenError == ENOENT || OpenError == ENOTDIR) {
            // Only the folder can be missing here (O_CREAT): it was deleted
            // under its descriptor. Look at the path afresh next time.
            return Refusal(TMoxRefusalReason::Unavailable, OpenError);
        }
        return RefusalOf(OpenError);
    }
    if (Sys().Fstat(FFd, &FInfo) != 0 || !S_ISREG(FInfo.st_mode)) {
        const int Error2 = S_ISREG(FInfo.st_mode) ? errno : 0;
        Finish();
        return Error2 != 0 ? RefusalOf(Error2) : Refusal(TMoxRefusalReason::PlantedObject, 0);
    }
    return {};
}

TMoxRefusal TFolderAttempt::Try(std::unique_ptr<TMoxStoreHold>& Hold) {
    // A second try means the caller waits: a writer then takes the
    // turnstile, if it has not done so as it began to wait.
    const bool Waiting = FTries++ > 0;
    const bool Granted = std::exchange(FGranted, false);
    FHeldBack = false;
    for (int Round = 0; Round < kMaxTakeRounds; ++Round) {
        // A blocking flock that returned 0 on this very descriptor left the
        // lock ours: asking again would cost a system call after the wake-up.
        bool Locked = Granted && Round == 0;
        if (FFd >= 0 && (Unlinked() || (!FFolder->Watchable && !StillNamed()))) {
            // Given up and deleted (or replaced) meanwhile: a byte we put in
            // that file marks nothing any more, and taking it back would
            // only cost two system calls after the wake-up.
            Locked = false;
            FMarked = false;
            if (FFolder->Watchable && FFolder->Access->KeepsFileBetweenTries()) {
                // Unlocked now: whoever else waits on that file wakes as
                // our close would have woken them.
                (void)Sys().Flock(FFd, LOCK_UN);
                SetAside(std::exchange(FFd, -1));
            }
            Finish();
        }
        if (FFd < 0) {
            if (TMoxRefusal Failed = Open(); Failed.Reason != TMoxRefusalReason::None) {
                if (Failed.Reason == TMoxRefusalReason::HeldElsewhere && FMode == TMoxLockMode::Exclusive &&
                    Waiting) {
                    (void)TakeTurnstile(false);  // kept out by the host gate's readers
                }
                return Failed;
            }
        }
        if (FMode == TMoxLockMode::Shared && (Waiting || FFolder->KeepFiles || FInfo.st_size != 0)) {
            FHeldBack = WriterWaits();
            if (FHeldBack) {
                // A lock granted while we slept (a blocking wait) is not ours
                // to keep: the writer comes first. It may have refused the
                // writer's try meanwhile, so the writer is told (IN_ATTRIB
                // wakes every watcher of the file; the kernel's queue wakes
                // on the unlock itself).
                (void)Sys().Flock(FFd, LOCK_UN);
                if (Granted) {
                    (void)Sys().Futimens(FFd, nullptr);
                }
                if (!FFolder->Access->KeepsFileBetweenTries()) {
                    Finish();
                }
                return Refusal(TMoxRefusalReason::HeldElsewhere, EWOULDBLOCK);
            }
        }
        if (!Locked && Sys().Flock(FFd, LockOperation() | LOCK_NB) != 0) {
            const int Error = errno;
            if (Error == EWOULDBLOCK && FMode == TMoxLockMode::Shared && !FFolder->KeepFiles &&
                SawLastReaderLeave()) {
                continue;
            }
            if (Error == EWOULDBLOCK || Error == EACCES) {
                if (FMode == TMoxLockMode::Exclusive && Waiting && TakeTurnstile(false)) {
                    Mark();
                }
                if (!FFolder->Access->KeepsFileBetweenTries()) {
                    Finish();
                }
                return Refusal(TMoxRefusalReason::HeldElsewhere, Error);  // EACCES: SMB's answer
            }
            if (Error == EINTR) {
                continue;
            }
            Finish();
            if (Error == ESTALE) {
                continue;  // NFSv3: the file was deleted on the server meanwhile
            }
            if (Error == EBADF) {
                // The NFSv4 client refuses an exclusive flock on a read-only
                // descriptor (trap 3's fallback) without asking the server.
                return Refusal(TMoxRefusalReason::NoPermission, Error);
            }
            return RefusalOf(Error);
        }
        // A writer that holds the turnstile keeps both, and its mark, for as
        // long as it holds the key: the mark then goes with the file, and
        // the turnstile with the give-up - the readers it holds back could
        // not have the key before then anyway, and its take after the wait,
        // the moment the wake-up is measured by, makes two changes to the
        // folder fewer; on a network folder, where files are kept and no
        // mark is made, two round trips fewer (the turnstile's unlock and
        // close), which the give-up makes after the key's unlock instead.
        const bool KeepTurn =
            FTurnHeld && (FFolder->Watchable || FFolder->ServerQueue) && FTurn.Folder == FFolder;
        if (!KeepTurn) {
            Unmark();
        }
        // The holder record is read before the identity check where it comes
        // from the server (RecordFromServer); the check then answers from
        // the read's reply.
        FRecordLength = -2;
        if (FFolder->RecordFromServer && FMode == TMoxLockMode::Exclusive) {
            FRecordLength = Sys().Pread(FFd, FRecord, sizeof FRecord, 0, true);
            FRecordLength = FRecordLength < 0 ? -1 : FRecordLength;
        }
        // Locked. Is it the file the name leads to (trap 1), with one name
        // only (trap 2), of an owner we can trust (trap 3)?
        struct stat Named;
        if (Sys().FstatAt(FFolder->Fd, FName.c_str(), &Named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !SameFile(FInfo, Named)) {
            Finish();
            continue;
        }
        if (Named.st_nlink != 1) {
            Finish();
            return Refusal(TMoxRefusalReason::PlantedObject, EMLINK);
        }
        // Trap 5: the folder may have moved while we took the file.
        struct stat Folder;
        if (!FStore.StillLeadsTo(*FFolder, Folder)) {
            Unmark();  // a marked file would be left for us
            THeldFile Stray(FStore);
            Stray.Prepare(FName, FMode);
            Stray.Hold(FFolder, FFd, FInfo, std::move(FPass));
            FFd = -1;
            FStore.Forget(FFolder);
            FFolder.reset();
            DropWatch();
            continue;  // Stray gives it up in the old folder
        }
        // Trap 3, with the folder's mode and owner as they are now.
        const uid_t Owner = Named.st_uid;
        if ((Folder.st_mode & S_ISVTX) != 0 && Owner != ::geteuid() && Owner != 0 &&
            Owner != Folder.st_uid) {
            Finish();
            return Refusal(TMoxRefusalReason::ForeignFileInSharedFolder, EPERM);
        }
        // The hold is made only now, so that a refusal - the commonest
        // answer of a busy key - allocates nothing of it. Should that fail,
        // the lock goes back with the descriptor and the take throws: the
        // key is held by nobody on our account.
        try {
            FHold = std::make_unique<THeldFile>(FStore);
            FHold->Prepare(FName, FMode);
            if (FMode == TMoxLockMode::Exclusive && !FTurnHeld && Named.st_size == 1 && FFolder->Watchable) {
                ClearLeftTurnstile();
            }
        } catch (...) {
            Finish();
            throw;
        }
        DropWatch();
        TTurnstile Turn;
        if (KeepTurn) {
            FMarked = false;
            Turn = std::exchange(FTurn, TTurnstile{});
            FTurnHeld = false;
        } else {
            LeaveTurnstile(true);  // held: the readers it held back wait for us now
        }
        FHold->Hold(std::move(FFolder), FFd, FInfo, std::move(FPass), std::move(Turn));
        FFd = -1;
        if (TMoxRefusal Refused = FHold->WriteRecord(FRecordLength == -2 ? nullptr : FRecord, FRecordLength);
            Refused.Reason != TMoxRefusalReason::None) {
            return Refused;  // the hold gave the file back
        }
        THeldFile& Held = *FHold;
        Hold = std::move(FHold);
        Held.Announce(FKey, FStore.LostHandler());
        return {};
    }
    return Refusal(TMoxRefusalReason::HeldElsewhere, EWOULDBLOCK);  // heavy churn: keep waiting
}

bool TFolderAttempt::CanWaitForChange() const noexcept {
    return FFd >= 0 && FFolder && FFolder->Watchable;
}

void TFolderAttempt::WaitForChange(std::chrono::steady_clock::time_point Until) {
    if (!CanWaitForChange()) {
        return;
    }
    if (FInterrupted) {
        return;
    }
    if (FMode == TMoxLockMode::Exclusive && TakeTurnstile(false)) {
        Mark();
    }
    // A reader held back by a writer waits for the writer's turnstile: the
    // writer leaves it once it holds the key, or stops waiting.
    const bool OnTurn = FHeldBack && FTurn.Fd >= 0;
    if (FWatch && FWatchOnTurn != OnTurn) {
        DropWatch();
    }
    if (!FWatch) {
        auto Watch = std::make_unique<TKeyWatch>(OnTurn ? FTurn.Fd : FFd, OnTurn);
        {
            std::lock_guard<std::mutex> Guard(FWatchMutex);
            FWatch = std::move(Watch);
            FWatchOnTurn = OnTurn;
        }
        // Watching before a last look: a release between the failed try and
        // the start of the watch would otherwise go unnoticed; so would a
        // stop between the check above and the watch.
        if (FInterrupted) {
            return;
        }
        if (OnTurn) {
            if (!TurnstileStillNamed() || Sys().Flock(FTurn.Fd, LOCK_SH | LOCK_NB) == 0) {
                (void)Sys().Flock(FTurn.Fd, LOCK_UN);
                return;  // the writer is gone or in: the next try sees which
            }
        } else if (!StillNamed() || Sys().Flock(FFd, LockOperation() | LOCK_NB) == 0) {
            if (FMode == TMoxLockMode::Shared) {
                // Not kept: a waiting writer may need it free, and the try
                // looks at the turnstile first.
                (void)Sys().Flock(FFd, LOCK_UN);
            }
            return;  // the next try takes it
        }
    }
    if (!FWatch->Active()) {
        // No inotify here (the user's instances are used up): naps that
        // double up to a quarter second, as on a network folder, so that a
        // long wait does not try the key every few milliseconds.
        BackOff().SleepUntil(Until);
        return;
    }
    FWatch->WaitUntil(Until);
}

// How often a watched waiter looks again when nothing woke it: for holders
// that unlock without closing or deleting, which inotify does not see.
constexpr auto kWatchedRecheck = std::chrono::milliseconds(250);

// The kernel's queue (or the server's) where it can be left on a stop; else
// the folder's inotify watch; else the back-off (SMB, no inotify instance).
void TFolderAttempt::Wait(std::chrono::steady_clock::time_point Until) {
    if (FInterrupted) {
        return;
    }
    if (WaitQueued(Until)) {
        return;
    }
    if (CanWaitForChange()) {
        WaitForChange(std::min(Until, std::chrono::steady_clock::now() + kWatchedRecheck));
        return;
    }
    BackOff().SleepUntil(Until);
}

void TFolderAttempt::Interrupt() noexcept {
    FInterrupted = true;
    FBlock.Interrupt();
    BackOff().Interrupt();
    std::lock_guard<std::mutex> Guard(FWatchMutex);
    if (FWatch) {
        FWatch->Interrupt();
    }
}

// Set once no wait's task can be started at all (ENOSYS, or EPERM from a
// container's seccomp filter): every later wait watches or polls without
// asking again.
std::atomic<bool> gNoFlockTask{false};

// Blocked until Until without a look in between: the kernel's queue (or on
// a network folder the server's: an NFSv4.1+ server tells the client when
// the lock is free, NLM grants it) wakes the waiter for every unlock, at no
// cost while it waits (trap 6). Its one blind spot - a file deleted by
// another program while its holder still holds it - is seen when that
// holder lets go. What a try checks (the name still leads to the file, the
// server still answers) the next try checks once the flock returns.
bool TFolderAttempt::WaitQueued(std::chrono::steady_clock::time_point Until) {
    if (!(FFd >= 0 && FFolder && (FFolder->Watchable || FFolder->ServerQueue)) ||
        gNoFlockTask.load(std::memory_order_relaxed)) {
        // SMB keeps no descriptor between tries (trap 4), an NFSv4.0 client
        // wakes a blocked flock late: the locker polls there.
        return false;
    }
    if (FInterrupted) {
        return true;  // the locker looks at its stop before it tries again
    }
    // What the wait blocks on: the writer's turnstile for a reader it holds
    // back, else the key's file. A writer takes the turnstile only if it is
    // free: kept from it, it blocks in the key's queue beside the writer
    // that has it.
    const bool OnTurn = FMode == TMoxLockMode::Shared && FHeldBack && FTurn.Fd >= 0;
    if (!OnTurn && FMode == TMoxLockMode::Exclusive && TakeTurnstile(false)) {
        Mark();
    }
    const int Fd = OnTurn ? FTurn.Fd : FFd;
    const int Operation = OnTurn ? LOCK_SH : LockOperation();
    const TFlockWaitEnd End = FBlock.Block(Fd, Operation, Until, FTurnHeld ? FTurn.Fd : -1, FFolder->AskAgain);
    const int Error = errno;
    if (FTurnHeld && FBlock.TurnLost()) {
        // Let go while the program was stopped, and taken by another writer
        // since: no turn of ours, nor ours to delete.
        CloseQuietly(std::exchange(FTurn.Fd, -1));
        FTurnHeld = false;
        FTurn.Deletable = false;
        FTurn.Folder.reset();
    }
    switch (End) {
    case TFlockWaitEnd::Locked:
        if (OnTurn) {
            (void)Sys().Flock(FTurn.Fd, LOCK_UN);  // only a sign that the writer is gone or in
        } else {
            FGranted = true;
        }
        return true;
    case TFlockWaitEnd::TimedOut:
    case TFlockWaitEnd::Stopped:
        return true;
    case TFlockWaitEnd::Failed:
        if (Error == ENOSYS || Error == EPERM) {
            gNoFlockTask = true;
        }
        // A blocking flock that failed at once (a server's deadlock answer,
        // say) would fail so again, as would a task that cannot start now
        // (EAGAIN: too many processes): watch or poll this round rather
        // than start task after task.
        return false;
    }
    return false;
}

}  // namespace


std::optional<TMoxHolder> MoxFolderHolder(const std::string& Prefix, std::string_view Key) {
    TFolderStore Store(Prefix);
    return Store.Holder(Key);
}

TBuiltinStore BuiltinStore_FolderStoreLinux() { return PlainPathStore<TFolderStore>(); }

}  // namespace moxlocker_detail
