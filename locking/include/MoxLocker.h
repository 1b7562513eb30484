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
//     } else if (locker.LastRefusal().Reason != TMoxRefusalReason::HeldElsewhere) {
//         ...                                   // the folder is broken: say why
//     }                                         // destroying the handle gives it back
//
// Keys are lower-cased (ASCII only) and must then consist of a-z, 0-9 and '_'.
// One locker may take a key it holds again: each take returns a new handle and
// counts one hold; the lock file is given back with the last hold.
//
// Where the locks live is a lock store. A plain folder path selects the
// folder store, which is always there. A location of the form
// "scheme://..." selects a store that a program registered with
// RegisterMoxLockStore (MoxLockStore.h); the etcd store is one.
//
// Threads: a locker and its handles belong to one thread at a time (nothing
// inside a locker is guarded). Separate lockers may be used from separate
// threads freely; they exclude each other exactly as separate processes do.
//
// ABI: TMoxLocker keeps its state behind a private pointer, so the shared
// library's ABI changes only when this header's declarations do; the SONAME
// is bumped with every such change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>
#if __cplusplus >= 202002L && __has_include(<stop_token>)
#include <stop_token>
#define MOXLOCKER_HAS_STOP_TOKEN 1
#endif

#include "MoxTypes.h"

// The user-visible texts of the locker's errors. They are resources: a program
// may replace them (for a translation, say) with SetMoxLockerMessages() before
// or while lockers run. "%s" in DirectoryNotAccessible stands for the folder;
// it is substituted literally, never interpreted as a printf format.
struct TMoxLockerMessages {
    std::string InvalidKeyName = "The keyname is invalid: ";
    std::string DirectoryNotAccessible = "SharedDirectory: %s is not accessable.";
    std::string LocksHeld = "Cannot change shared directory because there are locks.";
    std::string ModeMismatch = "The key is already held in the other mode: ";
};

// Replaces the message table for every locker of the program (thread-safe).
MOXLOCKER_EXPORT void SetMoxLockerMessages(TMoxLockerMessages Messages);
// A copy of the message table in force (thread-safe).
MOXLOCKER_EXPORT TMoxLockerMessages MoxLockerMessages();

// The library's free helpers live in a namespace of their own, so that a
// program's own GetTempDirectory or DirectoryExists cannot clash with them.
// A program written for them in the global namespace defines
// MOXLOCKER_GLOBAL_HELPERS before including this header.
namespace moxlocker {
// The platform's folder for temporary files, ending with a path separator
// (on POSIX std::filesystem::temp_directory_path(), which honours TMPDIR).
MOXLOCKER_EXPORT std::string GetTempDirectory();

// True exactly when Path names an existing directory.
MOXLOCKER_EXPORT bool DirectoryExists(const std::string& Path);
}  // namespace moxlocker

#ifdef MOXLOCKER_GLOBAL_HELPERS
using moxlocker::DirectoryExists;
using moxlocker::GetTempDirectory;
#endif

class TMoxLocker;
class TMoxStoreHold;

namespace moxlocker_detail {
struct LockEntry;
struct TWaitStop;
}  // namespace moxlocker_detail

// One hold on a key. Handles are made only by TMoxLocker's Acquire calls;
// destroying one gives its hold back. A handle that outlives its locker (or a
// ReleaseAll that already gave its key back) is inert: destroying it does
// nothing.
class TMoxLock {
public:
    MOXLOCKER_EXPORT ~TMoxLock();
    TMoxLock(const TMoxLock&) = delete;
    TMoxLock& operator=(const TMoxLock&) = delete;

    // False once the hold was given back by ReleaseAll or by the locker's
    // end, and false once the store has announced that the hold was lost
    // (see TMoxLocker::SetLostHandler).
    MOXLOCKER_EXPORT bool IsHeld() const noexcept;

    MOXLOCKER_EXPORT TMoxLockMode Mode() const noexcept;

