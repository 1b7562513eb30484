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
// Waiting. Nothing reports that another handle was closed, but a holder's
// give-up deletes its file, and the folder's change notification (which
// also reaches over SMB) tells of every name that goes: a waiter sleeps on
// it, and looks again at least every kRecheck for the holders that closed
// without deleting (a killed process, a duplicated handle, another program).
// A stop ends the sleep at once through the store's stop event.

#include "BuiltinStores.h"
#include "MoxLockStore.h"
#include "MoxStoreSeams.h"
#include "Platform.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <windows.h>

namespace moxlocker_detail {
namespace {

// A call to the file system that holds the keys, told to the step seam
// (MoxStoreSeams.h) before and after; the error it left stays the last one.
template <class TCall>
auto Counted(TCall&& Call) {
    MoxStoreStep(false);
    const auto Result = Call();
    const DWORD Error = ::GetLastError();
    MoxStoreStep(true);
    ::SetLastError(Error);
    return Result;
}

class THeldFile final : public TMoxStoreHold {
public:
    explicit THeldFile(std::string Path) : FPath(std::move(Path)) {}
    ~THeldFile() override {
        if (FHandle != INVALID_HANDLE_VALUE) {
            Counted([&] { return ::CloseHandle(FHandle); });
            (void)Counted([&] { return ::DeleteFileA(FPath.c_str()); });
        }
    }
    void Hold(HANDLE Handle) noexcept { FHandle = Handle; }
    TMoxNativeHandle NativeHandle() const noexcept override { return FHandle; }

private:
    HANDLE FHandle = INVALID_HANDLE_VALUE;
    std::string FPath;
};

constexpr auto kRecheck = std::chrono::milliseconds(250);

// The folder's notification of names made, deleted or renamed in it.
class TFolderChanges {
public:
    TFolderChanges() = default;
    ~TFolderChanges() { Close(); }
    TFolderChanges(const TFolderChanges&) = delete;
    TFolderChanges& operator=(const TFolderChanges&) = delete;

    // Starts watching; false where the folder cannot be watched (some
    // network file systems), and its waiter then only looks again.
    bool Open(const std::string& Folder) noexcept {
        Close();
        const HANDLE Handle = ::FindFirstChangeNotificationA(Folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
        FHandle = Handle == INVALID_HANDLE_VALUE ? nullptr : Handle;
        return FHandle != nullptr;
    }
    void Close() noexcept {
        if (FHandle != nullptr) {
            ::FindCloseChangeNotification(FHandle);
            FHandle = nullptr;
        }
    }
    bool IsOpen() const noexcept { return FHandle != nullptr; }
    HANDLE Handle() const noexcept { return FHandle; }
    // After a change was told: the next one is told again. The changes
    // that come meanwhile are kept for it.
    void Rearm() noexcept {
        if (!::FindNextChangeNotification(FHandle)) Close();
    }

private:
    HANDLE FHandle = nullptr;
};

// The folder a lock file is in.
std::string FolderOf(const std::string& Path) {
    const std::size_t Separator = Path.find_last_of("\\/");
    return Separator == std::string::npos ? std::string(".") : Path.substr(0, Separator + 1);
}

TMoxRefusal Refusal(TMoxRefusalReason Reason, DWORD Error) {
    return TMoxRefusal{Reason, static_cast<int>(Error), {}};
}

class TFolderAttempt final : public TMoxTakeAttempt {
public:
    TFolderAttempt(std::string Location, std::string Path, TMoxLockMode Mode, HANDLE Stop)
        : FLocation(std::move(Location)), FPath(std::move(Path)), FMode(Mode), FStop(Stop) {}

