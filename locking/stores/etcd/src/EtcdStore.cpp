// The etcd lock store.
//
// Keys: every take of a key puts a key of its own into the key's folder,
// the location's prefix followed by the key's lock file name and a slash:
// for "Database" under "/myapp/", a writer's "/myapp/database.lck/write/
// <lease in hex>", a reader's the same under ".../read/". The key's create
// revision is the take's place. Its value, a holder record, also carries
// the number of the put that made it, so that a key an earlier put of the
// same name left is never taken for this take's hold.
//
// Leases: every locker has one session, and the session one lease for its
// whole life, granted by the first take and renewed every third of its time (a renewal is no write through the cluster's log;
// a grant and an expiry are). Each take binds its key to the lease, so the
// cluster deletes the keys of a holder that stops renewing. Only a lease that
// was lost is replaced; the session's end revokes it, freeing at once
// whatever a careless owner still held.
//
// Sharing: the lockers of one process on one cluster (the same members, TLS
// files, user and times) share one client - one channel per member - and one
// thread that renews each of their leases on its own schedule. A server with
// a thousand lockers thus runs as many threads and connections as one with a
// single locker. The leases stay the lockers' own, so that one locker's loss
// is announced to it alone.
//
// What "lost" means here: the cluster deletes a lease's keys no earlier than
// one lease time after it received the last renewal, and so no earlier than
// one lease time after this process sent it. A lease therefore counts as
// lost by this process's clock at (send time of the last answered renewal +
// its time to live): from that moment someone else may hold the keys. The
// steady clock goes on while a process is stopped (SIGSTOP, a frozen VM), so
// a holder that resumes after its lease sees IsLost() at its first look,
// before its renewal thread has run at all; that thread then announces the
// loss. Once lost, a lease never counts as held again, even if a late
// renewal answer arrives.
//
// Turns, as etcd's own concurrency.Mutex hands its key over, with readers
// and writers by arrival: the oldest key of the folder holds the key; a
// writer's key holds it when no key is older, a reader's when no writer's
// key is older. A take that does not wait puts its key only where nothing
// blocks it (one transaction; a refusal is a read). A waiter puts its key
// at once, whatever blocks it, and that one transaction also says what is
// ahead of it; it then watches the deletion of the nearest key ahead that
// blocks it (a writer any key, a reader a writer's), and when that goes,
// reads again. Once nothing is ahead, its queued key is the hold: waking
// writes nothing, and a hand-over costs the cluster one proposal, the
// give-up's delete. A stream of readers is held back by a writer that
// waits, since its key is older than theirs; a waiter that stops deletes
// its key, which wakes those behind it. Its fencing token is the key's
// create revision: every exclusive hold's key was created after the one
// before it was, and no key is created twice.
//
// Retries: a take's transaction may reach the cluster twice (the first
// answer lost with a member that died). The second then finds the very key
// the first put, with the value only this put writes, and it is the hold. A
// put whose answer never came is deleted when its take ends; one that
// commits later still is a key of our lease that no take of ours made - a
// stray, deleted by the next take of that key that meets it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include <grpc/support/log.h>

#include "EtcdClient.h"
#include "EtcdLocation.h"
#include "MoxLockStore.h"
#include "MoxHolderRecord.h"
#include "MoxLockerEtcd.h"

namespace moxlocker_etcd {
namespace {

using namespace std::chrono_literals;

// Every take of a key puts a key of its own into the key's folder,
// "<key>.lck/write/" for a writer and "<key>.lck/read/" for a reader, named
// by its lease in hex (see the top of the file).
constexpr std::string_view kWritersDir = "write/";
constexpr std::string_view kReadersDir = "read/";
// A lease as this process sees it (see the top of this file).
class TLease {
public:
    TLease(std::int64_t Id, TClock::duration Ttl, TClock::time_point Expires) : FId(Id), FTtl(Ttl), FExpires(Expires) {}

    std::int64_t Id() const noexcept { return FId; }
    TClock::duration Ttl() const noexcept { return FTtl; }

