// The types that the locker and every lock store share: a key's modes and
// its file name, why a take was refused, who holds a key, the locker's error.
// MoxLocker.h (the locker) and MoxLockStore.h (the stores) both build on
// this header and on nothing else of the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "moxlocker_export.h"

// The locker's only error type: an invalid key, an inaccessible folder (or
// store), a folder change while keys are held, or a take in one mode of a key
// this locker holds in the other. A key held elsewhere is not an error.
class MOXLOCKER_EXPORT EMoxLockerException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~EMoxLockerException() override;
};

// The naming rule of lock files, the one place it is written down: the file
// name of a normalised key, and the key of a file name (nothing when the name
// is no key's lock file: wrong extension, upper case, a character outside the
// key alphabet).
MOXLOCKER_EXPORT std::string MoxLockFileName(std::string_view Key);
// Key as every store uses it: ASCII upper case made lower case, nothing else
// changed (whether it is then valid is TMoxLocker::IsValidKeyName's answer).
MOXLOCKER_EXPORT std::string MoxNormaliseKey(std::string Key);
MOXLOCKER_EXPORT std::optional<std::string> MoxKeyOfLockFileName(std::string_view FileName);

// The longest key that still makes a valid file name (NAME_MAX, 255 bytes,
// with ".lck"). Longer keys are invalid in every store, so that a key that
// works on one store works on all.
inline constexpr std::size_t kMoxMaxKeyLength = 251;

// How a key is held: by one locker alone, or by any number of lockers at
// once that all hold it shared (readers).
enum class TMoxLockMode { Exclusive, Shared };

// Why a take returned no handle. Only HeldElsewhere means "somebody else has
// the key"; Cancelled means the caller stopped the wait; every other reason
// says that the key cannot be had at all here, and waiting for it would not
// help. PlantedObject and ForeignFileInSharedFolder come from the folder
// stores only; any store may answer the others.
enum class TMoxRefusalReason {
    None,                 // the last take succeeded (or none was made)
    HeldElsewhere,        // another locker, process or host holds the key
    NoPermission,         // the folder or the lock file may not be opened or created
    NoSpace,              // the file system (or the user's quota) is full
    ReadOnlyFileSystem,   // no lock file there, and none can be created
    TooManyOpenFiles,     // the process or the system ran out of descriptors
    PlantedObject,        // a link, directory, FIFO, device or a file with
                          // several names sits at the lock file's name
    ForeignFileInSharedFolder,  // in a sticky folder (/tmp), a lock file of
                          // another user, who could delete it under us
    Unavailable,          // the store cannot take locks now (no lock
                          // service, an I/O error, a cluster without quorum)
    Other,                // anything else; Error says what
    Cancelled,            // the wait was stopped through its stop token
};

// The refusal of the last take, with the operating system's error number
// (0 where there is none) and, for stores that have one, a detail text that
// never contains a secret.
struct TMoxRefusal {
    TMoxRefusalReason Reason = TMoxRefusalReason::None;
    int Error = 0;
    std::string Detail;
};

// A short English phrase for a reason ("held elsewhere", "no space left"...).
MOXLOCKER_EXPORT const char* MoxRefusalText(TMoxRefusalReason Reason) noexcept;

// Who holds a key, as far as it can be known (TMoxLocker::Holder).
struct TMoxHolder {
    std::string Host;            // host name
    std::string BootId;          // the host's boot id (Linux), to tell reboots apart
    long long Pid = 0;           // process id on Host
    std::uint64_t ProcessStart = 0;  // its start time, in clock ticks after boot
    std::string User;            // user name (or number)
    std::string Program;         // program name
    std::int64_t Since = 0;      // time of the take, seconds since 1970 (UTC)
    std::uint64_t FencingToken = 0;
    // True when the holder was seen alive just now (a process of this host);
    // false for a record of another host, which cannot be checked from here
    // and may outlive its holder (see docs/holder-records.md).
    bool Verified = false;
};

// What holds a key on the operating system, where a store's hold is such a
// thing (a folder store's open lock file); see TMoxLock::NativeHandle.
#ifdef _WIN32
using TMoxNativeHandle = void*;  // a HANDLE; nullptr for none
inline constexpr TMoxNativeHandle kMoxNoNativeHandle = nullptr;
#else
using TMoxNativeHandle = int;    // a file descriptor; -1 for none
inline constexpr TMoxNativeHandle kMoxNoNativeHandle = -1;
#endif
