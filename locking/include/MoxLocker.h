// MoxLocker: named locks for programs that share a folder, with no lock server.
//
// A lock is named by a key ("Database"). It is held by holding the key's lock
// file, <folder><key>.lck, where <folder> is the shared directory used as a
// plain prefix (no separator is inserted, so give it a trailing '/'). Every
// program that uses this library on the same folder - in this process, in
// another process, or on another machine that mounts the same network folder -
// is refused the key while one locker holds it.
//
//     TMoxLocker locker;                        // starts on the temporary folder
//     locker.SetSharedDirectory("/srv/shared/");
//     if (std::unique_ptr<TMoxLock> lock = locker.Acquire("Database")) {
//         ...                                   // the key is ours
//     }                                         // destroying the handle gives it back
//
// Keys are lower-cased (ASCII only) and must then consist of a-z, 0-9 and '_'.
// One locker may take a key it holds again: each take returns a new handle and
// counts one hold; the lock file is given back with the last hold.
//
// Threads: a locker and its handles belong to one thread at a time (nothing
// inside a locker is guarded). Separate lockers may be used from separate
// threads freely; they exclude each other exactly as separate processes do.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The locker's only error type: an invalid key, an inaccessible folder, or a
// folder change while keys are held. A key held elsewhere is not an error.
class EMoxLockerException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The user-visible texts of the locker's errors. They are resources: a program
// may replace them (for a translation, say) with SetMoxLockerMessages() before
// or while lockers run. "%s" in DirectoryNotAccessible stands for the folder;
// it is substituted literally, never interpreted as a printf format.
struct TMoxLockerMessages {
    std::string InvalidKeyName = "The keyname is invalid: ";
    std::string DirectoryNotAccessible = "SharedDirectory: %s is not accessable.";
    std::string LocksHeld = "Cannot change shared directory because there are locks.";
};

// Replaces the message table for every locker of the program (thread-safe).
void SetMoxLockerMessages(TMoxLockerMessages Messages);
// A copy of the message table in force (thread-safe).
TMoxLockerMessages MoxLockerMessages();

// The platform's folder for temporary files, ending with a path separator
// (on POSIX std::filesystem::temp_directory_path(), which honours TMPDIR).
std::string GetTempDirectory();

// True exactly when Path names an existing directory.
bool DirectoryExists(const std::string& Path);

class TMoxLocker;

namespace moxlocker_detail {
struct LockEntry;

// FNV-1a: keys are short, and a plain hash costs the same for one held key
// as for ten thousand.
struct KeyHash {
    std::size_t operator()(std::string_view Key) const noexcept {
        std::size_t Hash = 14695981039346656037ULL;
        for (const char Char : Key) {
            Hash = (Hash ^ static_cast<unsigned char>(Char)) * 1099511628211ULL;
        }
        return Hash;
    }
};
}  // namespace moxlocker_detail

// One hold on a key. Handles are made only by TMoxLocker::Acquire; destroying
// one gives its hold back. A handle that outlives its locker (or a ReleaseAll
// that already gave its key back) is inert: destroying it does nothing.
class TMoxLock {
public:
    ~TMoxLock();
    TMoxLock(const TMoxLock&) = delete;
    TMoxLock& operator=(const TMoxLock&) = delete;

    // False once the hold was given back by ReleaseAll or by the locker's end.
    bool IsHeld() const noexcept { return FLocker != nullptr; }

#ifdef _WIN32
    using TNativeHandle = void*;  // a HANDLE
#else
    using TNativeHandle = int;    // a file descriptor
#endif
    // The open lock file that holds the key (-1 or nullptr once inert). It
    // stays the locker's: never close or unlock it. It exists so that a
    // program can let a child process share the hold: a child that inherits
    // a duplicate of it holds the key together with this locker, until both
    // have let go (this is how the moxlock tool keeps a key held while its
    // command runs, even if the tool itself is killed). Once the locker gives
    // the key back it deletes the file, so a child's leftover duplicate then
    // holds a nameless file and blocks nobody. On Windows the delete fails
    // beside an open duplicate: the key stays held until that is closed.
    TNativeHandle NativeHandle() const noexcept;

private:
    friend class TMoxLocker;
    TMoxLock(TMoxLocker* Locker, moxlocker_detail::LockEntry* LockFile) noexcept;

    moxlocker_detail::LockEntry* FLockFile;  // the table entry this hold counts on
    TMoxLocker* FLocker;                     // the issuing locker; null when inert
    TMoxLock* FPrevHandle = nullptr;         // the entry's other handles, so the
    TMoxLock* FNextHandle = nullptr;         // entry can make them inert when it goes
};