    bool IsLost() const noexcept {
        std::lock_guard<std::mutex> Lock(FMutex);
        if (!FLost && TClock::now() >= FExpires) FLost = true;
        return FLost;
    }
    TClock::time_point Expires() const noexcept {
        std::lock_guard<std::mutex> Lock(FMutex);
        return FExpires;
    }
    // A renewal sent at Sent was answered with Ttl: false when it came too
    // late (the lease already counts as lost, and stays so).
    bool Renewed(TClock::time_point Sent, TClock::duration Ttl) noexcept {
        std::lock_guard<std::mutex> Lock(FMutex);
        if (FLost || TClock::now() >= FExpires) {
            FLost = true;
            return false;
        }
        FExpires = std::max(FExpires, Sent + Ttl);
        return true;
    }
    void MarkLost() noexcept {
        std::lock_guard<std::mutex> Lock(FMutex);
        FLost = true;
    }
    // True the first time only: the loss is announced once.
    bool Announce() noexcept {
        std::lock_guard<std::mutex> Lock(FMutex);
        FLost = true;
        return !std::exchange(FAnnounced, true);
    }

private:
    const std::int64_t FId;
    const TClock::duration FTtl;
    mutable std::mutex FMutex;
    TClock::time_point FExpires;
    mutable bool FLost = false;
    bool FAnnounced = false;
};

// Text from a holder's record or from the cluster, made safe for a terminal:
// a backslash doubled; C0 and C1 controls, DEL, direction overrides and
// isolates, and bytes of no valid UTF-8 sequence as \xNN, byte by byte.
std::string Printable(std::string_view Text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string Out;
    Out.reserve(Text.size());
    auto Escape = [&](std::string_view Bytes) {
        for (const char Byte : Bytes) {
            const auto Value = static_cast<unsigned char>(Byte);
            Out.append("\\x").push_back(kHex[Value >> 4]);
            Out.push_back(kHex[Value & 15]);
        }
    };
    std::size_t At = 0;
    while (At < Text.size()) {
        const auto Lead = static_cast<unsigned char>(Text[At]);
        if (Lead < 0x80) {
            if (Lead == '\\') {
                Out += "\\\\";
            } else if (Lead < 0x20 || Lead == 0x7f) {
                Escape(Text.substr(At, 1));
            } else {
                Out.push_back(static_cast<char>(Lead));
            }
            ++At;
            continue;
        }
        // The length a lead byte announces, and the smallest code point
        // that needs it (smaller ones are overlong forms).
        const std::size_t Length = Lead >= 0xf0 && Lead <= 0xf4 ? 4 : Lead >= 0xe0 ? 3 : Lead >= 0xc2 ? 2 : 0;
        std::uint32_t Code = Length == 4 ? Lead & 7u : Length == 3 ? Lead & 15u : Lead & 31u;
        bool Valid = Length > 0 && Length <= 4 && At + Length <= Text.size() && Lead < 0xf5;
        for (std::size_t I = 1; Valid && I < Length; ++I) {
            const auto Next = static_cast<unsigned char>(Text[At + I]);
            Valid = (Next & 0xc0) == 0x80;
            Code = (Code << 6) | (Next & 0x3fu);
        }
        const std::uint32_t Least = Length == 4 ? 0x10000 : Length == 3 ? 0x800 : 0x80;
        Valid = Valid && Code >= Least && Code <= 0x10ffff && (Code < 0xd800 || Code > 0xdfff);
        const bool Hidden = Code <= 0x9f || (Code >= 0x202a && Code <= 0x202e) || (Code >= 0x2066 && Code <= 0x2069);
        if (!Valid) {
            Escape(Text.substr(At, 1));
            ++At;
        } else {
            if (Hidden) {
                Escape(Text.substr(At, Length));
            } else {
                Out.append(Text.substr(At, Length));
            }
            At += Length;
        }
    }
    return Out;
}

TMoxRefusal RefusalOf(const TEtcdClient& Client, const grpc::Status& Failure) {
    TMoxRefusal Refusal;
    Refusal.Detail = Printable(Client.Describe(Failure));
    switch (Failure.error_code()) {
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
        Refusal.Reason = TMoxRefusalReason::NoPermission;
        break;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:  // "mvcc: database space exceeded"
        Refusal.Reason = TMoxRefusalReason::NoSpace;
        break;
    default:
        Refusal.Reason = TMoxRefusalReason::Unavailable;
        break;
    }
    return Refusal;
}

std::string LeaseHex(std::int64_t Id) {
    char Text[17];
    std::snprintf(Text, sizeof Text, "%016llx", static_cast<unsigned long long>(Id));
    return Text;
}

// The value a take's put writes: this process as a holder, now, and the
// number of the put among its locker's (a field that readers of records
// ignore), which tells the key this very put made from one that an earlier
// put of the same name left. Token 0: on etcd the token is the key's create
// revision, which readers get with the value.
std::string RecordOfThisTake(std::uint64_t Put) {
    TMoxHolder Me = MoxThisProcessHolder();
    Me.Since = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    std::string Record = MoxFormatHolderRecord(Me);
    const std::size_t End = Record.find('\n');
    Record.insert(End == std::string::npos ? Record.size() : End, " put=" + std::to_string(Put));
    return Record;
}

// The holder a key's value names, with the key's token; nothing for a key
// that no locker wrote. Verified: the key exists only while its lease is renewed.
std::optional<TMoxHolder> HolderOf(const mvccpb::KeyValue& Entry) {
    // A locker binds every key to its lease: one bound to none was put there
    // by hand, whatever its value says, and would never run out.
    if (Entry.lease() == 0) return std::nullopt;
    std::optional<TMoxHolder> Holder = MoxParseHolderRecord(Entry.value());
    if (Holder) {
        Holder->FencingToken = static_cast<std::uint64_t>(Entry.create_revision());
        Holder->Verified = true;
    }
    return Holder;
}

// "pid 4242 (rsync) of alice on host build-7 since 2026-01-31T10:32:05Z".
// A record is anybody's text: the refusal that shows it is made printable.
std::string Describe(const TMoxHolder& Holder) {
    std::string Text = "pid " + std::to_string(Holder.Pid);
    if (!Holder.Program.empty()) Text += " (" + Holder.Program + ")";
    if (!Holder.User.empty()) Text += " of " + Holder.User;
    if (!Holder.Host.empty()) Text += " on host " + Holder.Host;
    const std::time_t Since = static_cast<std::time_t>(Holder.Since);
    std::tm Utc{};
    char Time[32];
    if (Holder.Since > 0 && gmtime_r(&Since, &Utc) != nullptr &&
        std::strftime(Time, sizeof Time, "%Y-%m-%dT%H:%M:%SZ", &Utc) > 0) {
        Text += std::string(" since ") + Time;
    }
    return Text;
}

// A key that blocks a take although no locker wrote it: nothing will ever
// give it up, so the refusal names it.
std::string Foreign(const std::string& Key) {
    return "blocked by the etcd key " + Key +
           ", a key not written by a locker (it stays until it is deleted, e.g. with etcdctl del)";
}

// One key of a key's folder, by its name after "<key>.lck/". A key under
// "write/" blocks as a writer does, any other as a reader does; only one
// that a locker made - under "write/" or "read/", named by the lease it is
// bound to - names a holder. Any other is foreign: nothing gives it up.
struct TFolderEntry {
    bool Writer = false;
    bool Locker = false;
};
TFolderEntry ClassifyEntry(std::string_view Name, std::int64_t Lease) {
    TFolderEntry Entry;
    Entry.Writer = Name.substr(0, kWritersDir.size()) == kWritersDir;
    const std::string_view Leaf =
        Entry.Writer ? Name.substr(kWritersDir.size())
                     : Name.substr(0, kReadersDir.size()) == kReadersDir ? Name.substr(kReadersDir.size()) : std::string_view();
    Entry.Locker = Lease != 0 && Leaf == LeaseHex(Lease);
    return Entry;
}

class TSession;

// What the lockers of one cluster share: the client, and the thread that
// renews their leases. The thread knows its sessions by address only: a
// session leaves before it goes, and waits while its renewal is under way,
// so that the thread never ends a session nor outlives its cluster.
class TCluster {
public:
    explicit TCluster(TEtcdLocation Location) : FClient(std::move(Location)), FWatcher(FClient) {}
    ~TCluster() {
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            FStopping = true;
        }
        FWake.notify_all();
        if (FRenewer.joinable()) FRenewer.join();
    }
    TCluster(const TCluster&) = delete;
    TCluster& operator=(const TCluster&) = delete;

    TEtcdClient& Client() noexcept { return FClient; }
    TKeyWatcher& Watcher() noexcept { return FWatcher; }

    void Add(TSession* Session) {
        std::lock_guard<std::mutex> Lock(FMutex);
        FSessions.push_back(Session);
    }
    void Remove(TSession* Session) {
        std::unique_lock<std::mutex> Lock(FMutex);
        FSessions.erase(std::remove(FSessions.begin(), FSessions.end(), Session), FSessions.end());
        FIdle.wait(Lock, [&] { return FBusy != Session; });
    }
    // A session's schedule changed (a new lease): the thread looks again,
    // started by the first lease of the cluster.
    void Wake() {
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            if (!FRenewer.joinable()) {
                const TMoxSignalsBlocked Blocked;
                FRenewer = std::thread([this] { Renew(); });
            }
        }
        FWake.notify_all();
    }

private:
    void Renew();

    TEtcdClient FClient;
    TKeyWatcher FWatcher;  // every held key of the cluster's lockers
    std::mutex FMutex;
    std::condition_variable FWake;
    std::condition_variable FIdle;
    std::vector<TSession*> FSessions;
    TSession* FBusy = nullptr;  // the one whose renewal is under way
    bool FStopping = false;
    std::thread FRenewer;
};

// Lockers on the same cluster with the same settings share a cluster; the
// prefix is each locker's own. Gone with its last session.
std::shared_ptr<TCluster> ClusterFor(TEtcdLocation Location) {
    Location.Prefix.clear();
    std::string Key = std::string(Location.Tls ? "s" : "p");
    for (const std::string* Part : {&Location.User, &Location.Password, &Location.CaFile, &Location.CertFile,
                                    &Location.KeyFile}) {
        Key += '\0' + *Part;
    }
    Key += '\0' + std::string(Location.UserInLocation ? "1" : "0");
    for (const auto Time : {Location.LeaseTime, Location.DialTimeout, Location.RequestTimeout}) {
        Key += '\0' + std::to_string(Time.count());
    }
    for (const std::string& Endpoint : Location.Endpoints) Key += '\0' + Endpoint;

    static std::mutex Mutex;
    static std::map<std::string, std::weak_ptr<TCluster>> Clusters;
    std::lock_guard<std::mutex> Lock(Mutex);
    std::erase_if(Clusters, [](const auto& Entry) { return Entry.second.expired(); });
    if (std::shared_ptr<TCluster> Known = Clusters[Key].lock()) return Known;
    auto Made = std::make_shared<TCluster>(std::move(Location));
    Clusters[Key] = Made;
    return Made;
}

