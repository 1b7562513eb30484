// Lock files on Windows, held through the file system's share modes.
//
// A file opened with share mode 0 cannot be opened again by anyone - in this
// process, another process or, through SMB, another machine - until the
// handle is closed. That refusal is the whole lock, and it also makes the
// close-then-delete order safe here: while another participant has the file
// open with no sharing, our delete fails (and is ignored), so nobody can ever
// delete a file that somebody holds.

#include "LockFile.h"

#include <algorithm>
#include <thread>

#include <windows.h>

namespace moxlocker_detail {

std::optional<HeldFile> TakeLockFile(const std::string& Path) {
    // CREATE_ALWAYS truncates a leftover file that nobody holds. A sharing
    // violation, denied access or a delete still pending all mean "not taken".
    HANDLE Handle = ::CreateFileA(Path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    HeldFile File;
    File.Handle = Handle;
    return File;
}

std::optional<HeldFile> TakeLockFileBy(const std::string& Path,
                                       std::chrono::steady_clock::time_point Deadline) {
    // Nothing reports that another handle was closed, so a waiter polls,
    // backing off from 5 ms to 250 ms.
    auto Pause = std::chrono::milliseconds(5);
    for (;;) {
        if (std::optional<HeldFile> File = TakeLockFile(Path)) {
            return File;
        }
        // Only a sharing violation, or a denied access on a plain writable
        // file (its holder's delete still pending), is worth waiting for; a
        // directory or a read-only file at the name never comes free.
        const DWORD Error = ::GetLastError();
        const DWORD Attributes = ::GetFileAttributesA(Path.c_str());
        const bool HeldElsewhere =
            Error == ERROR_SHARING_VIOLATION ||
            (Error == ERROR_ACCESS_DENIED && Attributes != INVALID_FILE_ATTRIBUTES &&
             (Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0);
        const auto Now = std::chrono::steady_clock::now();
        if (!HeldElsewhere || Now >= Deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_until(Deadline - Now > Pause ? Now + Pause : Deadline);
        Pause = std::min(Pause * 2, std::chrono::milliseconds(250));
    }
}

void GiveUpLockFile(HeldFile File, const std::string& Path) noexcept {
    ::CloseHandle(static_cast<HANDLE>(File.Handle));
    (void)::DeleteFileA(Path.c_str());
}

bool PlatformDirectoryExists(const std::string& Path) {
    const DWORD Attributes = ::GetFileAttributesA(Path.c_str());
    return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string PlatformTempDirectory() {
    char Buffer[256];
    const DWORD Length = ::GetTempPathA(255, Buffer);
    if (Length == 0 || Length > 255) {
        return std::string();
    }
    return std::string(Buffer, Length);
}

}  // namespace moxlocker_detail