// Takes named locks in one shared directory and counts repeated takes.
class TMoxLocker {
public:
    // Starts on GetTempDirectory(), taken as it is (not checked).
    TMoxLocker();
    // Gives back every lock file still held, whatever the counts (ReleaseAll).
    ~TMoxLocker();
    TMoxLocker(const TMoxLocker&) = delete;
    TMoxLocker& operator=(const TMoxLocker&) = delete;

    // Takes one hold on Key. Returns a new handle, or nullptr when the key is
    // held elsewhere (or its lock file cannot be had at all). Throws
    // EMoxLockerException for an invalid key (checked first) or an
    // inaccessible shared directory. A key this locker already holds is taken
    // again without touching the file system.
    std::unique_ptr<TMoxLock> Acquire(std::string Key);

    // Like Acquire, but while the key is held elsewhere, waits up to Timeout
    // for it to be given back, and then takes it. Returns nullptr when the
    // time is up. A Timeout of zero (or less) makes exactly one try, like
    // Acquire. The key checks, their order and errors, and the count for a
    // key this locker already holds (taken at once) are Acquire's.
    //
    // Only a key held elsewhere is waited for: a lock file that cannot be had
    // at all (a directory, symbolic link or FIFO planted at its name, no
    // access, the folder gone while waiting) ends the wait with nullptr at
    // once. The wait costs no CPU to speak of. On a local folder the waiter
    // wakes as soon as a holder closes or deletes the lock file (inotify on
    // Linux), and looks again every quarter second in any case, for a foreign
    // holder that unlocks without closing. On a network folder, where change
    // notification does not cross machines, it polls, from 5 ms backing off
    // to 250 ms. Waiters are not queued: whoever tries first after a release
    // gets the key. Nothing but the deadline ends a wait early (a signal
    // handler's EINTR does not), and a thread that waits for a key it holds
    // through another locker waits for itself.
    std::unique_ptr<TMoxLock> AcquireWithin(std::string Key, std::chrono::milliseconds Timeout);

    // AcquireWithin with no time limit: returns a handle, or nullptr only
    // when the lock file cannot be had at all (see AcquireWithin).
    std::unique_ptr<TMoxLock> AcquireWaiting(std::string Key);

    // Gives back one hold of Lock, which then becomes inert. Null and inert
    // handles are ignored. Owners normally just destroy the handle instead.
    void Release(TMoxLock* Lock) noexcept;

    // Gives back every key this locker holds, the most recently first-taken
    // key first. Handles still out become inert.
    void ReleaseAll() noexcept;

    const std::string& SharedDirectory() const noexcept { return FSharedDirectory; }
    // Throws EMoxLockerException when Value is not an accessible directory or
    // when any key is held (both checked even if Value is the current folder).
    void SetSharedDirectory(const std::string& Value);

    // The keys held, in the order they were first taken, with their hold counts.
    std::vector<std::pair<std::string, int>> HeldKeys() const;

    // Key after ASCII lower-casing is non-empty and uses only a-z, 0-9 and '_'.
    static bool IsValidKeyName(std::string Key);
    // Key (already lower-cased) is non-empty and uses only the key alphabet.
    static bool HasValidChars(std::string_view Key) noexcept;
    // Returns when Dir is an accessible directory; otherwise throws with
    // Context + ":" + the DirectoryNotAccessible text.
    static void CheckDirectory(const std::string& Dir, std::string_view Context);

    // The 37 characters a key may use, in order.
    static constexpr std::string_view FValidChars = "abcdefghijklmnopqrstuvwxyz0123456789_";

private:
    // Without a deadline: one try.
    // Key is the caller's copy: it is lower-cased in place and moved into
    // the table on a first take.
    std::unique_ptr<TMoxLock> AcquireBy(std::string& Key,
                                        std::optional<std::chrono::steady_clock::time_point> Deadline);
    void RemoveEntry(std::list<moxlocker_detail::LockEntry>::iterator Entry) noexcept;

    std::string FSharedDirectory;
    // The table: entries in first-take order, and an index by key into them.
    std::list<moxlocker_detail::LockEntry> FLocks;
    std::unordered_map<std::string_view, std::list<moxlocker_detail::LockEntry>::iterator,
                       moxlocker_detail::KeyHash>
        FIndex;
    std::string FPathBuffer;  // reused to build lock file paths without allocating
};