// One locker's lease and holds, on its cluster's client.
class TSession {
public:
    explicit TSession(const TEtcdLocation& Location)
        : FCluster(ClusterFor(Location)), FClient(FCluster->Client()), FPrefix(Location.Prefix) {
        FCluster->Add(this);
    }

    ~TSession() {
        std::shared_ptr<TLease> Lease;
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            FStopping = true;
            Lease = FLease;
        }
        FRenewals.Cancel();
        FCluster->Remove(this);
        if (Lease && !Lease->IsLost()) {
            (void)FClient.LeaseRevoke(Lease->Id(), FClient.RequestDeadline());
        }
    }
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;

    TEtcdClient& Client() noexcept { return FClient; }
    const std::string& Prefix() const noexcept { return FPrefix; }

    // A number no earlier put of this locker had, for its value.
    std::uint64_t NextPut() noexcept { return ++FPuts; }
    // The lease takes bind keys to now (0: none).
    std::int64_t LeaseId() {
        std::lock_guard<std::mutex> Lock(FMutex);
        return FLease ? FLease->Id() : 0;
    }

    // The lease a take binds its key to, with at least half its time left
    // by this process's clock: the locker's one lease (renewed first when
    // its end is nearer), or a new one when there is none or it was lost.
    // Null, with Failure set, when none can be had.
    std::shared_ptr<TLease> LeaseForTake(grpc::Status& Failure) {
        std::unique_lock<std::mutex> Lock(FMutex);
        if (FLease && FLease->IsLost()) Announce(Lock, FLease);
        if (const std::shared_ptr<TLease> Lease = FLease) {
            if (!HasHalfLeft(*Lease)) {
                Lock.unlock();
                Failure = RenewNow(*Lease);
                Lock.lock();
                if (!Failure.ok() && !Lease->IsLost() && Failure.error_code() != grpc::StatusCode::NOT_FOUND) {
                    return nullptr;
                }
                if (!Failure.ok()) Lease->MarkLost();
            }
            if (Lease->IsLost()) {
                Announce(Lock, Lease);
            } else if (HasHalfLeft(*Lease)) {
                Failure = grpc::Status::OK;
                return Lease;
            } else {
                Failure = grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                       "the cluster answered the lease's renewal too slowly to take a key on it");
                return nullptr;
            }
        }
        Lock.unlock();

        const auto Seconds = std::max<std::int64_t>(
            1, std::chrono::ceil<std::chrono::seconds>(FClient.Location().LeaseTime).count());
        std::shared_ptr<TLease> Lease;
        for (int Attempt = 0; !Lease; ++Attempt) {
            etcdserverpb::LeaseGrantResponse Response;
            const auto Sent = TClock::now();
            Failure = FClient.LeaseGrant(Seconds, &Response, FClient.RequestDeadline());
            if (Failure.ok() && !Response.error().empty()) {
                Failure = grpc::Status(grpc::StatusCode::UNAVAILABLE, Response.error());
            }
            if (!Failure.ok()) return nullptr;
            const auto Ttl = std::chrono::seconds(Response.ttl());
            auto Granted = std::make_shared<TLease>(Response.id(), Ttl, Sent + Ttl);
            // A grant that took long (a member that hung first) leaves less
            // of the lease than the take may need: renewed at once, or given
            // back when it already counts as lost.
            if (HasHalfLeft(*Granted) || (RenewNow(*Granted).ok() && HasHalfLeft(*Granted))) {
                Lease = std::move(Granted);
                break;
            }
            (void)FClient.LeaseRevoke(Granted->Id(), FClient.RequestDeadline());
            if (Attempt == 1) {
                Failure = grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                       "the cluster answered too slowly: twice a lease of " + std::to_string(Seconds) +
                                           " s was granted with less than half of it left");
                return nullptr;
            }
        }

        Lock.lock();
        FLease = Lease;
        FRenewFailing = false;
        Lock.unlock();
        FCluster->Wake();
        return Lease;
    }

    // The cluster knows no such lease any more, or its key was written after
    // this process stopped counting on it: whatever is held on it is lost,
    // and it is given back so that the key it may still bind frees at once.
    void LeaseGone(const std::shared_ptr<TLease>& Lease, bool Revoke) {
        {
            std::unique_lock<std::mutex> Lock(FMutex);
            Lease->MarkLost();
            Announce(Lock, Lease);
        }
        if (Revoke) (void)FClient.LeaseRevoke(Lease->Id(), FClient.RequestDeadline());
    }

    // Registers a hold on Lease, unless the lease already counts as lost: a
    // hold is never born on a dead lease (nothing would announce its loss).
    // Checked under the lock that announcing takes, so that a lease lost
    // later announces this hold too. Its key is watched from Revision on:
    // a key deleted by anyone else (a revoked lease, etcdctl del, a lease
    // the cluster let run out) is lost as soon as the cluster says so, not
    // at the next renewal. Gone turns true then.
    bool HoldTaken(const void* Hold, const std::string& Key, const std::string& EtcdKey,
                   const std::shared_ptr<TLease>& Lease, std::int64_t CreateRevision, std::int64_t Revision,
                   const std::shared_ptr<std::atomic<bool>>& Gone) {
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            if (Lease->IsLost()) return false;
            FHolds.emplace(Hold, THeld{Key, Lease, Gone, 0, false});
        }
        const std::uint64_t Watch =
            FCluster->Watcher().Watch(FPrefix, EtcdKey, CreateRevision, Revision, [this, Hold] { KeyGone(Hold); });
        std::lock_guard<std::mutex> Lock(FMutex);
        const auto Found = FHolds.find(Hold);
        if (Found != FHolds.end()) Found->second.Watch = Watch;
        return true;
    }
    // Outside the session's lock: a deletion being told waits for it.
    void HoldGone(const void* Hold) {
        std::uint64_t Watch = 0;
        {
            std::lock_guard<std::mutex> Lock(FMutex);
            const auto Found = FHolds.find(Hold);
            if (Found == FHolds.end()) return;
            Watch = Found->second.Watch;
            FHolds.erase(Found);
        }
        if (Watch != 0) FCluster->Watcher().Forget(Watch);
    }

    // Waits for a handler that is running, so that an owner that clears it
    // before it goes away is never called afterwards.
    void SetLostHandler(std::function<void(const std::string&)> Handler) {
        std::lock_guard<std::mutex> Lock(FHandlerMutex);
        FHandler = std::move(Handler);
    }

