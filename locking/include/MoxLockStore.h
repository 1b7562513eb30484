// The lock-store interface: where a TMoxLocker's locks live.
//
// A locker knows keys, counts, handles, deadlines, cancellation and messages;
// a store knows how one key is taken, waited for and given up in one place -
// a folder, or a coordination service such as etcd. Every store is a peer
// behind this interface, the folder stores included: a store is enabled by
// registering a factory for the form of location it serves, a scheme
// ("etcd" for "etcd://...") or, for the folder store of the platform, the
// empty scheme, which stands for a plain path:
//
//     RegisterMoxLockStore("etcd", [](const std::string& Location) { ... });
//     locker.SetSharedDirectory("etcd://10.0.0.5:2379/myapp/");
//
// The stores built into the library register themselves (the build's list of
// stores); others live in their own libraries and are registered by the
// program that links them.
//
// The contract. Every store keeps these promises; the conformance suite
// (tests/conformance) checks each of them on every store and location:
//
// 1. Exclusion. While one locker holds a key exclusively, every other locker
//    within the store's scope (Capabilities().Scope) is refused it - in this
//    process (two stores of one location in one process exclude each other
//    exactly as two processes do), in other processes and, for Hosts, on
//    other hosts. Shared holds coexist with shared holds only. Readers are
//    refused by a writer and by nothing else - a writer that holds the key,
//    or, where the store gives waiting writers their turn (WritersTurn), one
//    that waits for it (from its BeginWait to its EndWait): new readers then
//    yield to it as to a holder, and are let in as soon as it holds the key
//    or stops waiting. A waiter that cannot take a free key (a stopped
//    process) does not keep readers out for longer than a moment - except
//    where waiters queue in a server that grants them the key at a release
//    (etcd, PostgreSQL): a stopped waiter whose turn comes then holds the
//    key, as a stopped holder does, until its lease or session ends.
// 2. Honest refusals. A try answers HeldElsewhere only when another holder
//    holds the key; a key that cannot be had answers the reason that says
//    why (TMoxRefusalReason), and a store that cannot be reached answers
//    Unavailable with a Detail. An error is never reported as "held
//    elsewhere".
// 3. A hold is real until it is given up or announced lost. A store whose
//    holds can end by themselves (a lease) renews them for as long as they
//    are held, whatever happened before the take, and never hands out a hold
//    it cannot prove alive at that moment. When it loses one, IsLost() turns
//    true and the lost handler is called exactly once for it.
// 4. Give-up touches only what the take made: a name that no longer leads to
//    the held thing is left alone.
// 5. Fencing tokens, where a store has them, grow strictly with every
//    exclusive grant of a key for as long as the key's record exists (a
//    shared hold may carry 0: readers write nothing), and never wrap: a
//    store that cannot issue a larger token refuses the take (Other, with a
//    Detail) instead of issuing 0, which means "no token".
// 6. Waiting. Wait returns when something happened that may have freed the
//    key, at Until, on Interrupt, or early for no reason; it never waits on
//    a thing that is no longer the key's (a deleted lock file, a lost
//    watch). Where WakesOnRelease, a release wakes a waiter within a few
//    milliseconds. Interrupt ends a running or the next Wait at once, from
//    any thread: no wait outlives its stop by more than a round trip.
// 7. Threads. A store object, its attempts and holds belong to the locker's
//    thread at a time, except IsLost(), Interrupt() and the lost handler. A
//    thread that a store starts blocks every signal, so that the program's
//    signal handlers run on the program's threads only. A store installs no
//    signal handler and sends no signal to a thread of the program, and a
//    waiting thread's signal mask is as it was after the wait.
// 8. Lifetime. A hold never outlives its store: the locker gives every hold
//    up before it destroys the store. A store that ends gives back (or
//    revokes) whatever it still holds.
// 9. Secrets. No text a store produces (an exception, a Detail, a listing)
//    contains a password or a private key; control characters in a Detail
//    are escaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MoxTypes.h"

#ifndef _WIN32
#include <signal.h>
#endif

// One key held in a store. Destroying it gives the key up (it must not throw,
// and it must give up only what it took).
class MOXLOCKER_EXPORT TMoxStoreHold {
public:
    virtual ~TMoxStoreHold();

