// The one narrow interface between the locker and the operating system: take
// a lock file by path (an open, held file or a refusal) and give it up again.
// LockFilePosix.cpp and LockFileWindows.cpp implement it.
#pragma once

#include <optional>
#include <string>

namespace moxlocker_detail {

// An open lock file that holds its key.
struct HeldFile {
#ifdef _WIN32
    void* Handle = nullptr;
#else
    int Fd = -1;
    // On network folders the file is kept on give-up, because deleting it
    // cannot be made safe there (see LockFilePosix.cpp).
    bool KeepOnGiveUp = false;
#endif
};

// Opens and holds the lock file at Path, or returns nothing when anyone else
// holds it or the file cannot be had for any other reason.
std::optional<HeldFile> TakeLockFile(const std::string& Path);

// Gives the key up: the file at Path stops holding it and, where that is
// safe, disappears.
void GiveUpLockFile(HeldFile File, const std::string& Path) noexcept;

bool PlatformDirectoryExists(const std::string& Path);
std::string PlatformTempDirectory();

}  // namespace moxlocker_detail