    // A number that grows with every grant of this key, for stores that can
    // keep one (the etcd store: the key's create revision; a network
    // folder: the lock file's holder record). A resource that remembers the
    // largest token it has seen can refuse a holder that lost its lock
    // without knowing. Tokens grow, but not by one: on a network folder a
    // process that takes a key again and again is handed the next tokens of
    // a block that its first take reserved, and the next process continues
    // above that block. 0 where the store has no tokens (a local folder,
    // whose holds cannot be lost).
    MOXLOCKER_EXPORT std::uint64_t FencingToken() const noexcept;

    using TNativeHandle = TMoxNativeHandle;
    // The open lock file that holds the key (-1 or nullptr once inert, or
    // where the store is no folder). It stays the locker's: never close or
    // unlock it. It exists so that a program can let a child process share
    // the hold: a child that inherits a duplicate of it holds the key
    // together with this locker, until both have let go (this is how the
    // moxlock tool keeps a key held while its command runs, even if the tool
    // itself is killed). Once the locker gives the key back it deletes the
    // file, so a child's leftover duplicate then holds a nameless file and
    // blocks nobody. On Windows the delete fails beside an open duplicate:
    // the key stays held until that is closed.
    MOXLOCKER_EXPORT TNativeHandle NativeHandle() const noexcept;

private:
    friend class TMoxLocker;
    TMoxLock(TMoxLocker* Locker, moxlocker_detail::LockEntry* Entry) noexcept;

    moxlocker_detail::LockEntry* FEntry;  // the table entry this hold counts on
    TMoxLocker* FLocker;                  // the issuing locker; null when inert
    TMoxLock* FPrevHandle = nullptr;      // the entry's other handles, so the
    TMoxLock* FNextHandle = nullptr;      // entry can make them inert when it goes
};

// Takes named locks in one shared directory (or store) and counts repeated
// takes.
class TMoxLocker {
public:
    // Starts on moxlocker::GetTempDirectory(), taken as it is (not checked).
    MOXLOCKER_EXPORT TMoxLocker();
    // Gives back every lock file still held, whatever the counts (ReleaseAll).
    MOXLOCKER_EXPORT ~TMoxLocker();
    TMoxLocker(const TMoxLocker&) = delete;
    TMoxLocker& operator=(const TMoxLocker&) = delete;

    // Takes one hold on Key. Returns a new handle, or nullptr when the key is
    // held elsewhere or its lock file cannot be had at all; LastRefusal()
    // then tells which. Throws EMoxLockerException for an invalid key
    // (checked first; a key longer than kMoxMaxKeyLength is invalid) or an
    // inaccessible shared directory (missing, or gone since it was set). A
    // key this locker already holds is taken again without touching the
    // file system.
    [[nodiscard]] MOXLOCKER_EXPORT std::unique_ptr<TMoxLock> Acquire(std::string Key);

    // Like Acquire, but while the key is held elsewhere, waits up to Timeout
    // for it to be given back, and then takes it. Returns nullptr when the
    // time is up. A Timeout of zero (or less) makes exactly one try, like
    // Acquire. The key checks, their order and errors, and the count for a
    // key this locker already holds (taken at once) are Acquire's.
    //
    // Only a key held elsewhere is waited for: a lock file that cannot be had
    // at all (see TMoxRefusalReason) ends the wait with nullptr at once, and
    // a folder that goes away while waiting ends it with Acquire's
    // inaccessible-folder exception. The wait costs no CPU while nothing
    // happens to the key: on a folder the waiter sleeps in the lock queue -
    // the kernel's on a local folder, the file server's on NFSv3 and
    // NFSv4.1+ - woken by the unlock itself. The blocking lock call is made
    // by a task of the library that shares the program's memory and is not
    // one of its threads; a deadline or a stop ends the wait by killing that
    // task. The library installs no signal handler and sends no signal to a
    // thread of the program, and the waiting thread's signal mask is left as
    // it was. A stopped program takes nothing while it is stopped. On SMB
    // and NFSv4.0 a waiter looks again after naps, from 1 ms backing off
    // to 250 ms. Waiters are not queued: whoever tries
    // first after a release gets the key. Nothing but the deadline, or the
    // stop token of the overloads below, ends a wait early (a signal
    // handler's EINTR does not), and a thread that waits for a key it holds
    // through another locker waits for itself.
    [[nodiscard]] MOXLOCKER_EXPORT std::unique_ptr<TMoxLock> AcquireWithin(std::string Key, std::chrono::milliseconds Timeout);
    // Any other duration (1.5s, 500us): rounded up to whole milliseconds, so
    // that a wait shorter than one is still a wait and not a single try.
    template <class Rep, class Period>
    [[nodiscard]] std::unique_ptr<TMoxLock> AcquireWithin(std::string Key, std::chrono::duration<Rep, Period> Timeout) {
        return AcquireWithin(std::move(Key), WaitMilliseconds(Timeout));
    }