    TMoxRefusal Try(std::unique_ptr<TMoxStoreHold>& Hold) override {
        // Made before the file is opened: an open file is never lost to a
        // failed allocation.
        auto Held = std::make_unique<THeldFile>(FPath);
        const char Last = FLocation.empty() ? '\0' : FLocation.back();
        if (Last != '\\' && Last != '/' && !Counted([&] { return PlatformDirectoryExists(FLocation); })) {
            // A bare prefix ("C:\locks" makes "C:\lockskey.lck"): the open
            // would not notice that the prefix is no folder.
            return Refusal(TMoxRefusalReason::Unavailable, ERROR_PATH_NOT_FOUND);
        }
        const bool Shared = FMode == TMoxLockMode::Shared;
        const DWORD Access = Shared ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
        for (int Look = 1;; ++Look) {
            // OPEN_ALWAYS: a leftover file is used as it is, never emptied.
            const HANDLE Handle = Counted([&] {
                return ::CreateFileA(FPath.c_str(), Access, Shared ? FILE_SHARE_READ : 0, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
            });
            if (Handle != INVALID_HANDLE_VALUE) {
                Held->Hold(Handle);
                Hold = std::move(Held);
                return {};
            }
            const DWORD Error = ::GetLastError();
            if (Look == kLooks || !GiveUpUnderWay(Error, Access)) {
                return RefusalOf(Error);
            }
            // The deleter is a moment from done; on the later looks it may
            // be a thread that waits for a core.
            ::Sleep(Look < kLooks / 2 ? 0 : 1);
        }
    }

    // The take became a wait: from now on every name that goes from the
    // folder wakes it.
    void BeginWait() override {
        TMoxTakeAttempt::BeginWait();
        FWatched = FStop != nullptr && FChanges.Open(FolderOf(FPath));
        FFirstWait = true;
    }
    void EndWait() noexcept override { FChanges.Close(); }

    void Wait(std::chrono::steady_clock::time_point Until) override {
        if (!FWatched || !FChanges.IsOpen()) {
            // A folder that cannot be watched: the library's back-off.
            TMoxTakeAttempt::Wait(Until);
            return;
        }
        if (FFirstWait) {
            // A give-up between the refused try and BeginWait was not seen:
            // the locker looks again at once, and every later one wakes us.
            FFirstWait = false;
            return;
        }
        const auto Now = std::chrono::steady_clock::now();
        if (Now >= Until) return;
        const auto Nap = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<std::chrono::steady_clock::duration>(Until - Now, kRecheck));
        // The stop first: with both set, the lower index is the answer.
        const HANDLE Handles[2] = {FStop, FChanges.Handle()};
        const DWORD Woken = ::WaitForMultipleObjects(2, Handles, FALSE, static_cast<DWORD>(Nap.count()));
        if (Woken == WAIT_OBJECT_0 + 1) {
            FChanges.Rearm();
        } else if (Woken == WAIT_FAILED) {
            // Never a spin on a broken handle: the back-off from now on.
            FChanges.Close();
        }
    }
    void Interrupt() noexcept override {
        if (FStop != nullptr) ::SetEvent(FStop);
        TMoxTakeAttempt::Interrupt();
    }
private:
    // A give-up deletes its file after closing it, and the delete holds the
    // file open for a moment (with DELETE access, sharing everything): an
    // open that does not share deletion is refused meanwhile, and one that
    // comes while the delete is pending is denied. Nobody holds the key
    // then, so the try looks again, a few times.
    static constexpr int kLooks = 8;

