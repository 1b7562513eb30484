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

namespace moxlocker_detail {

namespace {

class TSmbAccess final : public TFolderAccess {
public:
    TMoxRefusal Enter(int FolderFd, const struct stat& Folder, std::string_view Name, TMoxLockMode Mode,
                      bool WriteOnly, std::unique_ptr<TAccessPass>& Pass) const override {
        std::unique_ptr<THostGate> Gate;
        TMoxRefusal Shut = THostGate::Enter(FolderFd, Folder, Name, Mode, WriteOnly, Gate);
        Pass = std::move(Gate);
        return Shut;
    }
    bool OpensWriteOnly() const noexcept override { return true; }
    bool KeepsFileBetweenTries() const noexcept override { return false; }
    bool UsesTokenBlocks() const noexcept override { return false; }
    bool GiveUpMarksRecordFree() const noexcept override { return true; }
};

}  // namespace

const TFolderAccess& SmbFolderAccess() noexcept {
    static const TSmbAccess Access;
    return Access;
}

}  // namespace moxlocker_detail