    // AcquireWithin with no time limit: returns a handle, or nullptr only
    // when the lock file cannot be had at all (see AcquireWithin).
    [[nodiscard]] MOXLOCKER_EXPORT std::unique_ptr<TMoxLock> AcquireWaiting(std::string Key);

    // The shared counterparts: any number of lockers (threads, processes,
    // hosts) may hold a key shared at once; an exclusive holder refuses them
    // and they refuse it. Keys, errors, counts and handles as above. Taking a
    // key in one mode while this locker holds it in the other throws
    // EMoxLockerException (ModeMismatch): there is no silent upgrade, since
    // converting a lock means dropping it first and a writer could slip in.
    [[nodiscard]] MOXLOCKER_EXPORT std::unique_ptr<TMoxLock> AcquireShared(std::string Key);
    [[nodiscard]] MOXLOCKER_EXPORT std::unique_ptr<TMoxLock> AcquireSharedWithin(std::string Key, std::chrono::milliseconds Timeout);
    template <class Rep, class Period>
    [[nodiscard]] std::unique_ptr<TMoxLock> AcquireSharedWithin(std::string Key,
                                                                std::chrono::duration<Rep, Period> Timeout) {
        return AcquireSharedWithin(std::move(Key), WaitMilliseconds(Timeout));
    }
    [[nodiscard]] MOXLOCKER_EXPORT std::unique_ptr<TMoxLock> AcquireSharedWaiting(std::string Key);

#ifdef MOXLOCKER_HAS_STOP_TOKEN
    // The waits above, ended early by Stop from any other thread (a GUI's
    // Cancel button, a service's shutdown): a stop requested before or
    // during the wait returns nullptr at once with LastRefusal().Reason
    // Cancelled. A key that is free, or held by this locker, is still taken
    // when the stop was requested before the call: the first try is made
    // either way, so that a stop token never turns a free key into a refusal.
    [[nodiscard]] MOXLOCKER_EXPORT std::unique_ptr<TMoxLock> AcquireWithin(std::string Key, std::chrono::milliseconds Timeout,
                                                             std::stop_token Stop);
    [[nodiscard]] MOXLOCKER_EXPORT std::unique_ptr<TMoxLock> AcquireWaiting(std::string Key, std::stop_token Stop);
    [[nodiscard]] MOXLOCKER_EXPORT std::unique_ptr<TMoxLock> AcquireSharedWithin(std::string Key, std::chrono::milliseconds Timeout,
                                                                   std::stop_token Stop);
    [[nodiscard]] MOXLOCKER_EXPORT std::unique_ptr<TMoxLock> AcquireSharedWaiting(std::string Key, std::stop_token Stop);
    template <class Rep, class Period>
    [[nodiscard]] std::unique_ptr<TMoxLock> AcquireWithin(std::string Key, std::chrono::duration<Rep, Period> Timeout,
                                                          std::stop_token Stop) {
        return AcquireWithin(std::move(Key), WaitMilliseconds(Timeout), std::move(Stop));
    }
    template <class Rep, class Period>
    [[nodiscard]] std::unique_ptr<TMoxLock> AcquireSharedWithin(std::string Key,
                                                                std::chrono::duration<Rep, Period> Timeout,
                                                                std::stop_token Stop) {
        return AcquireSharedWithin(std::move(Key), WaitMilliseconds(Timeout), std::move(Stop));
    }
#endif

    // The refusal of this locker's last take (Reason None after a success).
    MOXLOCKER_EXPORT const TMoxRefusal& LastRefusal() const noexcept;

    // Gives back one hold of Lock, which then becomes inert. Null and inert
    // handles are ignored. Owners normally just destroy the handle instead.
    MOXLOCKER_EXPORT void Release(TMoxLock* Lock) noexcept;