private:
    // Marks Lease lost and, the first time, tells the handler about every key
    // held on it. Called with Lock held; releases it while the handler runs.
    void Announce(std::unique_lock<std::mutex>& Lock, const std::shared_ptr<TLease>& Lease) {
        if (FLease == Lease) FLease.reset();
        if (!Lease->Announce()) return;
        std::vector<std::string> Keys;
        for (auto& [Hold, Held] : FHolds) {
            if (Held.Lease == Lease && !std::exchange(Held.Announced, true)) Keys.push_back(Held.Key);
        }
        Tell(Lock, Keys);
    }

    void Tell(std::unique_lock<std::mutex>& Lock, const std::vector<std::string>& Keys) {
        if (Keys.empty()) return;
        Lock.unlock();
        {
            std::lock_guard<std::mutex> HandlerLock(FHandlerMutex);
            if (FHandler) {
                for (const std::string& Key : Keys) FHandler(Key);
            }
        }
        Lock.lock();
    }

    // The watcher saw the hold's key deleted (or replaced) by someone else.
    void KeyGone(const void* Hold) {
        std::unique_lock<std::mutex> Lock(FMutex);
        const auto Found = FHolds.find(Hold);
        if (Found == FHolds.end() || std::exchange(Found->second.Announced, true)) return;
        Found->second.Gone->store(true);
        Tell(Lock, {Found->second.Key});
    }

    static bool HasHalfLeft(const TLease& Lease) {
        return !Lease.IsLost() && Lease.Expires() - TClock::now() > Lease.Ttl() / 2;
    }

    // One renewal from the calling thread.
    grpc::Status RenewNow(TLease& Lease) {
        etcdserverpb::LeaseKeepAliveResponse Response;
        const auto Sent = TClock::now();
        grpc::Status Result = FRenewals.Renew(Lease.Id(), &Response, std::min(Lease.Expires(), FClient.RequestDeadline()));
        if (!Result.ok()) return Result;
        if (Response.ttl() <= 0) return grpc::Status(grpc::StatusCode::NOT_FOUND, "the lease is gone");
        if (!Lease.Renewed(Sent, std::chrono::seconds(Response.ttl()))) {
            return grpc::Status(grpc::StatusCode::NOT_FOUND, "the lease ran out before its renewal was answered");
        }
        return Result;
    }

public:
    // When the cluster's thread should next call Renew: max when there is
    // nothing to renew.
    TClock::time_point NextRenewal() {
        std::lock_guard<std::mutex> Lock(FMutex);
        if (FStopping || !FLease) return TClock::time_point::max();
        return std::min(Due(*FLease), FLease->Expires());
    }

    // The locker's lease is renewed every third of its time, counted from
    // the send time of its last answered renewal, held keys or not -
    // renewals cost the cluster no write through its log, and a lease
    // granted and left to run out would cost two. Called by the cluster's
    // thread when NextRenewal came; a lease found lost is announced.
    void Renew() {
        std::unique_lock<std::mutex> Lock(FMutex);
        const std::shared_ptr<TLease> Lease = FLease;
        if (FStopping || !Lease) return;
        if (Lease->IsLost()) {
            Announce(Lock, Lease);
            return;
        }
        const auto Now = TClock::now();
        if (Now < Due(*Lease)) return;
        const auto Expires = Lease->Expires();
        FLastAttempt = Now;
        Lock.unlock();
        etcdserverpb::LeaseKeepAliveResponse Response;
        const grpc::Status Result =
            FRenewals.Renew(Lease->Id(), &Response, std::min(Expires, Now + FClient.Location().RequestTimeout));
        Lock.lock();
        if (FStopping) return;
        if (Result.ok() && Response.ttl() > 0 && Lease->Renewed(Now, std::chrono::seconds(Response.ttl()))) {
            FRenewFailing = false;
        } else if (Result.ok()) {
            Lease->MarkLost();  // revoked, run out on the cluster, or answered too late
            Announce(Lock, Lease);
        } else {
            FRenewFailing = true;
        }
    }

private:
    TClock::time_point Due(const TLease& Lease) const {
        const auto Retry = std::clamp<TClock::duration>(Lease.Ttl() / 10, 100ms, 1s);
        return FRenewFailing ? FLastAttempt + Retry : Lease.Expires() - Lease.Ttl() + Lease.Ttl() / 3;
    }

    const std::shared_ptr<TCluster> FCluster;
    TEtcdClient& FClient;
    const std::string FPrefix;
    std::mutex FMutex;
    std::shared_ptr<TLease> FLease;
    TClock::time_point FLastAttempt;
    bool FRenewFailing = false;
    bool FStopping = false;
    struct THeld {
        std::string Key;
        std::shared_ptr<TLease> Lease;
        std::shared_ptr<std::atomic<bool>> Gone;
        std::uint64_t Watch = 0;
        bool Announced = false;
    };
    std::map<const void*, THeld> FHolds;
    std::mutex FHandlerMutex;
    std::function<void(const std::string&)> FHandler;
    TRenewals FRenewals{FClient};
    std::atomic<std::uint64_t> FPuts{0};
};

// Renews whichever session is due first; sleeps until the next is.
void TCluster::Renew() {
    std::unique_lock<std::mutex> Lock(FMutex);
    while (!FStopping) {
        const auto Now = TClock::now();
        TClock::time_point Next = TClock::time_point::max();
        TSession* Due = nullptr;
        for (TSession* Session : FSessions) {
            const auto When = Session->NextRenewal();
            if (When < Next) {
                Next = When;
                Due = Session;
            }
        }
        if (Due == nullptr || Next > Now) {
            if (Next == TClock::time_point::max()) {
                FWake.wait(Lock);
            } else {
                FWake.wait_until(Lock, Next);
            }
            continue;
        }
        FBusy = Due;
        Lock.unlock();
        Due->Renew();
        Lock.lock();
        FBusy = nullptr;
        FIdle.notify_all();
    }
}

class THold final : public TMoxStoreHold {
public:
    THold(std::shared_ptr<TSession> Session, const std::string& Key, std::string EtcdKey,
          std::shared_ptr<TLease> Lease, std::uint64_t Token)
        : FSession(std::move(Session)), FKey(Key), FEtcdKey(std::move(EtcdKey)), FLease(std::move(Lease)), FToken(Token) {}

    // Counts the hold with its session, its key watched from Revision on
    // (just after the take); false when its lease counts as lost already
    // (the hold must then not be handed out).
    bool Register(std::int64_t CreateRevision, std::int64_t Revision) {
        return FSession->HoldTaken(this, FKey, FEtcdKey, FLease, CreateRevision, Revision, FGone);
    }

    ~THold() override {
        FSession->HoldGone(this);
        if (IsLost()) return;  // the key may be somebody else's by now
        // Only while it is still bound to our lease: never a key that another
        // holder has taken since.
        etcdserverpb::TxnRequest Request;
        etcdserverpb::Compare* Compare = Request.add_compare();
        Compare->set_key(FEtcdKey);
        Compare->set_target(etcdserverpb::Compare::LEASE);
        Compare->set_result(etcdserverpb::Compare::EQUAL);
        Compare->set_lease(FLease->Id());
        Request.add_success()->mutable_request_delete_range()->set_key(FEtcdKey);
        etcdserverpb::TxnResponse Response;
        // A failure leaves the key to the lease, which the session revokes
        // or lets run out.
        (void)FSession->Client().Txn(Request, &Response, FSession->Client().RequestDeadline());
    }

    std::uint64_t FencingToken() const noexcept override { return FToken; }
    bool IsLost() const noexcept override { return FGone->load() || FLease->IsLost(); }

private:
    std::shared_ptr<TSession> FSession;
    std::string FKey;
    std::string FEtcdKey;
    std::shared_ptr<TLease> FLease;
    std::uint64_t FToken;
    std::shared_ptr<std::atomic<bool>> FGone = std::make_shared<std::atomic<bool>>(false);
};

class TAttempt final : public TMoxTakeAttempt {
public:
    TAttempt(std::shared_ptr<TSession> Session, std::string_view Key, TMoxLockMode Mode)
        : FSession(std::move(Session)), FKey(Key), FMode(Mode),
          FFolder(FSession->Prefix() + MoxLockFileName(Key) + "/"), FWriters(FFolder + std::string(kWritersDir)),
          FReaders(FFolder + std::string(kReadersDir)) {}

