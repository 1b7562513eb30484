// The plain access of local and NFS folders (FolderAccess.h).
#include "FolderAccess.h"
#include "SysCalls.h"

#include <cerrno>

namespace moxlocker_detail {

// Local and NFS folders: the lock file is opened as it is, kept between
// tries, and its holders reserve blocks of tokens.
const TFolderAccess& PlainFolderAccess() noexcept {
    static const class TPlainAccess final : public TFolderAccess {
    public:
        TLockFileOpen Open(int FolderFd, const struct stat&, const std::string& Name, TMoxLockMode, bool&,
                           std::unique_ptr<TAccessPass>&) const override {
            TLockFileOpen Opened;
            Opened.Fd = FolderCalls().OpenAt(FolderFd, Name.c_str(), O_RDWR | O_CREAT | kMoxLockFileOpenFlags, 0666);
            Opened.Writable = Opened.Fd >= 0;
            if (Opened.Fd < 0 && (errno == EACCES || errno == EROFS)) {
                // Somebody else's leftover, or a read-only file system (trap 3 of
                // FolderStoreLinux.cpp).
                const int WriteError = errno;
                Opened.Fd = FolderCalls().OpenAt(FolderFd, Name.c_str(), O_RDONLY | kMoxLockFileOpenFlags, 0);
                if (Opened.Fd < 0 && errno == ENOENT) {
                    errno = WriteError;  // nothing to fall back to: the write error says why
                }
            }
            Opened.Error = Opened.Fd < 0 ? errno : 0;
            return Opened;
        }
        bool OpensTurnstileWriteOnly() const noexcept override { return false; }
        bool KeepsFileBetweenTries() const noexcept override { return true; }
        bool UsesTokenBlocks() const noexcept override { return true; }
        bool GiveUpMarksRecordFree() const noexcept override { return false; }
        bool HeldExclusively(int Fd) const noexcept override { return FolderCalls().TestLock(Fd) == F_WRLCK; }
    } Access;
    return Access;
}

}  // namespace moxlocker_detail