    // Gives back every key this locker holds, the most recently first-taken
    // key first. Handles still out become inert.
    MOXLOCKER_EXPORT void ReleaseAll() noexcept;

    // The folder or store location as it was set.
    MOXLOCKER_EXPORT const std::string& SharedDirectory() const noexcept;
    // Throws EMoxLockerException when Value is not an accessible directory
    // (or a store location that cannot be used) or when any key is held (both
    // checked even if Value is the current folder). A relative folder is
    // made absolute here, once: a later chdir does not move the locker.
    MOXLOCKER_EXPORT void SetSharedDirectory(const std::string& Value);

    // Who holds Key now, where that can be known: on a local folder, a
    // process of this host that holds its lock file (found through the
    // kernel's lock table); on a network folder, the holder record that its
    // exclusive holder wrote into the file. Nothing when the key is free or
    // its holder cannot be known (a reader, a foreign flock user, a record
    // that is stale or unreadable). Never takes or tries to take the key, so
    // it cannot make anybody's take fail. Throws for an invalid key, as
    // Acquire does.
    MOXLOCKER_EXPORT std::optional<TMoxHolder> Holder(std::string Key);

    struct THeldKey {
        std::string Key;
        int Count = 0;
        TMoxLockMode Mode = TMoxLockMode::Exclusive;
    };
    // The keys held, in the order they were first taken, with their hold
    // counts and modes. A key whose hold the store has lost is not listed.
    MOXLOCKER_EXPORT std::vector<THeldKey> HeldLocks() const;

    // HeldLocks without the modes, from before there were shared holds.
    [[deprecated("use HeldLocks()")]] std::vector<std::pair<std::string, int>> HeldKeys() const {
        std::vector<std::pair<std::string, int>> Keys;
        for (THeldKey& Held : HeldLocks()) {
            Keys.emplace_back(std::move(Held.Key), Held.Count);
        }
        return Keys;
    }

    // Called when the store announces that a hold of this locker was lost
    // (a lease that could not be kept alive, say): once per key, from a
    // thread of the store, after the key's handles have turned IsHeld()
    // false. Keep it short and thread-safe. A locker on a local folder never
    // calls it: a local hold ends only with its holder.
    MOXLOCKER_EXPORT void SetLostHandler(std::function<void(const std::string& Key)> Handler);

    // Key after ASCII lower-casing is non-empty, no longer than
    // kMoxMaxKeyLength, and uses only a-z, 0-9 and '_'.
    MOXLOCKER_EXPORT static bool IsValidKeyName(std::string Key);
    // Key (already lower-cased) is non-empty and uses only the key alphabet.
    MOXLOCKER_EXPORT static bool HasValidChars(std::string_view Key) noexcept;
    // Returns when Dir is an accessible directory; otherwise throws with
    // Context + ":" + the DirectoryNotAccessible text.
    MOXLOCKER_EXPORT static void CheckDirectory(const std::string& Dir, std::string_view Context);

    // The 37 characters a key may use, in order.
    static constexpr std::string_view FValidChars = "abcdefghijklmnopqrstuvwxyz0123456789_";

    // Timeout in whole milliseconds, rounded up; one beyond what
    // milliseconds hold is as good as no limit.
    template <class Rep, class Period>
    static std::chrono::milliseconds WaitMilliseconds(std::chrono::duration<Rep, Period> Timeout) {
        using Fine = std::chrono::duration<long double, std::milli>;
        if (!(Timeout > Timeout.zero())) return std::chrono::milliseconds(0);
        if (Fine(Timeout) >= Fine(std::chrono::milliseconds::max())) return std::chrono::milliseconds::max();
        return std::chrono::ceil<std::chrono::milliseconds>(Timeout);
    }

private:
    struct TState;
    std::unique_ptr<TMoxLock> AcquireBy(std::string& Key, TMoxLockMode Mode,
                                        std::optional<std::chrono::steady_clock::time_point> Deadline,
                                        moxlocker_detail::TWaitStop* Stop = nullptr);
    std::unique_ptr<TMoxLock> AcquireFor(std::string& Key, TMoxLockMode Mode,
                                         std::chrono::milliseconds Timeout,
                                         moxlocker_detail::TWaitStop* Stop = nullptr);

