// How takes reach the lock files of an SMB/CIFS folder: through this
// machine's host gate (HostGate.h), since a second descriptor of a lock file
// on its holder's machine can drop the holder's lock. Readers, and the
// writer's turnstile, are opened write-only, so that no two descriptors of
// this machine share one SMB handle; a take keeps no descriptor (nor gate
// name) between tries, so its waiters look again rather than sleep in the
// server's queue; and a give-up marks its record free, because a reader
// cannot ask the server whether a file is locked without taking its lock
// for a moment (the client tests a lock by setting it). Token blocks are
// not used: the free record carries the holder's own token, which must be
// the record's.
#include "FolderAccess.h"
#include "HostGate.h"
#include "SysCalls.h"

#include <cerrno>

#include <sys/file.h>

namespace moxlocker_detail {

namespace {

class TSmbAccess final : public TFolderAccess {
public:
    // A reader opens the file write-only - a descriptor no other open of
    // this machine can be handed the handle of - unless it may not write
    // it: read-only, then, with a place among the readers' open flags (and
    // so on every try of this take).
    TLockFileOpen Open(int FolderFd, const struct stat& Folder, const std::string& Name, TMoxLockMode Mode,
                       bool& MayNotWrite, std::unique_ptr<TAccessPass>& Pass) const override {
        const bool WriteOnly = Mode == TMoxLockMode::Shared && !MayNotWrite;
        TLockFileOpen Opened;
        if (!Enter(FolderFd, Folder, Name, Mode, WriteOnly, Pass, Opened.Refused)) {
            return Opened;
        }
        Opened.Fd = FolderCalls().OpenAt(FolderFd, Name.c_str(),
                                         (WriteOnly ? O_WRONLY : O_RDWR) | O_CREAT | Flags(Pass), 0666);
        Opened.Writable = Opened.Fd >= 0;
        if (Opened.Fd < 0 && (errno == EACCES || errno == EROFS)) {
            // Somebody else's leftover, or a read-only share.
            const int WriteError = errno;
            if (WriteOnly) {
                MayNotWrite = true;
                if (!Enter(FolderFd, Folder, Name, Mode, false, Pass, Opened.Refused)) {
                    return Opened;
                }
            }
            Opened.Fd = FolderCalls().OpenAt(FolderFd, Name.c_str(), O_RDONLY | Flags(Pass), 0);
            if (Opened.Fd < 0 && errno == ENOENT) {
                errno = WriteError;  // nothing to fall back to: the write error says why
            }
        }
        Opened.Error = Opened.Fd < 0 ? errno : 0;
        if (Opened.Fd < 0) {
            Pass.reset();
        }
        return Opened;
    }
    bool OpensTurnstileWriteOnly() const noexcept override { return true; }
    bool KeepsFileBetweenTries() const noexcept override { return false; }
    bool UsesTokenBlocks() const noexcept override { return false; }
    bool GiveUpMarksRecordFree() const noexcept override { return true; }
    // SMB has no lock test (the cifs client's F_GETLK takes the lock and
    // gives it back, too): a shared take given back at once refuses no
    // reader, only a writer's try in that one round trip.
    bool HeldExclusively(int Fd) const noexcept override {
        if (FolderCalls().Flock(Fd, LOCK_SH | LOCK_NB) == 0) {
            (void)FolderCalls().Flock(Fd, LOCK_UN);
            return false;
        }
        return errno == EWOULDBLOCK || errno == EACCES;
    }

private:
    static bool Enter(int FolderFd, const struct stat& Folder, std::string_view Name, TMoxLockMode Mode,
                      bool WriteOnly, std::unique_ptr<TAccessPass>& Pass, TMoxRefusal& Refused) {
        Pass.reset();
        std::unique_ptr<THostGate> Gate;
        Refused = THostGate::Enter(FolderFd, Folder, Name, Mode, WriteOnly, Gate);
        Pass = std::move(Gate);
        return Refused.Reason == TMoxRefusalReason::None;
    }
    static int Flags(const std::unique_ptr<TAccessPass>& Pass) noexcept {
        return kMoxLockFileOpenFlags | (Pass ? Pass->OpenFlags() : 0);
    }
};

}  // namespace

const TFolderAccess& SmbFolderAccess() noexcept {
    static const TSmbAccess Access;
    return Access;
}

}  // namespace moxlocker_detail