    // A waiter that gives up leaves the queue (the one behind it wakes), and
    // so does every key a put of this take asked for without an answer (it
    // may have committed all the same). Their names hold this locker's lease
    // and take number: nobody else makes them.
    ~TAttempt() override {
        if (!FOwn.empty()) FUnanswered.push_back(FOwn);
        if (FUnanswered.empty()) return;
        etcdserverpb::TxnRequest Request;
        for (const std::string& Key : FUnanswered) Request.add_success()->mutable_request_delete_range()->set_key(Key);
        etcdserverpb::TxnResponse Response;
        TEtcdClient& Client = FSession->Client();
        (void)Client.Txn(Request, &Response, Client.RequestDeadline());  // else its lease takes them away
    }

    TMoxRefusal Try(std::unique_ptr<TMoxStoreHold>& Hold) override {
        TEtcdClient& Client = FSession->Client();
        if (!FOwned && FWatch && !FWatch->Changed()) return FRefusal;  // nothing ahead went since
        ReplaceWatch(nullptr);
        if (!FOwn.empty()) {
            if (!FOwned) {
                const TMoxRefusal Seen = Look();
                if (Seen.Reason != TMoxRefusalReason::None) return Seen;
            }
            if (!FOwn.empty() && HandOver(Hold)) return {};
        }
        for (int Round = 0, Strays = 0;; ++Round) {
            grpc::Status Failure;
            std::shared_ptr<TLease> Lease = FSession->LeaseForTake(Failure);
            if (!Lease) return RefusalOf(Client, Failure);
            const std::string Own = OwnKey(*Lease);
            const std::string Value = RecordOfThisTake(FSession->NextPut());
            etcdserverpb::TxnRequest Request = TakeRequest(Own, Value, Lease->Id());
            etcdserverpb::TxnResponse Response;
            const grpc::Status Result = Client.Txn(Request, &Response, Client.RequestDeadline());
            if (Result.error_code() == grpc::StatusCode::NOT_FOUND && Round == 0) {
                // "requested lease not found": it ran out between our look
                // and the take; one more round with a new lease.
                FSession->LeaseGone(Lease, false);
                continue;
            }
            if (!Result.ok()) {
                FUnanswered.push_back(Own);  // it may have reached the cluster all the same
                return RefusalOf(Client, Result);
            }
            FRevision = Response.header().revision();
            const etcdserverpb::RangeResponse& Mine = Response.responses(Response.succeeded() ? 1 : 0).response_range();
            // Made by this very request, sent twice (its first answer lost
            // with a member that died): created while nothing blocked it,
            // so it is the hold. Its value says so; a key of the same name
            // with another value was left by an earlier put, and is a stray.
            if (Mine.kvs_size() > 0 && Mine.kvs(0).lease() == Lease->Id() &&
                (Response.succeeded() || Mine.kvs(0).value() == Value)) {
                FOwn = Own;
                FOwnRevision = Mine.kvs(0).create_revision();
                FOwnLease = Lease;
                if (HandOver(Hold)) return {};
                if (Round == 0) continue;
                TMoxRefusal Refusal;
                Refusal.Reason = TMoxRefusalReason::Unavailable;
                Refusal.Detail = "the etcd lease ran out while a take was under way, twice: the cluster answers too "
                                 "slowly for the lease time";
                return Refusal;
            }
            if (Mine.kvs_size() > 0 && Mine.kvs(0).lease() == Lease->Id() && ++Strays < 3 &&
                RemoveStray(Mine.kvs(0))) {
                continue;
            }
            const etcdserverpb::RangeResponse& First = Response.responses(1).response_range();
            if (First.kvs_size() > 0 && First.kvs(0).lease() == Lease->Id() && ++Strays < 3 &&
                RemoveStray(First.kvs(0))) {
                continue;  // this locker's key of the other mode
            }
            FRefusal.Reason = TMoxRefusalReason::HeldElsewhere;
            FRefusal.Detail = Printable(DescribeRefusal(Response));
            return FRefusal;
        }
    }

    // The watch is cancelled under the lock that guards its replacement, so
    // that a stop that comes while a new watch is made still ends the wait.
    void Interrupt() noexcept override {
        std::lock_guard<std::mutex> Lock(FInterruptMutex);
        FInterrupted = true;
        if (FWatch) FWatch->Cancel();
    }

    void Wait(std::chrono::steady_clock::time_point Until) override {
        if (TakeInterrupt()) return;
        // Queued: the answer says whether this waiter owns the key already,
        // and else which key it waits behind. Anything else, looked at first.
        if (FOwn.empty() && (!Enqueue() || FOwned || FAhead.empty())) return;
        if (FOwned || FAhead.empty()) return;
        if (!FWatch) {
            // The deletion of the key just ahead, from just after the
            // revision at which it was seen: a give-up between that answer
            // and this watch is not missed, and nothing else wakes it.
            ReplaceWatch(std::make_unique<TWatch>(FSession->Client(), FAhead, std::string(), FRevision + 1, true));
        }
        FWatch->Wait(Until);
        // A watch that a stop cancelled is no sign of a change: the next
        // look makes a new one.
        if (TakeInterrupt()) ReplaceWatch(nullptr);
    }

private:
    // Whether a stop came since the last look (and forgets it: a stop ends
    // one wait).
    bool TakeInterrupt() noexcept {
        std::lock_guard<std::mutex> Lock(FInterruptMutex);
        return std::exchange(FInterrupted, false);
    }
    void ReplaceWatch(std::unique_ptr<TWatch> Watch) {
        {
            std::lock_guard<std::mutex> Lock(FInterruptMutex);
            std::swap(FWatch, Watch);
            if (FInterrupted && FWatch) FWatch->Cancel();
        }
        Watch.reset();  // the old one, outside the lock: its end waits for gRPC
    }

    // This locker's key in the folder, for this mode: named by its lease,
    // as concurrency.Mutex names its keys. One name per lease and not per
    // take: etcd keeps every name ever deleted in its index until it
    // compacts, and a range of the folder walks them all.
    std::string OwnKey(const TLease& Lease) const {
        return (FMode == TMoxLockMode::Exclusive ? FWriters : FReaders) + LeaseHex(Lease.Id());
    }

    // What blocks this mode: every key of the folder for a writer, the
    // writers' keys for a reader.
    const std::string& Blockers() const noexcept { return FMode == TMoxLockMode::Exclusive ? FFolder : FWriters; }

    // The queued key becomes the hold: nothing is written. False when its
    // lease counts as lost already (the key goes with it; the caller takes
    // afresh).
    bool HandOver(std::unique_ptr<TMoxStoreHold>& Hold) {
        auto Taken = std::make_unique<THold>(FSession, FKey, FOwn, FOwnLease, static_cast<std::uint64_t>(FOwnRevision));
        const std::shared_ptr<TLease> Lease = FOwnLease;
        // The hold's now, not the queue's: the attempt's end leaves it, even
        // where an unanswered put of this take had the same name.
        std::erase(FUnanswered, FOwn);
        FOwn.clear();
        FOwned = false;
        FOwnLease.reset();
        if (Taken->Register(FOwnRevision, FRevision + 1)) {
            Hold = std::move(Taken);
            return true;
        }
        Taken.reset();
        FSession->LeaseGone(Lease, true);
        return false;
    }