    std::unique_ptr<TState> FState;
};

// One key of one locker as a standard lock: TMoxNamedLock meets Lockable,
// TimedLockable, SharedLockable and SharedTimedLockable, so std::unique_lock,
// std::scoped_lock, std::lock_guard and std::shared_lock take it as they
// take a mutex:
//
//     TMoxNamedLock Db(locker, "Database");
//     std::unique_lock<TMoxNamedLock> Guard(Db, std::chrono::seconds(5));
//     if (Guard.owns_lock()) ...                  // held, or the time ran out
//
// lock() and lock_shared() wait as AcquireWaiting does; the try_ forms
// return false only while the key is held elsewhere (or the time ran out).
// Every other refusal - a lock file that cannot be had at all - throws
// EMoxLockerException with its reason, for waiting would not help and a
// false would read as "busy"; so do the locker's own errors (an invalid key,
// an inaccessible folder). One TMoxNamedLock holds at most one hold at a
// time: taking it again while it holds throws std::system_error
// (resource_deadlock_would_occur), and releasing it while it holds nothing
// throws std::system_error (operation_not_permitted), as std::unique_lock
// does. Like its locker, it belongs to one thread at a time.
class TMoxNamedLock {
public:
    TMoxNamedLock(TMoxLocker& Locker, std::string Key) : FLocker(&Locker), FKey(std::move(Key)) {}
    TMoxNamedLock(const TMoxNamedLock&) = delete;
    TMoxNamedLock& operator=(const TMoxNamedLock&) = delete;

    void lock() { Take([this] { return FLocker->AcquireWaiting(FKey); }); }
    bool try_lock() { return Take([this] { return FLocker->Acquire(FKey); }); }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& Timeout) {
        return Take([&] { return FLocker->AcquireWithin(FKey, Timeout); });
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& Deadline) {
        return try_lock_for(Deadline - Clock::now());
    }
    void unlock() { Give(); }

    void lock_shared() { Take([this] { return FLocker->AcquireSharedWaiting(FKey); }); }
    bool try_lock_shared() { return Take([this] { return FLocker->AcquireShared(FKey); }); }
    template <class Rep, class Period>
    bool try_lock_shared_for(const std::chrono::duration<Rep, Period>& Timeout) {
        return Take([&] { return FLocker->AcquireSharedWithin(FKey, Timeout); });
    }
    template <class Clock, class Duration>
    bool try_lock_shared_until(const std::chrono::time_point<Clock, Duration>& Deadline) {
        return try_lock_shared_for(Deadline - Clock::now());
    }
    void unlock_shared() { Give(); }

    // The hold while there is one (its fencing token, whether the store has
    // lost it, its mode), else nullptr.
    TMoxLock* Hold() const noexcept { return FHold.get(); }
    const std::string& Key() const noexcept { return FKey; }
    TMoxLocker& Locker() const noexcept { return *FLocker; }

private:
    // Refused before the take: a second hold that this one handle slot
    // could not keep must not be taken at all.
    template <class TAcquire>
    bool Take(TAcquire Acquire) {
        if (FHold) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "TMoxNamedLock " + FKey + ": already held");
        }
        std::unique_ptr<TMoxLock> Taken = Acquire();
        if (Taken) {
            FHold = std::move(Taken);
            return true;
        }
        const TMoxRefusal& Refusal = FLocker->LastRefusal();
        if (Refusal.Reason == TMoxRefusalReason::HeldElsewhere) return false;
        std::string Text = "Cannot lock " + FKey + ": " + MoxRefusalText(Refusal.Reason);
        if (Refusal.Error != 0) Text += " (" + std::generic_category().message(Refusal.Error) + ")";
        if (!Refusal.Detail.empty()) Text += ": " + Refusal.Detail;
        throw EMoxLockerException(Text);
    }
    void Give() {
        if (!FHold) {
            throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                    "TMoxNamedLock " + FKey + ": not held");
        }
        FHold.reset();
    }

    TMoxLocker* FLocker;
    std::string FKey;
    std::unique_ptr<TMoxLock> FHold;
};