    // The operating system's object that holds the key, for stores whose
    // hold is one (a folder store's open lock file), so that a program can
    // let a child process share the hold (TMoxLock::NativeHandle); every
    // other store keeps the default, kMoxNoNativeHandle.
    virtual TMoxNativeHandle NativeHandle() const noexcept;
    // See TMoxLock::FencingToken; 0 where the store keeps none.
    virtual std::uint64_t FencingToken() const noexcept;
    // True once the store knows the hold is gone (a lease that expired).
    // Called from any thread.
    virtual bool IsLost() const noexcept;
};

// How far a store's exclusion reaches: the lockers of this process only, of
// this host, or of every host that reaches the location.
enum class TMoxExclusionScope { Process, Host, Hosts };

// What a store offers, declared once (TMoxLockStore::Capabilities). The
// locker and the conformance suite act on these, never on a store's name: a
// case that needs a promise runs where the store makes it, and is skipped
// with the reason where it does not.
struct TMoxStoreCapabilities {
    TMoxExclusionScope Scope = TMoxExclusionScope::Host;
    // Exclusive holds carry tokens that grow strictly with every grant
    // (promise 5).
    bool FencingTokens = false;
    // A hold can end by itself - a lease, a session, a server that gave the
    // lock away - and is then announced (promise 3).
    bool HoldsCanBeLost = false;
    // Wait returns soon after the key is released, not at its next look.
    bool WakesOnRelease = false;
    // A waiting writer holds back readers that come after it (promise 1).
    bool WritersTurn = false;
    // Holds are an object of the operating system that a child process can
    // share (TMoxStoreHold::NativeHandle).
    bool NativeHandle = false;
};

// The library's one back-off between looks, for a store that has no better
// way to learn that a key came free: naps that double from 1 ms up to a
// quarter second, each ended at once by Interrupt from any thread. The
// default TMoxTakeAttempt::Wait sleeps in one.
class MOXLOCKER_EXPORT TMoxBackOff {
public:
    TMoxBackOff();
    ~TMoxBackOff();
    TMoxBackOff(const TMoxBackOff&) = delete;
    TMoxBackOff& operator=(const TMoxBackOff&) = delete;

    // The next nap is the first, short one again (a new wait).
    void Reset() noexcept;
    // Sleeps the next nap, or until Until if that comes first, or until an
    // Interrupt. An Interrupt that came while no nap ran ends the next one.
    void SleepUntil(std::chrono::steady_clock::time_point Until);
    void Interrupt() noexcept;

    static constexpr std::chrono::milliseconds kFirstNap{1};
    static constexpr std::chrono::milliseconds kLongestNap{250};

private:
    struct TState;
    std::unique_ptr<TState> FState;
    std::chrono::milliseconds FNap = kFirstNap;
};

// One key's take in progress: tried once, or again and again while it is
// held elsewhere. The attempt may keep resources between tries (the folder
// store keeps its open file, so that its tries do not wake other waiters).
//
// The locker drives it in one way only:
//
//     Try
//     while the answer is HeldElsewhere and the caller waits:
//         BeginWait (once)            the take has become a wait
//         Wait(Deadline)              until it may be free, the deadline or a stop
//         Try
//     EndWait (if BeginWait was called)
//
// and calls Interrupt from the thread that asks for a stop. A store keeps
// the contract with Try alone; it overrides Wait and Interrupt where it can
// sleep better than the back-off (a lock queue, a change notification, a
// watch), and BeginWait / EndWait where a waiter must be known to others (a
// writer's turn, a place in a queue).
class MOXLOCKER_EXPORT TMoxTakeAttempt {
public:
    virtual ~TMoxTakeAttempt();

    // One try. On success Hold receives the hold and the result's Reason is
    // None; otherwise Hold is untouched and the result says why. A store
    // that cannot be reached answers Unavailable with a Detail; the locker
    // turns that into its inaccessible-folder exception.
    virtual TMoxRefusal Try(std::unique_ptr<TMoxStoreHold>& Hold) = 0;

    // The first try answered HeldElsewhere and the caller waits, until a
    // deadline or a stop: from now on the attempt is a waiter (a writer that
    // holds later readers back, a place in a queue). The default does
    // nothing but make the back-off start short.
    virtual void BeginWait();
    // The wait is over - taken, timed out, stopped, or failed - and every
    // trace of the waiter goes (readers held back are let in at once).
    // Called once after every BeginWait, before EndTake.
    virtual void EndWait() noexcept;