    // Joins the queue, as concurrency.Mutex does: the key is put, and the
    // same transaction reads what is ahead of it (everything before it is
    // older). True when it joined.
    bool Enqueue() {
        grpc::Status Failure;
        const std::shared_ptr<TLease> Lease = FSession->LeaseForTake(Failure);
        if (!Lease) return false;  // the next look says why
        const std::string Own = OwnKey(*Lease);
        TEtcdClient& Client = FSession->Client();
        for (int Round = 0;; ++Round) {
            const std::string Value = RecordOfThisTake(FSession->NextPut());
            etcdserverpb::TxnRequest Request;
            etcdserverpb::Compare* New = Request.add_compare();
            New->set_key(Own);
            New->set_target(etcdserverpb::Compare::CREATE);
            New->set_result(etcdserverpb::Compare::EQUAL);
            New->set_create_revision(0);
            etcdserverpb::PutRequest* Put = Request.add_success()->mutable_request_put();
            Put->set_key(Own);
            Put->set_value(Value);
            Put->set_lease(Lease->Id());
            Request.add_success()->mutable_request_range()->set_key(Own);
            // The newest keys that block it: its own first, then the one
            // just ahead (a reader's own key is no writer's).
            etcdserverpb::RangeRequest* Ahead = Request.add_success()->mutable_request_range();
            Ahead->set_key(Blockers());
            Ahead->set_range_end(PrefixEnd(Blockers()));
            Ahead->set_sort_target(etcdserverpb::RangeRequest::CREATE);
            Ahead->set_sort_order(etcdserverpb::RangeRequest::DESCEND);
            Ahead->set_limit(FMode == TMoxLockMode::Exclusive ? 2 : 1);
            Request.add_failure()->mutable_request_range()->set_key(Own);
            etcdserverpb::TxnResponse Response;
            if (!Client.Txn(Request, &Response, Client.RequestDeadline()).ok()) {
                FUnanswered.push_back(Own);  // it may be there all the same
                return false;
            }
            const etcdserverpb::RangeResponse& Mine = Response.responses(Response.succeeded() ? 1 : 0).response_range();
            if (Mine.kvs_size() == 0 || Mine.kvs(0).lease() != Lease->Id()) return false;
            if (!Response.succeeded() && Mine.kvs(0).value() != Value) {
                // Left by an earlier put of this locker: its create revision
                // would be a place this waiter never had.
                if (Round == 0 && RemoveStray(Mine.kvs(0))) continue;
                return false;
            }
            std::erase(FUnanswered, Own);
            FOwn = Own;
            FOwnRevision = Mine.kvs(0).create_revision();
            FOwnLease = Lease;
            FRevision = Response.header().revision();
            FAhead.clear();
            ReplaceWatch(nullptr);
            if (!Response.succeeded()) return true;  // sent twice: looked at first
            const etcdserverpb::RangeResponse& Newest = Response.responses(2).response_range();
            const int Skip = FMode == TMoxLockMode::Exclusive ? 1 : 0;
            if (Newest.kvs_size() <= Skip) {
                FOwned = true;
            } else if (Newest.kvs(Skip).lease() != Lease->Id()) {
                FAhead = Newest.kvs(Skip).key();  // a key of ours there is a stray: the look removes it
                FRefusal.Reason = TMoxRefusalReason::HeldElsewhere;
                FRefusal.Detail = Printable(DescribeAhead(Newest.kvs(Skip)));
            }
            return true;
        }
    }

    // A queued waiter's look, a read: whether its key is still there, and
    // the nearest key before it that it waits for. None: it owns the key.
    // Its key gone (a lease lost meanwhile): no longer queued.
    // Serializable - the member's own state, without a round of its
    // leader's - since no key older than ours can be made any more: a
    // member behind the cluster can only show more keys ahead than there
    // are, never fewer (the waiter then waits on one that is gone, and its
    // watch, from that revision on, tells it at once). Its own key seen on
    // such a member may be gone already: the hold's watch starts at that
    // revision and tells it at once, as it tells any deletion.
    TMoxRefusal Look() {
        TEtcdClient& Client = FSession->Client();
        for (int Strays = 0;;) {
            etcdserverpb::TxnRequest Request;
            etcdserverpb::RangeRequest* Mine = Request.add_success()->mutable_request_range();
            Mine->set_key(FOwn);
            Mine->set_keys_only(true);
            Mine->set_serializable(true);
            etcdserverpb::RangeRequest* Ahead = Request.add_success()->mutable_request_range();
            Ahead->set_key(Blockers());
            Ahead->set_range_end(PrefixEnd(Blockers()));
            Ahead->set_max_create_revision(FOwnRevision - 1);
            Ahead->set_sort_target(etcdserverpb::RangeRequest::CREATE);
            Ahead->set_sort_order(etcdserverpb::RangeRequest::DESCEND);
            Ahead->set_limit(1);
            Ahead->set_serializable(true);
            etcdserverpb::TxnResponse Seen;
            const grpc::Status Result = Client.Txn(Request, &Seen, Client.RequestDeadline());
            if (!Result.ok()) return RefusalOf(Client, Result);
            FRevision = Seen.header().revision();
            FAhead.clear();
            const etcdserverpb::RangeResponse& Own = Seen.responses(0).response_range();
            if (Own.kvs_size() == 0 || Own.kvs(0).lease() != FOwnLease->Id() ||
                Own.kvs(0).create_revision() != FOwnRevision) {
                FOwn.clear();
                FOwnLease.reset();
                return {};
            }
            const etcdserverpb::RangeResponse& Before = Seen.responses(1).response_range();
            if (Before.kvs_size() == 0) {
                FOwned = true;
                return {};
            }
            const mvccpb::KeyValue& Nearest = Before.kvs(0);
            // This locker's key of the other mode, left by an earlier put.
            if (Nearest.lease() == FOwnLease->Id() && ++Strays < 3 && RemoveStray(Nearest)) continue;
            FAhead = Nearest.key();
            FRefusal.Reason = TMoxRefusalReason::HeldElsewhere;
            FRefusal.Detail = Printable(DescribeAhead(Nearest));
            return FRefusal;
        }
    }

    // A key of our own lease that blocks this take and that this take's
    // puts did not make (its value is another put's): one of this locker's
    // puts whose answer was lost and that committed after its take ended,
    // never handed out (the locker takes no key it holds). Deleted while it
    // is still that key; true when the delete was answered.
    bool RemoveStray(const mvccpb::KeyValue& Stray) {
        etcdserverpb::TxnRequest Request;
        etcdserverpb::Compare* Same = Request.add_compare();
        Same->set_key(Stray.key());
        Same->set_target(etcdserverpb::Compare::CREATE);
        Same->set_result(etcdserverpb::Compare::EQUAL);
        Same->set_create_revision(Stray.create_revision());
        Request.add_success()->mutable_request_delete_range()->set_key(Stray.key());
        etcdserverpb::TxnResponse Response;
        TEtcdClient& Client = FSession->Client();
        return Client.Txn(Request, &Response, Client.RequestDeadline()).ok();
    }