    // Whether the open was refused by a give-up's delete rather than by a
    // holder: the same access while sharing everything is refused only by
    // a holder (whose share mode excludes it), never by a delete.
    bool GiveUpUnderWay(DWORD Error, DWORD Access) const {
        if (Error == ERROR_ACCESS_DENIED) {
            const DWORD Attributes = Counted([&] { return ::GetFileAttributesA(FPath.c_str()); });
            return Attributes != INVALID_FILE_ATTRIBUTES &&
                   (Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0 && DeletePending();
        }
        if (Error != ERROR_SHARING_VIOLATION) {
            return false;
        }
        const HANDLE Probe = Counted([&] {
            return ::CreateFileA(FPath.c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        });
        if (Probe == INVALID_HANDLE_VALUE) {
            return ::GetLastError() == ERROR_FILE_NOT_FOUND;  // the delete is done
        }
        Counted([&] { return ::CloseHandle(Probe); });
        return true;
    }

    // Whether the file at the name is being deleted, when an open of a
    // plain writable file was denied. A delete-pending file denies every
    // open, even one that asks for its attributes only and shares
    // everything (gone meanwhile: the delete is done); a file that denies
    // its contents to us opens so, and says whether it is being deleted.
    // One that denies us even its attributes stays taken for a delete.
    bool DeletePending() const {
        const HANDLE Probe = Counted([&] {
            return ::CreateFileA(FPath.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        });
        if (Probe == INVALID_HANDLE_VALUE) {
            const DWORD Error = ::GetLastError();
            return Error == ERROR_ACCESS_DENIED || Error == ERROR_FILE_NOT_FOUND;
        }
        FILE_STANDARD_INFO Info{};
        const BOOL Known = Counted([&] {
            return ::GetFileInformationByHandleEx(Probe, FileStandardInfo, &Info, sizeof Info);
        });
        Counted([&] { return ::CloseHandle(Probe); });
        return Known && Info.DeletePending;
    }

    TMoxRefusal RefusalOf(DWORD Error) const {
        switch (Error) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return Refusal(TMoxRefusalReason::HeldElsewhere, Error);
        case ERROR_ACCESS_DENIED: {
            // Also the answer while a holder's delete is still pending on a
            // plain writable file: that one is held elsewhere, for a moment.
            // A directory or a read-only file at the name never comes free.
            const DWORD Attributes = Counted([&] { return ::GetFileAttributesA(FPath.c_str()); });
            if (Attributes == INVALID_FILE_ATTRIBUTES) {
                return Refusal(TMoxRefusalReason::NoPermission, Error);
            }
            if (Attributes & FILE_ATTRIBUTE_DIRECTORY) {
                return Refusal(TMoxRefusalReason::PlantedObject, Error);
            }
            if (Attributes & FILE_ATTRIBUTE_READONLY) {
                return Refusal(TMoxRefusalReason::NoPermission, Error);
            }
            // A file that denies us its contents (its ACL, say) never comes
            // free either.
            return Refusal(DeletePending() ? TMoxRefusalReason::HeldElsewhere : TMoxRefusalReason::NoPermission, Error);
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
    // The store's: auto-reset, so that an Interrupt ends one wait, the
    // running one or else the next (a leftover one from an earlier take
    // only makes a wait return early).
    HANDLE FStop;
    bool FWatched = false;
    bool FFirstWait = false;
    TFolderChanges FChanges;
};

class TFolderStore final : public TMoxLockStore {
public:
    // Without a stop event (none could be made) a wait naps in the
    // library's back-off, which a stop ends too.
    explicit TFolderStore(const std::string& Location)
        : FLocation(Location), FStop(::CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~TFolderStore() override {
        FAttempt.reset();
        if (FStop != nullptr) ::CloseHandle(FStop);
    }
    TFolderStore(const TFolderStore&) = delete;
    TFolderStore& operator=(const TFolderStore&) = delete;

    // Share modes exclude every process that opens the file through the same
    // file system: this machine's for a local disk, every client's on a
    // share. A give-up wakes the waiters where the folder can be watched.
    TMoxStoreCapabilities Capabilities() const noexcept override {
        TMoxStoreCapabilities Offers;
        Offers.NativeHandle = true;
        TFolderChanges Probe;
        Offers.WakesOnRelease = FStop != nullptr && Probe.Open(FolderOf(FLocation + MoxLockFileName("k")));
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
        return FAttempt.emplace(FLocation, FLocation + MoxLockFileName(Key), Mode, FStop);
    }
    void EndTake() noexcept override { FAttempt.reset(); }

private:
    std::string FLocation;
    HANDLE FStop;
    std::optional<TFolderAttempt> FAttempt;
};

}  // namespace

TBuiltinStore BuiltinStore_FolderStoreWindows() { return PlainPathStore<TFolderStore>(); }

}  // namespace moxlocker_detail