    // Sleeps until something happened that may have freed the key, until
    // Until (time_point::max(): no deadline), or until Interrupt; may return
    // early for no reason (the locker just tries again). It never sleeps on
    // a thing that is no longer the key's (a deleted lock file, a lost
    // watch), installs no signal handler and sends no signal to a thread of
    // the program. The default naps in the back-off.
    virtual void Wait(std::chrono::steady_clock::time_point Until);
    // Ends the running Wait, or else the next one, at once. Called from any
    // thread while the attempt lives. A store that overrides Wait overrides
    // this too.
    virtual void Interrupt() noexcept;

protected:
    // The default Wait's naps, for a store whose own way to wait is not
    // always there (no inotify instance left, say).
    TMoxBackOff& BackOff() noexcept { return FBackOff; }

private:
    TMoxBackOff FBackOff;
};

// What a store can tell about one key of its location, for administrators
// (`moxlock --status`). Stores list what they can see without taking
// anything: the folder store every lock file, the etcd store every held key.
enum class TMoxKeyCondition {
    Free,      // nobody holds it (as far as this host can tell)
    Held,      // held, in Mode
    Unknown,   // may be held on another host, which cannot be seen from here
    Unusable,  // blocked by something no locker can take (a planted object...)
};

// One holder of a key, as far as it is known.
struct TMoxKeyHolder {
    // Pid 0: a holder that cannot be named (a value no locker wrote).
    // Verified false: as the holder's record says, not checked from here.
    TMoxHolder Holder;
    // A process of this host, seen in its lock table (rather than named by
    // a record or by the store's server).
    bool SeenHere = false;
};

// One waiter for a key, where the store can see its waiters (the folder
// store this machine's, in the kernel's lock table; the etcd store its queues).
struct TMoxKeyWaiter {
    TMoxKeyHolder Waiter;  // who waits, as a holder would be named
    TMoxLockMode Mode = TMoxLockMode::Exclusive;  // what it waits to take
};

struct TMoxKeyState {
    std::string Key;          // as the store names it (a foreign name is escaped by the reader)
    TMoxKeyCondition Condition = TMoxKeyCondition::Held;
    TMoxLockMode Mode = TMoxLockMode::Exclusive;
    std::vector<TMoxKeyHolder> Holders;
    // Who waits for it, first in turn first, where the store can see its
    // waiters; empty where it cannot.
    std::vector<TMoxKeyWaiter> Waiters;
    // Not written by a locker (a foreign file or value under the location),
    // yet it blocks the key; Note says what it is.
    bool Foreign = false;
    std::string Note;
};

// A location described and checked (`moxlock --check`): is it fit for locks
// that exclude every host that can reach it?
struct TMoxLocationReport {
    bool FitAcrossHosts = false;
    std::vector<std::string> Findings;  // "file system:   nfs4 (...)", one line each
    std::string Verdict;                // one line: "fit: ...", "not fit: ..."
};

// A place where keys are held. One store object belongs to one locker and,
// like the locker, to one thread at a time - except for the lost handler,
// which it may call from a thread of its own.
class MOXLOCKER_EXPORT TMoxLockStore {
public:
    virtual ~TMoxLockStore();

    // What this store offers at its location (it may differ by location: a
    // local folder and a network folder of one store). Asked once, cheaply.
    virtual TMoxStoreCapabilities Capabilities() const noexcept = 0;

    // Prepares a take of Key (lower-cased, valid) in Mode and returns its
    // attempt. Takes nothing yet. The attempt belongs to the store and stays
    // valid until EndTake: a locker makes one take at a time, so a store may
    // keep one attempt and ready it again for every take - a refusal, the
    // commonest answer of a busy key, then allocates nothing.
    virtual TMoxTakeAttempt& BeginTake(std::string_view Key, TMoxLockMode Mode) = 0;
    // Ends the take that BeginTake began, whatever its outcome (also when a
    // try threw): lets go of what its tries kept (an open file, a watch).
    virtual void EndTake() noexcept = 0;

    // Who holds Key (lower-cased, valid), if that can be known; see
    // TMoxLocker::Holder. Must not take or try to take the key. The default
    // knows nothing.
    virtual std::optional<TMoxHolder> Holder(std::string_view Key);