    // A take that does not wait, one transaction: nothing that blocks this
    // mode exists, then the key is put (and read back, for its create
    // revision); otherwise read: this take's key (a second delivery of
    // this very request), and what blocks it, oldest first.
    etcdserverpb::TxnRequest TakeRequest(const std::string& Own, const std::string& Value, std::int64_t LeaseId) const {
        etcdserverpb::TxnRequest Request;
        // An empty range compares as one key never created.
        etcdserverpb::Compare* Free = Request.add_compare();
        Free->set_key(Blockers());
        Free->set_range_end(PrefixEnd(Blockers()));
        Free->set_target(etcdserverpb::Compare::CREATE);
        Free->set_result(etcdserverpb::Compare::EQUAL);
        Free->set_create_revision(0);

        etcdserverpb::PutRequest* Put = Request.add_success()->mutable_request_put();
        Put->set_key(Own);
        Put->set_value(Value);
        Put->set_lease(LeaseId);
        Request.add_success()->mutable_request_range()->set_key(Own);

        Request.add_failure()->mutable_request_range()->set_key(Own);
        for (const std::string* Range : {&Blockers(), &FFolder}) {
            etcdserverpb::RangeRequest* First = Request.add_failure()->mutable_request_range();
            First->set_key(*Range);
            First->set_range_end(PrefixEnd(*Range));
            First->set_sort_target(etcdserverpb::RangeRequest::CREATE);
            First->set_sort_order(etcdserverpb::RangeRequest::ASCEND);
            First->set_limit(1);
            if (FMode == TMoxLockMode::Exclusive) break;  // the same range
        }
        if (FMode == TMoxLockMode::Exclusive) {
            etcdserverpb::RangeRequest* Readers = Request.add_failure()->mutable_request_range();
            Readers->set_key(FReaders);
            Readers->set_range_end(PrefixEnd(FReaders));
            Readers->set_count_only(true);
        }
        return Request;
    }

    // Who holds the key, or which writer a reader yields to, from a
    // refused take's reads, for the refusal's detail.
    std::string DescribeRefusal(const etcdserverpb::TxnResponse& Response) const {
        const etcdserverpb::RangeResponse& Blocking = Response.responses(1).response_range();
        if (Blocking.kvs_size() == 0) return "held elsewhere";
        const mvccpb::KeyValue& First = Blocking.kvs(0);
        const TFolderEntry Entry = ClassifyEntry(std::string_view(First.key()).substr(FFolder.size()), First.lease());
        const std::optional<TMoxHolder> Holder = Entry.Locker ? HolderOf(First) : std::nullopt;
        if (!Holder) return Foreign(First.key());
        if (FMode == TMoxLockMode::Shared) {
            // The oldest writer holds the key when it is the oldest key of all.
            const etcdserverpb::RangeResponse& Oldest = Response.responses(2).response_range();
            if (Oldest.kvs_size() > 0 && Oldest.kvs(0).key() == First.key()) {
                return "held by " + moxlocker_etcd::Describe(*Holder);
            }
            return "a writer waits for it first: " + moxlocker_etcd::Describe(*Holder);
        }
        if (Entry.Writer) return "held by " + moxlocker_etcd::Describe(*Holder);
        const std::int64_t Readers = Response.responses(2).response_range().count();
        return "held shared by " + std::to_string(Readers) + " holder(s), " + moxlocker_etcd::Describe(*Holder) +
               (Readers > 1 ? " and others" : "");
    }

    // The key a waiter waits behind, for the refusal of a wait that ends.
    std::string DescribeAhead(const mvccpb::KeyValue& Ahead) const {
        const TFolderEntry Entry = ClassifyEntry(std::string_view(Ahead.key()).substr(FFolder.size()), Ahead.lease());
        const std::optional<TMoxHolder> Holder = Entry.Locker ? HolderOf(Ahead) : std::nullopt;
        if (!Holder) return Foreign(Ahead.key());
        return std::string(Entry.Writer ? "held or awaited first by a writer, " : "held by a reader, ") +
               moxlocker_etcd::Describe(*Holder);
    }

    std::shared_ptr<TSession> FSession;
    std::string FKey;
    TMoxLockMode FMode;
    std::string FFolder;   // "<prefix><key>.lck/"
    std::string FWriters;  // its "write/"
    std::string FReaders;  // its "read/"
    std::string FOwn;      // this take's key while it waits in the queue, or owns it
    std::int64_t FOwnRevision = 0;
    std::shared_ptr<TLease> FOwnLease;
    bool FOwned = false;  // no key is ahead of FOwn any more
    std::vector<std::string> FUnanswered;  // keys put without an answer
    std::string FAhead;  // the key just ahead, whose deletion it waits for
    std::int64_t FRevision = 0;  // of the last answer that saw FOwn
    TMoxRefusal FRefusal;
    std::mutex FInterruptMutex;  // guards FInterrupted, and FWatch against Interrupt
    bool FInterrupted = false;
    std::unique_ptr<TWatch> FWatch;
};

// The keys of one lock's folder, oldest first, and which of them hold it: a
// writer's key when it is the oldest of all, a reader's when no writer's key
// is older (a foreign key blocks as its place says, see ClassifyEntry).
struct TLockFolder {
    std::string Key;
    struct TItem {
        mvccpb::KeyValue Kv;
        TFolderEntry Entry;
        bool Owns = false;
    };
    std::vector<TItem> Entries;
};

// Every lock folder under Prefix, sorted by key, from one read. A key of no
// folder (a sub-prefix, a name that is no lock's) is left out.
std::vector<TLockFolder> ReadFolders(TEtcdClient& Client, const std::string& Prefix) {
    etcdserverpb::RangeRequest Request;
    Request.set_key(Prefix.empty() ? std::string(1, '\0') : Prefix);
    Request.set_range_end(PrefixEnd(Prefix));
    Request.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
    Request.set_sort_target(etcdserverpb::RangeRequest::CREATE);
    etcdserverpb::RangeResponse Response;
    const grpc::Status Result = Client.Range(Request, &Response, Client.RequestDeadline());
    if (!Result.ok()) throw EMoxLockerException(Client.Describe(Result));
    std::map<std::string, TLockFolder> Folders;
    for (const mvccpb::KeyValue& Kv : Response.kvs()) {
        const std::string_view Name = std::string_view(Kv.key()).substr(Prefix.size());
        const std::size_t Slash = Name.find('/');
        if (Slash == std::string_view::npos) continue;
        const std::optional<std::string> Key = MoxKeyOfLockFileName(Name.substr(0, Slash));
        if (!Key) continue;
        TLockFolder& Folder = Folders[*Key];
        Folder.Key = *Key;
        TLockFolder::TItem Item;
        Item.Kv = Kv;
        Item.Entry = ClassifyEntry(Name.substr(Slash + 1), Kv.lease());
        Folder.Entries.push_back(std::move(Item));
    }
    std::vector<TLockFolder> Listed;
    for (auto& [Key, Folder] : Folders) {
        bool Any = false;
        bool Writer = false;
        for (TLockFolder::TItem& Item : Folder.Entries) {
            Item.Owns = Item.Entry.Writer ? !Any : !Writer;
            Any = true;
            Writer = Writer || Item.Entry.Writer;
        }
        Listed.push_back(std::move(Folder));
    }
    return Listed;
}

class TEtcdStore final : public TMoxLockStore {
public:
    TEtcdStore(std::shared_ptr<TSession> Session, std::string Location)
        : FSession(std::move(Session)), FLocation(std::move(Location)) {}
    ~TEtcdStore() override { FSession->SetLostHandler(nullptr); }

