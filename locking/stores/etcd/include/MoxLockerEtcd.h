// The etcd lock store: the same named locks, counts and messages as on a
// folder, held on an etcd cluster instead.
//
//     #include "MoxLockerEtcd.h"
//
//     MoxLockerEtcd::Register();                 // once, before the first use
//     TMoxLocker locker;
//     locker.SetSharedDirectory("etcd://10.0.0.5:2379,10.0.0.6:2379/myapp/");
//     auto lock = locker.Acquire("Database");    // holds /myapp/database.lck
//
// A location is
//
//     etcd://[USER@]HOST[:PORT][,HOST[:PORT]...]/PREFIX[?OPTION=VALUE&...]
//     etcds://...                                 (the same over TLS)
//
// HOST is a name, an IPv4 address or a bracketed IPv6 address; PORT defaults
// to 2379. PREFIX is the start of every key's name in etcd, used like a
// folder: a plain prefix (end it with '/'), followed by the lock file name of
// the key (MoxLockFileName), so "Database" under "/myapp/" is the etcd key
// "/myapp/database.lck". Options (seconds may have a fraction):
//
//     lease=SECONDS         the locker's lease time (default 10; etcd
//                           grants at least its own minimum, 2 s by default;
//                           at least 4 when several members are listed)
//     dial-timeout=SECONDS  how long to look for a reachable member (default 5)
//     timeout=SECONDS       how long one request may take (default 5)
//     cacert=FILE cert=FILE key=FILE
//                           TLS files (etcds:// only): the CA that signed the
//                           members' certificates (default: the system's),
//                           and an optional client certificate and its key
//
// Secrets never go into a location, since locations appear in messages and
// in `moxlock --status`: a password there is refused. The environment gives
// what a location does not:
//
//     MOXLOCK_ETCD_USER           user name for etcd's authentication
//     MOXLOCK_ETCD_PASSWORD       its password, or
//     MOXLOCK_ETCD_PASSWORD_FILE  a file whose first line is the password
//     MOXLOCK_ETCD_CACERT, MOXLOCK_ETCD_CERT, MOXLOCK_ETCD_KEY
//                                 the TLS files, where the location names none
//
// How a key is held: each locker keeps one etcd lease from its first take to
// its end, renewed every third of the lease time. Every take puts a key
// bound to that lease into the key's folder, "<key>.lck/write/<lease>" for a
// writer and "<key>.lck/read/<lease>" for a reader, and the oldest holds, as
// etcd's concurrency.Mutex hands a key over: a writer's key when no key is
// older, a reader's when no writer's key is older. A take that does not wait
// puts its key only where nothing blocks it; a waiter's key waits in the
// folder and becomes its hold when the keys ahead of it go (no write on
// waking). Giving up deletes the key only while it is still bound to the
// lease. A holder that dies frees its keys when its lease runs out; a locker
// that ends (or whose location changes) revokes its lease, which frees them
// at once.
//
// A hold can be lost: when the lease cannot be renewed before it runs out
// (the cluster is unreachable, without quorum, or this process was stopped
// for longer than the lease), or the lease was revoked or the key deleted.
// The hold's IsHeld() turns false at the moment the lease runs out by this
// process's clock - which is never later than the cluster's - or when the
// store's watch of held keys sees the key deleted, and the locker's lost
// handler is called from a thread of the store (TMoxLocker::SetLostHandler).
// Each hold's FencingToken() is the etcd revision that created its key: it
// grows with every grant of every key on the cluster.
//
// Every key's value is a holder record (docs/holder-records.md) with token 0:
// on etcd the token is the key's create revision, which comes with the
// value. TMoxLocker::Holder answers from it, Verified: the key exists only
// while its holder renews the lease.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MoxTypes.h"
#include "moxlocker_etcd_export.h"
// A program that includes this header has the locker too; the store's own
// sources are built against the store contract alone.
#ifndef MOXLOCKER_ETCD_STORE_SOURCES
#include "MoxLocker.h"
#endif

namespace MoxLockerEtcd {

// Enables etcd:// and etcds:// locations for every locker of the program
// (thread-safe; calling it again changes nothing).
MOXLOCKER_ETCD_EXPORT void Register();

// True when Location names an etcd store.
MOXLOCKER_ETCD_EXPORT bool IsEtcdLocation(std::string_view Location) noexcept;

// One key held at a location, with every holder (one, or each reader).
struct THeldKey {
    std::string Key;
    TMoxLockMode Mode = TMoxLockMode::Exclusive;
    struct THolding {
        std::optional<TMoxHolder> Holder;  // none when the record is foreign
        std::uint64_t Token = 0;           // the create revision
        std::int64_t Lease = 0;
        std::string EtcdKey;  // the key in etcd that holds it
    };
    std::vector<THolding> Holders;
};

// The keys held at Location, sorted by key. Reads only: takes, renews and
// disturbs nothing. Throws EMoxLockerException, with the reason a locker
// would give, when the location cannot be used.
MOXLOCKER_ETCD_EXPORT std::vector<THeldKey> HeldKeys(const std::string& Location);

// Connects to Location as a locker would and describes the cluster in one
// line ("3 members, leader 127.0.0.1:2379, etcd 3.4.23"); throws
// EMoxLockerException when it cannot be used for locks.
MOXLOCKER_ETCD_EXPORT std::string CheckLocation(const std::string& Location);

}  // namespace MoxLockerEtcd