    // Called once when the locker is given a handler for lost holds; the
    // store calls it with the key of a hold that is lost (after its IsLost()
    // turned true). Stores whose holds cannot be lost ignore it.
    virtual void SetLostHandler(std::function<void(const std::string& Key)> Handler);

    // The administrative part, optional. The keys of the location, sorted,
    // as far as the store can see them (nothing when it cannot list); never
    // takes or tries to take a key, so it cannot make anybody's take fail.
    virtual std::vector<TMoxKeyState> ListKeys();
    // The state of one key (lower-cased, valid), as ListKeys would list it;
    // nothing when it is not listed. The default looks through ListKeys.
    virtual std::optional<TMoxKeyState> KeyState(std::string_view Key);
    // The location described and checked; may take and give up a scratch
    // key of its own. The default says only that the store could be made.
    virtual TMoxLocationReport Describe();
};

// Makes a store for Location, or throws EMoxLockerException whose text says
// why the location cannot be used (malformed, unreachable, refused; empty
// when there is nothing to add to "not accessible"); the locker appends that
// text to its inaccessible-folder message. A factory takes nothing and must
// not put a secret into its text.
using TMoxLockStoreFactory = std::function<std::unique_ptr<TMoxLockStore>(const std::string& Location)>;

// Enables a store for locations that begin with Scheme + "://", or with an
// empty Scheme for plain paths (thread-safe; registering a scheme again
// replaces its factory). Schemes are matched without regard to case.
MOXLOCKER_EXPORT void RegisterMoxLockStore(std::string Scheme, TMoxLockStoreFactory Factory);

// The scheme of Location, lower-cased ("etcd" for "ETCD://..."), or empty for
// a plain path: the one parser of the location grammar.
MOXLOCKER_EXPORT std::string MoxLocationScheme(std::string_view Location);

// Whether this program has a store for Scheme (as MoxLocationScheme gives
// it; empty for plain paths).
MOXLOCKER_EXPORT bool MoxHasLockStore(std::string_view Scheme);

// A store for Location from the registered factories, as the locker makes
// it (for tools that list or check a location without taking anything).
// Throws EMoxLockerException as SetSharedDirectory does.
MOXLOCKER_EXPORT std::unique_ptr<TMoxLockStore> MoxMakeLockStore(const std::string& Location);

// For a store whose location's path is a key prefix (etcd://HOSTS/PREFIX/):
// "scheme://h:2379" and "scheme://h:2379/" - or ".../app" and ".../app/" -
// are two spellings users write for one place, yet as prefixes they would
// name two key spaces ("appdb.lck" beside "app/db.lck"). Such a store refuses
// a location with hosts whose prefix does not end with '/': this is the
// refusal's text, with the spelling to use, or empty when the location is
// spelt right. A store whose path is something else (a database's name)
// does not call it.
MOXLOCKER_EXPORT std::string MoxKeyPrefixProblem(std::string_view Location);

// The location with everything that may be a secret removed, for messages:
// user-info ("user:password@") and the values of query options whose names
// suggest a secret (password, token, secret, key...).
MOXLOCKER_EXPORT std::string MoxLocationForDisplay(std::string_view Location);

#ifndef _WIN32
// Blocks every signal of the calling thread for as long as it lives, so that
// every thread started meanwhile - by the store itself, or inside a client
// library it calls (gRPC) - starts with every signal blocked (obligation 7).
// A signal sent to the process goes to any one thread that does not block
// it: a SIGCHLD that the program waits for with sigwaitinfo, or a SIGTERM it
// means to pass on, would otherwise be taken by a thread the program does not
// know of - and SIGCHLD's default there is to be thrown away.
class TMoxSignalsBlocked {
public:
    TMoxSignalsBlocked() noexcept {
        sigset_t All;
        sigfillset(&All);
        pthread_sigmask(SIG_SETMASK, &All, &FBefore);
    }
    ~TMoxSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &FBefore, nullptr); }
    TMoxSignalsBlocked(const TMoxSignalsBlocked&) = delete;
    TMoxSignalsBlocked& operator=(const TMoxSignalsBlocked&) = delete;

private:
    sigset_t FBefore;
};
#endif