    // Leases end holds that are not renewed; tokens are revisions; waiters
    // watch the key and queue in order of arrival.
    TMoxStoreCapabilities Capabilities() const noexcept override {
        TMoxStoreCapabilities Offers;
        Offers.Scope = TMoxExclusionScope::Hosts;
        Offers.FencingTokens = true;
        Offers.HoldsCanBeLost = true;
        Offers.WakesOnRelease = true;
        Offers.WritersTurn = true;
        return Offers;
    }

    TMoxTakeAttempt& BeginTake(std::string_view Key, TMoxLockMode Mode) override {
        FAttempt = std::make_unique<TAttempt>(FSession, Key, Mode);
        return *FAttempt;
    }
    void EndTake() noexcept override { FAttempt.reset(); }

    void SetLostHandler(std::function<void(const std::string& Key)> Handler) override {
        FSession->SetLostHandler(std::move(Handler));
    }

    // The exclusive holder's record; readers are not named (as on a folder).
    // The oldest key of the folder holds it; a writer's names its holder.
    std::optional<TMoxHolder> Holder(std::string_view Key) override {
        TEtcdClient& Client = FSession->Client();
        const std::string Folder = FSession->Prefix() + MoxLockFileName(Key) + "/";
        etcdserverpb::RangeRequest Request;
        Request.set_key(Folder);
        Request.set_range_end(PrefixEnd(Folder));
        Request.set_sort_target(etcdserverpb::RangeRequest::CREATE);
        Request.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
        Request.set_limit(1);
        etcdserverpb::RangeResponse Response;
        if (!Client.Range(Request, &Response, Client.RequestDeadline()).ok() || Response.kvs_size() == 0) {
            return std::nullopt;
        }
        const mvccpb::KeyValue& First = Response.kvs(0);
        const TFolderEntry Entry = ClassifyEntry(std::string_view(First.key()).substr(Folder.size()), First.lease());
        if (!Entry.Writer || !Entry.Locker) return std::nullopt;
        return HolderOf(First);
    }

    // Holders and waiters from one read of the prefix.
    std::vector<TMoxKeyState> ListKeys() override {
        std::vector<TMoxKeyState> States;
        for (const TLockFolder& Folder : ReadFolders(FSession->Client(), FSession->Prefix())) {
            TMoxKeyState State;
            State.Key = Folder.Key;
            State.Mode = Folder.Entries.front().Entry.Writer ? TMoxLockMode::Exclusive : TMoxLockMode::Shared;
            for (const TLockFolder::TItem& Item : Folder.Entries) {
                std::optional<TMoxHolder> Who = Item.Entry.Locker ? HolderOf(Item.Kv) : std::nullopt;
                if (Item.Owns) {
                    TMoxKeyHolder Holder;
                    if (Who) {
                        Holder.Holder = std::move(*Who);
                    } else {
                        State.Foreign = true;
                        State.Note = "a key not written by a locker";
                    }
                    State.Holders.push_back(std::move(Holder));
                } else if (Who) {
                    TMoxKeyWaiter Waiter;
                    Waiter.Mode = Item.Entry.Writer ? TMoxLockMode::Exclusive : TMoxLockMode::Shared;
                    Who->FencingToken = 0;  // a place in the queue, not a hold
                    Waiter.Waiter.Holder = std::move(*Who);
                    State.Waiters.push_back(std::move(Waiter));
                }
            }
            States.push_back(std::move(State));
        }
        return States;
    }

    TMoxLocationReport Describe() override {
        TMoxLocationReport Report;
        const std::string Cluster = MoxLockerEtcd::CheckLocation(FLocation);
        Report.Findings = {"location:      " + MoxLocationForDisplay(FLocation), "cluster:       " + Cluster};
        Report.FitAcrossHosts = true;
        Report.Verdict = "fit for locks across machines: etcd decides every take by its cluster's quorum";
        return Report;
    }

private:
    std::shared_ptr<TSession> FSession;
    std::string FLocation;  // as given: HeldKeys and CheckLocation connect anew
    std::unique_ptr<TAttempt> FAttempt;  // the take in progress
};

std::unique_ptr<TMoxLockStore> MakeStore(const std::string& Location) {
    auto Session = std::make_shared<TSession>(ParseEtcdLocation(Location));
    Session->Client().Connect(Session->Prefix());
    return std::make_unique<TEtcdStore>(std::move(Session), Location);
}

std::unique_ptr<TEtcdClient> Connected(const std::string& Location) {
    auto Client = std::make_unique<TEtcdClient>(ParseEtcdLocation(Location));
    Client->Connect();
    return Client;
}

}  // namespace
}  // namespace moxlocker_etcd

namespace MoxLockerEtcd {

using namespace moxlocker_etcd;

void Register() {
    // gRPC writes its own view of every failed connection to stderr; the
    // locker's message already says what went wrong. GRPC_VERBOSITY set in
    // the environment keeps gRPC's log as it was.
    static std::once_flag Quiet;
    std::call_once(Quiet, [] {
        if (std::getenv("GRPC_VERBOSITY") == nullptr) gpr_set_log_function([](gpr_log_func_args*) {});
    });
    RegisterMoxLockStore("etcd", MakeStore);
    RegisterMoxLockStore("etcds", MakeStore);
}

bool IsEtcdLocation(std::string_view Location) noexcept {
    return Location.substr(0, kEtcdScheme.size()) == kEtcdScheme ||
           Location.substr(0, kEtcdsScheme.size()) == kEtcdsScheme;
}

std::vector<THeldKey> HeldKeys(const std::string& Location) {
    const std::unique_ptr<TEtcdClient> Client = Connected(Location);
    std::vector<THeldKey> Held;
    for (const TLockFolder& Folder : ReadFolders(*Client, Client->Location().Prefix)) {
        THeldKey Key;
        Key.Key = Folder.Key;
        Key.Mode = Folder.Entries.front().Entry.Writer ? TMoxLockMode::Exclusive : TMoxLockMode::Shared;
        for (const TLockFolder::TItem& Item : Folder.Entries) {
            if (!Item.Owns) continue;  // a waiter holds nothing
            THeldKey::THolding Holding;
            if (Item.Entry.Locker) Holding.Holder = HolderOf(Item.Kv);
            Holding.Token = static_cast<std::uint64_t>(Item.Kv.create_revision());
            Holding.Lease = Item.Kv.lease();
            Holding.EtcdKey = Item.Kv.key();
            Key.Holders.push_back(std::move(Holding));
        }
        Held.push_back(std::move(Key));
    }
    return Held;
}

std::string CheckLocation(const std::string& Location) {
    const std::unique_ptr<TEtcdClient> Client = Connected(Location);
    etcdserverpb::StatusResponse Status;
    grpc::Status Result = Client->Status(&Status, Client->RequestDeadline());
    if (!Result.ok()) throw EMoxLockerException(Client->Describe(Result));
    etcdserverpb::MemberListResponse Members;
    Result = Client->MemberList(&Members, Client->RequestDeadline());
    if (!Result.ok()) throw EMoxLockerException(Client->Describe(Result));
    std::string Leader = "unknown";
    for (const etcdserverpb::Member& Member : Members.members()) {
        if (Member.id() == Status.leader()) {
            Leader = Member.name().empty() ? std::to_string(Member.id()) : Member.name();
            if (Member.clienturls_size() > 0) Leader += " (" + Member.clienturls(0) + ")";
        }
    }
    return std::to_string(Members.members_size()) + " member(s), leader " + Leader + ", etcd " + Status.version();
}

}  // namespace MoxLockerEtcd
