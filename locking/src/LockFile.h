// The one narrow interface between the locker and the operating system: take
// a lock file by path (an open, held file or a refusal), at once or waiting,
// and give it up again.
// LockFilePosix.cpp and LockFileWindows.cpp implement it.
#pragma once

#include <chrono>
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

// TakeLockFile that, while another holder has the file, waits for it to be
// given up until Deadline (time_point::max(): no limit), without spinning.
// Only "held elsewhere" is waited for: a file that cannot be had at all is
// refused at once. A Deadline already past makes exactly one try.
std::optional<HeldFile> TakeLockFileBy(const std::string& Path,
                                       std::chrono::steady_clock::time_point Deadline);

// Gives the key up: the file at Path stops holding it and, where that is
// safe, disappears.
void GiveUpLockFile(HeldFile File, const std::string& Path) noexcept;

bool PlatformDirectoryExists(const std::string& Path);
std::string PlatformTempDirectory();

}  // namespace moxlocker_detail
