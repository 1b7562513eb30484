// The lock-store interface: where a TMoxLocker's locks live.
//
// A locker knows keys, counts, handles, deadlines and messages; a store knows
// how one key is taken, waited for and given up in one place - a folder, or
// a coordination service such as etcd. The folder store is built in. Other
// stores live in their own libraries and are enabled by the program that
// links them, by registering a factory for a location scheme:
//
//     RegisterMoxLockStore("etcd", [](const std::string& Location) { ... });
//     locker.SetSharedDirectory("etcd://10.0.0.5:2379/myapp/");
//
// Nothing here knows about paths or descriptors: those stay inside the folder
// store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MoxLocker.h"

// One key held in a store. Destroying it gives the key up (it must not throw,
// and it must give up only what it took: a key that a store finds no longer
// its own is left alone).
class MOXLOCKER_EXPORT TMoxStoreHold {
public:
    virtual ~TMoxStoreHold();

    // The descriptor (or handle) that holds a folder's key; invalid elsewhere.
    virtual TMoxLock::TNativeHandle NativeHandle() const noexcept;
    // See TMoxLock::FencingToken; 0 where the store keeps none.
    virtual std::uint64_t FencingToken() const noexcept;
    // True once the store knows the hold is gone (a lease that expired).
    // Called from any thread.
    virtual bool IsLost() const noexcept;
};

// One key's take in progress: tried once, or again and again while it is
// held elsewhere. The attempt may keep resources between tries (the folder
// store keeps its open file, so that its tries do not wake other waiters).
class MOXLOCKER_EXPORT TMoxTakeAttempt {
public:
    virtual ~TMoxTakeAttempt();

    // One try. On success Hold receives the hold and the result's Reason is
    // None; otherwise Hold is untouched and the result says why. A store
    // that cannot be reached answers Unavailable with a Detail; the locker
    // turns that into its inaccessible-folder exception.
    virtual TMoxRefusal Try(std::unique_ptr<TMoxStoreHold>& Hold) = 0;

    // Whether WaitForChange can wake on a change of the key. When it cannot
    // (a network folder, whose other clients raise no event here), the
    // locker polls with a back-off instead.
    virtual bool CanWaitForChange() const noexcept = 0;

    // Sleeps until something happened that may have freed the key, or until
    // Until; may return early for no reason (the caller just tries again).
    virtual void WaitForChange(std::chrono::steady_clock::time_point Until) = 0;

    // Sleeps until the key may be free, with no deadline, for stores that can
    // block more cheaply than WaitForChange's loop (the folder store blocks
    // in the kernel's lock queue). The default is WaitForChange with no
    // limit. Returns false when the store cannot wait this way at all.
    virtual bool WaitForever();
};

// A place where keys are held. One store object belongs to one locker and,
// like the locker, to one thread at a time - except for the lost handler,
// which it may call from a thread of its own.
class MOXLOCKER_EXPORT TMoxLockStore {
public:
    virtual ~TMoxLockStore();

    // Prepares a take of Key (lower-cased, valid) in Mode. Takes nothing yet.
    virtual std::unique_ptr<TMoxTakeAttempt> BeginTake(std::string_view Key, TMoxLockMode Mode) = 0;

    // Who holds Key (lower-cased, valid), if that can be known; see
    // TMoxLocker::Holder. Must not take or try to take the key. The default
    // knows nothing.
    virtual std::optional<TMoxHolder> Holder(std::string_view Key);

    // Called once when the locker is given a handler for lost holds; the
    // store calls it with the key of a hold that is lost (after its IsLost()
    // turned true). Stores whose holds cannot be lost ignore it.
    virtual void SetLostHandler(std::function<void(const std::string& Key)> Handler);
};

// Makes a store for Location ("scheme://..."), or throws EMoxLockerException
// whose text says why the location cannot be used (malformed, unreachable,
// refused); the locker appends that text to its inaccessible-folder message.
// The text must not contain a secret.
using TMoxLockStoreFactory = std::function<std::unique_ptr<TMoxLockStore>(const std::string& Location)>;

// Enables a store for locations that begin with Scheme + "://" (thread-safe;
// registering a scheme again replaces its factory).
MOXLOCKER_EXPORT void RegisterMoxLockStore(std::string Scheme, TMoxLockStoreFactory Factory);

// The location with any user-info ("user:password@") removed, for messages.
MOXLOCKER_EXPORT std::string MoxLocationForDisplay(std::string_view Location);

#ifndef _WIN32
// The holder record of docs/holder-records.md, for stores that keep it
// elsewhere than in a lock file (the etcd store keeps it as its keys'
// values): the line for Holder; the holder of a line (nothing for a record
// that is not whole, not of version 1, or says that the key is free); and
// this process as a holder (Since and FencingToken 0).
MOXLOCKER_EXPORT std::string MoxFormatHolderRecord(const TMoxHolder& Holder);
MOXLOCKER_EXPORT std::optional<TMoxHolder> MoxParseHolderRecord(std::string_view Record);
MOXLOCKER_EXPORT TMoxHolder MoxThisProcessHolder();
#endif
