// The folder store on Windows: lock files held through share modes.
//
// A file opened with share mode 0 cannot be opened again by anyone - in this
// process, another process or, through SMB, another machine - until the
// handle is closed. That refusal is the whole lock, and it also makes the
// close-then-delete order safe here: while another participant has the file
// open with no sharing, our delete fails (and is ignored), so nobody can ever
// delete a file that somebody holds.
//
// Shared holds: a reader opens with FILE_SHARE_READ and asks for read access
// only; readers then share, and a writer (share mode 0, read-write access) is
// refused by them as they are by it. The last reader's delete succeeds, the
// others' fail while a reader still has the file open.
//
// Nothing reports that another handle was closed, so a waiter polls.

#include "BuiltinStores.h"
#include "MoxLockStore.h"
#include "Platform.h"

#include <optional>

#include <windows.h>

namespace moxlocker_detail {
namespace {

class THeldFile final : public TMoxStoreHold {
public:
    explicit THeldFile(std::string Path) : FPath(std::move(Path)) {}
    ~THeldFile() override {
        if (FHandle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(FHandle);
            (void)::DeleteFileA(FPath.c_str());
        }
    }
    void Hold(HANDLE Handle) noexcept { FHandle = Handle; }
    TMoxNativeHandle NativeHandle() const noexcept override { return FHandle; }

private:
    HANDLE FHandle = INVALID_HANDLE_VALUE;
    std::string FPath;
};

TMoxRefusal Refusal(TMoxRefusalReason Reason, DWORD Error) {
    return TMoxRefusal{Reason, static_cast<int>(Error), {}};
}

class TFolderAttempt final : public TMoxTakeAttempt {
public:
    TFolderAttempt(std::string Location, std::string Path, TMoxLockMode Mode)
        : FLocation(std::move(Location)), FPath(std::move(Path)), FMode(Mode) {}

    TMoxRefusal Try(std::unique_ptr<TMoxStoreHold>& Hold) override {
        // Made before the file is opened: an open file is never lost to a
        // failed allocation.
        auto Held = std::make_unique<THeldFile>(FPath);
        const char Last = FLocation.empty() ? '\0' : FLocation.back();
        if (Last != '\\' && Last != '/' && !PlatformDirectoryExists(FLocation)) {
            // A bare prefix ("C:\locks" makes "C:\lockskey.lck"): the open
            // would not notice that the prefix is no folder.
            return Refusal(TMoxRefusalReason::Unavailable, ERROR_PATH_NOT_FOUND);
        }
        const bool Shared = FMode == TMoxLockMode::Shared;
        // OPEN_ALWAYS: a leftover file is used as it is, never emptied.
        const HANDLE Handle = ::CreateFileA(
            FPath.c_str(), Shared ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
            Shared ? FILE_SHARE_READ : 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (Handle == INVALID_HANDLE_VALUE) {
            return RefusalOf(::GetLastError());
        }
        Held->Hold(Handle);
        Hold = std::move(Held);
        return {};
    }

private:
    TMoxRefusal RefusalOf(DWORD Error) const {
        switch (Error) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return Refusal(TMoxRefusalReason::HeldElsewhere, Error);
        case ERROR_ACCESS_DENIED: {
            // Also the answer while a holder's delete is still pending on a
            // plain writable file: that one is held elsewhere, for a moment.
            // A directory or a read-only file at the name never comes free.
            const DWORD Attributes = ::GetFileAttributesA(FPath.c_str());
            if (Attributes == INVALID_FILE_ATTRIBUTES) {
                return Refusal(TMoxRefusalReason::NoPermission, Error);
            }
            if (Attributes & FILE_ATTRIBUTE_DIRECTORY) {
                return Refusal(TMoxRefusalReason::PlantedObject, Error);
            }
            if (Attributes & FILE_ATTRIBUTE_READONLY) {
                return Refusal(TMoxRefusalReason::NoPermission, Error);
            }
            return Refusal(TMoxRefusalReason::HeldElsewhere, Error);
        }
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return Refusal(TMoxRefusalReason::Unavailable, Error);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return Refusal(TMoxRefusalReason::NoSpace, Error);
        case ERROR_WRITE_PROTECT:
            return Refusal(TMoxRefusalReason::ReadOnlyFileSystem, Error);
        case ERROR_TOO_MANY_OPEN_FILES:
            return Refusal(TMoxRefusalReason::TooManyOpenFiles, Error);
        default:
            return Refusal(TMoxRefusalReason::Other, Error);
        }
    }

    std::string FLocation;
    std::string FPath;
    TMoxLockMode FMode;
};

class TFolderStore final : public TMoxLockStore {
public:
    explicit TFolderStore(const std::string& Location) : FLocation(Location) {}

    // Share modes exclude every process that opens the file through the same
    // file system: this machine's for a local disk, every client's on a
    // share. Waiters look again after the back-off's naps.
    TMoxStoreCapabilities Capabilities() const noexcept override {
        TMoxStoreCapabilities Offers;
        Offers.NativeHandle = true;
        const bool Unc = FLocation.size() >= 2 && (FLocation[0] == '\\' || FLocation[0] == '/') &&
                         (FLocation[1] == '\\' || FLocation[1] == '/');
        bool Remote = Unc;
        if (!Unc && FLocation.size() >= 2 && FLocation[1] == ':') {
            const char Root[4] = {FLocation[0], ':', '\\', '\0'};
            Remote = ::GetDriveTypeA(Root) == DRIVE_REMOTE;
        }
        Offers.Scope = Remote ? TMoxExclusionScope::Hosts : TMoxExclusionScope::Host;
        return Offers;
    }

    TMoxTakeAttempt& BeginTake(std::string_view Key, TMoxLockMode Mode) override {
        return FAttempt.emplace(FLocation, FLocation + MoxLockFileName(Key), Mode);
    }
    void EndTake() noexcept override { FAttempt.reset(); }

private:
    std::string FLocation;
    std::optional<TFolderAttempt> FAttempt;
};

}  // namespace

TBuiltinStore BuiltinStore_FolderStoreWindows() { return PlainPathStore<TFolderStore>(); }

}  // namespace moxlocker_detail
