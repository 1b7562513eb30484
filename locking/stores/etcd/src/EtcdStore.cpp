// The etcd lock store.
//
// Keys: the location's prefix followed by the key's lock file name, so
// "Database" under "/myapp/" is "/myapp/database.lck". An exclusive holder
// owns that key; each shared holder owns "<that>/shared/<its lease in hex>".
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
// Turns: a writer that waits must get in among readers that overlap, so a
// waiter queues. Writers and readers that wait put a key of their lease
// into their queue; its create revision is their place, and each waits
// only for what came before it: a writer for the holders and for every
// waiter, reader or writer, with a smaller revision (watching the nearest
// of them), a reader for an exclusive holder and for the writers with a
// smaller revision. A reader that is not queued - a take that does not
// wait, or a waiting one's first try - yields to every writer in the queue,
// all of which came before it; that is what holds a stream of readers back
// once a writer waits, and a writer that stops waiting deletes its key, or
// its lease does, which wakes the readers it held back.
// The trap: a queued reader must not yield to the writers queued after it.
// A writer waits for the readers queued before it, so such a reader and
// such a writer would each wait for the other, and nobody behind them
// would move until their deadlines.
//
// Retries: a take's transaction may reach the cluster twice (the first
// answer lost with a member that died). The second then finds the key bound
// to our own lease, which means it is ours.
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

constexpr std::string_view kSharedInfix = "/shared/";
// Waiters queue under "<key>.lck/wait/<lease in hex>" (writers) and
// "<key>.lck/wait-shared/<lease in hex>" (readers), in the order of their
// keys' create revisions (see the top of the file). Both sort after the
// readers' keys, so that a watch of the key and its readers sees no waiter
// come or go.
constexpr std::string_view kWaitInfix = "/wait/";
constexpr std::string_view kSharedWaitInfix = "/wait-shared/";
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

// The value a take writes: this process as a holder, now. Token 0: on etcd
// the token is the key's create revision, which readers get with the value.
std::string RecordOfThisTake() {
    TMoxHolder Me = MoxThisProcessHolder();
    Me.Since = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    return MoxFormatHolderRecord(Me);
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

bool IsLeaseName(std::string_view Name) {
    return Name.size() == 16 && Name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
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

    // The highest revision of the answers to this locker's takes: a hold
    // handed out had a key created at or before it, so a key of our lease
    // created after it, found by a take sent after it, is that very take's.
    std::int64_t Seen() const noexcept { return FSeen.load(); }
    void Saw(std::int64_t Revision) noexcept {
        std::int64_t Known = FSeen.load();
        while (Known < Revision && !FSeen.compare_exchange_weak(Known, Revision)) {
        }
    }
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
    std::atomic<std::int64_t> FSeen{0};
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
          FEtcdKey(FSession->Prefix() + MoxLockFileName(Key)), FReaders(FEtcdKey + std::string(kSharedInfix)),
          FWriterQueue(FEtcdKey + std::string(kWaitInfix)), FReaderQueue(FEtcdKey + std::string(kSharedWaitInfix)) {}

    // A waiter that gives up leaves the queue (its successor's watch wakes,
    // and so do the readers that a writer held back).
    // So does a take whose answer never came (it may have committed all
    // the same): its key goes while it is still bound to the lease.
    ~TAttempt() override {
        if (FPlace.empty() && FUnanswered.empty()) return;
        etcdserverpb::TxnRequest Request;
        if (!FPlace.empty()) Request.add_success()->mutable_request_delete_range()->set_key(FPlace);
        if (!FUnansweredPlace.empty() && FUnansweredPlace != FPlace) {
            Request.add_success()->mutable_request_delete_range()->set_key(FUnansweredPlace);
        }
        if (!FUnanswered.empty()) {
            etcdserverpb::Compare* Compare = Request.add_compare();
            Compare->set_key(FUnanswered);
            Compare->set_target(etcdserverpb::Compare::LEASE);
            Compare->set_result(etcdserverpb::Compare::EQUAL);
            Compare->set_lease(FUnansweredLease);
            Request.add_success()->mutable_request_delete_range()->set_key(FUnanswered);
            *Request.mutable_failure() = Request.success();
            Request.mutable_failure()->RemoveLast();
        }
        if (Request.success_size() == 0) return;
        etcdserverpb::TxnResponse Response;
        TEtcdClient& Client = FSession->Client();
        (void)Client.Txn(Request, &Response, Client.RequestDeadline());  // else its lease takes it away
    }

    TMoxRefusal Try(std::unique_ptr<TMoxStoreHold>& Hold) override {
        TEtcdClient& Client = FSession->Client();
        if (FWatch && !FWatch->Changed()) return FRefusal;  // nothing was given up since
        ReplaceWatch(nullptr);
        if (!FPlace.empty()) {
            // A look that is a read, for a waiter in the queue: a take only
            // when the key is free for it and nobody it waits for queued
            // before it.
            etcdserverpb::TxnRequest Look;
            AddLooks(Look.mutable_success());
            const int Holders = Look.success_size();
            if (!FPlace.empty()) {
                AddAhead(Look.mutable_success(), FWriterQueue);
                if (FMode == TMoxLockMode::Exclusive) AddAhead(Look.mutable_success(), FReaderQueue);
            }
            etcdserverpb::TxnResponse Seen;
            const grpc::Status Result = Client.Txn(Look, &Seen, Client.RequestDeadline());
            if (!Result.ok()) return RefusalOf(Client, Result);
            FRevision = Seen.header().revision();
            FAhead.clear();
            std::int64_t AheadRevision = 0;
            for (int Index = Holders; Index < Seen.responses_size(); ++Index) {
                // The nearest waiter, nearest first. A key there that no
                // waiter wrote would hold the queue up for good: this waiter
                // looks past it.
                for (const mvccpb::KeyValue& Ahead : Seen.responses(Index).response_range().kvs()) {
                    if (!IsWaiter(Ahead)) continue;
                    if (Ahead.create_revision() > AheadRevision) {
                        AheadRevision = Ahead.create_revision();
                        FAhead = Ahead.key();
                    }
                    break;
                }
            }
            while (Seen.responses_size() > Holders) Seen.mutable_responses()->RemoveLast();
            if (RemoveStray(Seen, FSession->LeaseId())) {
                FAhead.clear();  // looked at again by the take below
            } else if (IsHeld(Seen) || !FAhead.empty()) {
                FRefusal.Reason = TMoxRefusalReason::HeldElsewhere;
                FRefusal.Detail = Printable(IsHeld(Seen) ? Describe(Seen)
                                            : FMode == TMoxLockMode::Shared ? "free, but a writer waits for it first"
                                                                            : "free, but other waiters came first");
                return FRefusal;
            }
        }
        for (int Round = 0, Strays = 0;; ++Round) {
            grpc::Status Failure;
            std::shared_ptr<TLease> Lease = FSession->LeaseForTake(Failure);
            if (!Lease) return RefusalOf(Client, Failure);
            const std::string OwnKey = FMode == TMoxLockMode::Exclusive ? FEtcdKey : FReaders + LeaseHex(Lease->Id());
            etcdserverpb::TxnRequest Request = TakeRequest(OwnKey, Lease->Id());
            if (!FPlace.empty()) {
                // Only while this waiter is still in the queue: a take whose
                // answer was lost, and that the cluster commits after the
                // wait was given up (its place deleted), then fails.
                etcdserverpb::Compare* Queued = Request.add_compare();
                Queued->set_key(FPlace);
                Queued->set_target(etcdserverpb::Compare::CREATE);
                Queued->set_result(etcdserverpb::Compare::EQUAL);
                Queued->set_create_revision(FPlaceRevision);
                Request.add_success()->mutable_request_delete_range()->set_key(FPlace);
                Request.add_failure()->mutable_request_range()->set_key(FPlace);
            }
            const std::int64_t SeenBefore = FSession->Seen();
            etcdserverpb::TxnResponse Response;
            const grpc::Status Result = Client.Txn(Request, &Response, Client.RequestDeadline());
            if (Result.error_code() == grpc::StatusCode::NOT_FOUND && Round == 0) {
                // "requested lease not found": it ran out between our look
                // and the take; one more round with a new lease.
                FSession->LeaseGone(Lease, false);
                continue;
            }
            if (!Result.ok()) {
                // It may have reached the cluster all the same.
                FUnanswered = OwnKey;
                FUnansweredLease = Lease->Id();
                return RefusalOf(Client, Result);
            }
            FRevision = Response.header().revision();
            FSession->Saw(FRevision);
            const etcdserverpb::RangeResponse& Found = Response.responses(Response.succeeded() ? 1 : 0).response_range();
            // The same take, sent twice (its first answer lost with a member
            // that died): the key it made is ours. Never one made before it.
            const bool Retried = !Response.succeeded() && Found.kvs_size() > 0 && Found.kvs(0).key() == OwnKey &&
                                 Found.kvs(0).lease() == Lease->Id() && Found.kvs(0).create_revision() > SeenBefore;
            if (Response.succeeded() || Retried) {
                const std::uint64_t Token = Found.kvs_size() > 0 ? static_cast<std::uint64_t>(Found.kvs(0).create_revision())
                                                                 : static_cast<std::uint64_t>(FRevision);
                auto Taken = std::make_unique<THold>(FSession, FKey, OwnKey, Lease, Token);
                FPlace.clear();  // it left the queue with the take
                FUnanswered.clear();
                if (Taken->Register(static_cast<std::int64_t>(Token), FRevision + 1)) {
                    Hold = std::move(Taken);
                    return {};
                }
                // The lease ran out by our clock while the transaction was
                // under way: the key may be somebody else's at any moment.
                Taken.reset();
                FSession->LeaseGone(Lease, true);
                if (Round == 0) continue;
                TMoxRefusal Refusal;
                Refusal.Reason = TMoxRefusalReason::Unavailable;
                Refusal.Detail = "the etcd lease ran out while a take was under way, twice: the cluster answers too "
                                 "slowly for the lease time";
                return Refusal;
            }
            if (!FPlace.empty() && Response.responses(Response.responses_size() - 1).response_range().kvs_size() == 0) {
                // The place is gone (with a lease lost meanwhile): a take
                // that is not queued, and a new place if it must wait.
                FPlace.clear();
                if (Round < 2) continue;
            }
            if (RemoveStray(Response, Lease->Id()) && ++Strays < 3) continue;
            FRefusal.Reason = TMoxRefusalReason::HeldElsewhere;
            FRefusal.Detail = Printable(Describe(Response));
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
        if (FPlace.empty() && Enqueue()) return;  // looks again first
        if (!FWatch) {
            // From just after the revision at which the key was found held:
            // a give-up between that answer and this watch is not missed.
            // A queued waiter with somebody it waits for before it waits for
            // the nearest of them to leave its queue; otherwise a writer
            // waits for the key and its readers, a reader for the key alone.
            // Puts (new holders, new waiters) wake nobody.
            if (!FAhead.empty()) {
                ReplaceWatch(std::make_unique<TWatch>(FSession->Client(), FAhead, std::string(), FRevision + 1, true));
            } else {
                ReplaceWatch(std::make_unique<TWatch>(
                    FSession->Client(), FEtcdKey, FMode == TMoxLockMode::Exclusive ? PrefixEnd(FReaders) : std::string(),
                    FRevision + 1, true));
            }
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

    // Joins this mode's queue: a key of this locker's lease, whose create
    // revision is its place. True when it joined.
    bool Enqueue() {
        grpc::Status Failure;
        const std::shared_ptr<TLease> Lease = FSession->LeaseForTake(Failure);
        if (!Lease) return false;  // the next look says why
        const std::string Place =
            (FMode == TMoxLockMode::Exclusive ? FWriterQueue : FReaderQueue) + LeaseHex(Lease->Id());
        // A place of ours found there (an enqueue whose answer was lost)
        // is made again: its create revision is the place, and an old one
        // would put this waiter before those that came since.
        etcdserverpb::TxnRequest Request;
        etcdserverpb::Compare* New = Request.add_compare();
        New->set_key(Place);
        New->set_target(etcdserverpb::Compare::CREATE);
        New->set_result(etcdserverpb::Compare::EQUAL);
        New->set_create_revision(0);
        etcdserverpb::PutRequest* Put = Request.add_success()->mutable_request_put();
        Put->set_key(Place);
        Put->set_value(RecordOfThisTake());
        Put->set_lease(Lease->Id());
        Request.add_success()->mutable_request_range()->set_key(Place);
        TEtcdClient& Client = FSession->Client();
        etcdserverpb::TxnResponse Response;
        for (int Round = 0;; ++Round) {
            if (!Client.Txn(Request, &Response, Client.RequestDeadline()).ok()) {
                FUnansweredPlace = Place;  // it may be there all the same
                return false;
            }
            if (Response.succeeded() || Round == 1) break;
            etcdserverpb::TxnRequest Remove;
            Remove.add_success()->mutable_request_delete_range()->set_key(Place);
            etcdserverpb::TxnResponse Removed;
            if (!Client.Txn(Remove, &Removed, Client.RequestDeadline()).ok()) {
                FUnansweredPlace = Place;
                return false;
            }
        }
        if (!Response.succeeded()) return false;
        const etcdserverpb::RangeResponse& Found = Response.responses(1).response_range();
        if (Found.kvs_size() == 0) return false;
        FPlace = Place;
        FPlaceRevision = Found.kvs(0).create_revision();
        ReplaceWatch(nullptr);
        return true;
    }

    // A key of our own lease among what blocks this take - the writer's
    // key, or the first reader's - that no hold of ours stands on: a take
    // of this locker whose answer was lost and that committed later, never
    // handed out (the locker takes no key it holds). Deleted, while it is
    // still that key; true when there was one.
    bool RemoveStray(const etcdserverpb::TxnResponse& Looks, std::int64_t LeaseId) {
        if (LeaseId == 0) return false;
        const int Ranges = FMode == TMoxLockMode::Exclusive ? 2 : 1;
        for (int Index = 0; Index < Ranges && Index < Looks.responses_size(); ++Index) {
            const etcdserverpb::RangeResponse& Range = Looks.responses(Index).response_range();
            if (Range.kvs_size() == 0 || Range.kvs(0).lease() != LeaseId) continue;
            const mvccpb::KeyValue& Stray = Range.kvs(0);
            etcdserverpb::TxnRequest Request;
            etcdserverpb::Compare* Same = Request.add_compare();
            Same->set_key(Stray.key());
            Same->set_target(etcdserverpb::Compare::CREATE);
            Same->set_result(etcdserverpb::Compare::EQUAL);
            Same->set_create_revision(Stray.create_revision());
            etcdserverpb::Compare* Ours = Request.add_compare();
            Ours->set_key(Stray.key());
            Ours->set_target(etcdserverpb::Compare::LEASE);
            Ours->set_result(etcdserverpb::Compare::EQUAL);
            Ours->set_lease(LeaseId);
            Request.add_success()->mutable_request_delete_range()->set_key(Stray.key());
            etcdserverpb::TxnResponse Response;
            TEtcdClient& Client = FSession->Client();
            return Client.Txn(Request, &Response, Client.RequestDeadline()).ok();
        }
        return false;
    }

    // The keys of Queue before this one's place, the nearest first: names
    // and leases only, and all of them, since the nearest may be a key no
    // waiter wrote.
    void AddAhead(google::protobuf::RepeatedPtrField<etcdserverpb::RequestOp>* Ops, const std::string& Queue) const {
        etcdserverpb::RangeRequest* Ahead = Ops->Add()->mutable_request_range();
        Ahead->set_key(Queue);
        Ahead->set_range_end(PrefixEnd(Queue));
        Ahead->set_max_create_revision(FPlaceRevision - 1);
        Ahead->set_sort_target(etcdserverpb::RangeRequest::CREATE);
        Ahead->set_sort_order(etcdserverpb::RangeRequest::DESCEND);
        Ahead->set_keys_only(true);
    }

    // A key of a queue that a waiting locker put there: bound to a lease,
    // named by it.
    bool IsWaiter(const mvccpb::KeyValue& Entry) const {
        const std::string_view Key = Entry.key();
        for (const std::string* Queue : {&FWriterQueue, &FReaderQueue}) {
            if (Key.substr(0, Queue->size()) == *Queue) return Entry.lease() != 0 && IsLeaseName(Key.substr(Queue->size()));
        }
        return false;
    }

    // Whether this take yields to every writer that waits: a reader that is
    // not in the queue (a take that does not wait, or a waiting one's first
    // try). Every writer in the queue then came before it. One in the queue
    // yields only to the writers before its place (see the top of the file).
    bool YieldsToEveryWriter() const noexcept { return FMode == TMoxLockMode::Shared && FPlace.empty(); }

    // One transaction: the compare says whether the key is free for this
    // taker, success creates our key (and reads it back, for its create
    // revision), failure reads what holds it.
    etcdserverpb::TxnRequest TakeRequest(const std::string& OwnKey, std::int64_t LeaseId) const {
        etcdserverpb::TxnRequest Request;
        auto NotExisting = [&](const std::string& Key, const std::string& End) {
            etcdserverpb::Compare* Compare = Request.add_compare();
            Compare->set_key(Key);
            Compare->set_range_end(End);
            Compare->set_target(etcdserverpb::Compare::CREATE);
            Compare->set_result(etcdserverpb::Compare::EQUAL);
            Compare->set_create_revision(0);
        };
        NotExisting(FEtcdKey, std::string());
        if (FMode == TMoxLockMode::Exclusive) NotExisting(FReaders, PrefixEnd(FReaders));
        if (YieldsToEveryWriter()) {
            // No writer waits: no key of the writers' queue is bound to a
            // lease (an empty range compares as one key with lease 0). A key
            // there bound to none was put by hand and would never leave.
            etcdserverpb::Compare* Compare = Request.add_compare();
            Compare->set_key(FWriterQueue);
            Compare->set_range_end(PrefixEnd(FWriterQueue));
            Compare->set_target(etcdserverpb::Compare::LEASE);
            Compare->set_result(etcdserverpb::Compare::EQUAL);
            Compare->set_lease(0);
        }

        etcdserverpb::PutRequest* Put = Request.add_success()->mutable_request_put();
        Put->set_key(OwnKey);
        Put->set_value(RecordOfThisTake());
        Put->set_lease(LeaseId);
        Request.add_success()->mutable_request_range()->set_key(OwnKey);

        AddLooks(Request.mutable_failure());
        return Request;
    }

    // What a take looks at when the key is not free: the key; for an
    // exclusive take its readers; for a reader that yields to every writer,
    // the writers that wait. A transaction of these alone is a read.
    void AddLooks(google::protobuf::RepeatedPtrField<etcdserverpb::RequestOp>* Ops) const {
        Ops->Add()->mutable_request_range()->set_key(FEtcdKey);
        if (FMode == TMoxLockMode::Exclusive) {
            etcdserverpb::RangeRequest* Readers = Ops->Add()->mutable_request_range();
            Readers->set_key(FReaders);
            Readers->set_range_end(PrefixEnd(FReaders));
            Readers->set_limit(1);
        } else if (YieldsToEveryWriter()) {
            // All of them, oldest first: one bound to no lease holds nobody
            // back, and may come first.
            etcdserverpb::RangeRequest* Writers = Ops->Add()->mutable_request_range();
            Writers->set_key(FWriterQueue);
            Writers->set_range_end(PrefixEnd(FWriterQueue));
            Writers->set_sort_target(etcdserverpb::RangeRequest::CREATE);
            Writers->set_sort_order(etcdserverpb::RangeRequest::ASCEND);
        }
    }

    // The writer that waits, from the looks of a reader that yields to
    // every writer; null when none does.
    const mvccpb::KeyValue* WaitingWriter(const etcdserverpb::TxnResponse& Looks) const {
        if (!YieldsToEveryWriter() || Looks.responses_size() < 2) return nullptr;
        for (const mvccpb::KeyValue& Entry : Looks.responses(1).response_range().kvs()) {
            if (Entry.lease() != 0) return &Entry;
        }
        return nullptr;
    }

    bool IsHeld(const etcdserverpb::TxnResponse& Looks) const {
        if (Looks.responses(0).response_range().kvs_size() > 0) return true;
        if (FMode == TMoxLockMode::Exclusive) return Looks.responses(1).response_range().kvs_size() > 0;
        return WaitingWriter(Looks) != nullptr;
    }

    // Who holds the key, or which writer the reader yields to, for the
    // refusal's detail.
    std::string Describe(const etcdserverpb::TxnResponse& Response) const {
        const etcdserverpb::RangeResponse& Writer = Response.responses(0).response_range();
        if (Writer.kvs_size() > 0) {
            const std::optional<TMoxHolder> Holder = HolderOf(Writer.kvs(0));
            return Holder ? "held by " + moxlocker_etcd::Describe(*Holder) : Foreign(Writer.kvs(0).key());
        }
        if (FMode == TMoxLockMode::Exclusive) {
            const etcdserverpb::RangeResponse& Readers = Response.responses(1).response_range();
            if (Readers.kvs_size() > 0) {
                const mvccpb::KeyValue& First = Readers.kvs(0);
                const std::optional<TMoxHolder> Holder = HolderOf(First);
                if (!Holder || !IsLeaseName(std::string_view(First.key()).substr(FReaders.size()))) {
                    return Foreign(First.key());
                }
                return "held shared by " + std::to_string(Readers.count()) + " holder(s), " +
                       moxlocker_etcd::Describe(*Holder) + (Readers.count() > 1 ? " and others" : "");
            }
        } else if (const mvccpb::KeyValue* Waiting = WaitingWriter(Response)) {
            // Its record says when it began to wait.
            const std::optional<TMoxHolder> Holder = MoxParseHolderRecord(Waiting->value());
            return Holder ? "a writer waits for it first: " + moxlocker_etcd::Describe(*Holder)
                          : "a writer waits for it first (the etcd key " + Waiting->key() + ")";
        }
        return "held elsewhere";
    }

    std::shared_ptr<TSession> FSession;
    std::string FKey;
    TMoxLockMode FMode;
    std::string FEtcdKey;
    std::string FReaders;
    std::string FWriterQueue;
    std::string FReaderQueue;
    std::string FPlace;  // this waiter's key in its queue, while it is in it
    std::string FUnansweredPlace;  // a place asked for, with no answer
    std::string FUnanswered;       // a key a take asked for, with no answer
    std::int64_t FUnansweredLease = 0;
    std::int64_t FPlaceRevision = 0;
    std::string FAhead;  // the waiter it waits for, if any
    std::int64_t FRevision = 0;
    TMoxRefusal FRefusal;
    std::mutex FInterruptMutex;  // guards FInterrupted, and FWatch against Interrupt
    bool FInterrupted = false;
    std::unique_ptr<TWatch> FWatch;
};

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
    std::optional<TMoxHolder> Holder(std::string_view Key) override {
        TEtcdClient& Client = FSession->Client();
        etcdserverpb::RangeRequest Request;
        Request.set_key(FSession->Prefix() + MoxLockFileName(Key));
        etcdserverpb::RangeResponse Response;
        if (!Client.Range(Request, &Response, Client.RequestDeadline()).ok() || Response.kvs_size() == 0) {
            return std::nullopt;
        }
        return HolderOf(Response.kvs(0));
    }

    std::vector<TMoxKeyState> ListKeys() override {
        std::vector<TMoxKeyState> States;
        for (MoxLockerEtcd::THeldKey& Held : MoxLockerEtcd::HeldKeys(FLocation)) {
            TMoxKeyState State;
            State.Key = std::move(Held.Key);
            State.Mode = Held.Mode;
            for (MoxLockerEtcd::THeldKey::THolding& Holding : Held.Holders) {
                TMoxKeyHolder Holder;
                if (Holding.Holder) {
                    Holder.Holder = std::move(*Holding.Holder);
                } else {
                    State.Foreign = true;
                    State.Note = "a key not written by a locker";
                }
                State.Holders.push_back(std::move(Holder));
            }
            States.push_back(std::move(State));
        }
        AddWaiters(States);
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
    // The queues' keys of the keys listed, in the order of their turns (their
    // create revisions), writers and readers together. Read after the held
    // keys: a queue for a key let go in between is left out with its key.
    void AddWaiters(std::vector<TMoxKeyState>& States) {
        if (States.empty()) return;
        TEtcdClient& Client = FSession->Client();
        const std::string& Prefix = FSession->Prefix();
        etcdserverpb::RangeRequest Request;
        Request.set_key(Prefix.empty() ? std::string(1, '\0') : Prefix);
        Request.set_range_end(PrefixEnd(Prefix));
        Request.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
        Request.set_sort_target(etcdserverpb::RangeRequest::CREATE);
        etcdserverpb::RangeResponse Response;
        const grpc::Status Result = Client.Range(Request, &Response, Client.RequestDeadline());
        if (!Result.ok()) throw EMoxLockerException(Client.Describe(Result));
        for (const mvccpb::KeyValue& Entry : Response.kvs()) {
            const std::string_view Name = std::string_view(Entry.key()).substr(Prefix.size());
            TMoxLockMode Mode = TMoxLockMode::Exclusive;
            std::size_t Infix = Name.find(kWaitInfix);
            std::size_t After = Infix + kWaitInfix.size();
            if (Infix == std::string_view::npos) {
                Infix = Name.find(kSharedWaitInfix);
                After = Infix + kSharedWaitInfix.size();
                Mode = TMoxLockMode::Shared;
            }
            if (Infix == std::string_view::npos || Entry.lease() == 0 || !IsLeaseName(Name.substr(After))) continue;
            const std::optional<std::string> Key = MoxKeyOfLockFileName(Name.substr(0, Infix));
            if (!Key) continue;
            const auto State = std::lower_bound(States.begin(), States.end(), *Key,
                                                [](const TMoxKeyState& Listed, const std::string& Wanted) {
                                                    return Listed.Key < Wanted;
                                                });
            if (State == States.end() || State->Key != *Key) continue;
            TMoxKeyWaiter Waiter;
            Waiter.Mode = Mode;
            if (std::optional<TMoxHolder> Who = HolderOf(Entry)) {
                Who->FencingToken = 0;  // a place in the queue, not a hold
                Waiter.Waiter.Holder = std::move(*Who);
            }
            State->Waiters.push_back(std::move(Waiter));
        }
    }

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
    const std::string& Prefix = Client->Location().Prefix;
    etcdserverpb::RangeRequest Request;
    Request.set_key(Prefix.empty() ? std::string(1, '\0') : Prefix);
    Request.set_range_end(PrefixEnd(Prefix));
    Request.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
    Request.set_sort_target(etcdserverpb::RangeRequest::KEY);
    etcdserverpb::RangeResponse Response;
    const grpc::Status Result = Client->Range(Request, &Response, Client->RequestDeadline());
    if (!Result.ok()) throw EMoxLockerException(Client->Describe(Result));

    std::map<std::string, THeldKey> Keys;
    for (const mvccpb::KeyValue& Entry : Response.kvs()) {
        std::string_view Name = std::string_view(Entry.key()).substr(Prefix.size());
        if (Name.find(kWaitInfix) != std::string_view::npos || Name.find(kSharedWaitInfix) != std::string_view::npos) {
            continue;  // a waiter holds nothing
        }
        TMoxLockMode Mode = TMoxLockMode::Exclusive;
        const std::size_t Infix = Name.find(kSharedInfix);
        if (Infix != std::string_view::npos) {
            // Listed whatever follows: a name that is no lease is a foreign
            // key, and it blocks writers as a reader would.
            Name = Name.substr(0, Infix);
            Mode = TMoxLockMode::Shared;
        }
        const std::optional<std::string> Key = MoxKeyOfLockFileName(Name);
        if (!Key) continue;  // not a key of ours (a sub-prefix, a foreign name)
        THeldKey& Held = Keys[*Key];
        Held.Key = *Key;
        Held.Mode = Mode;
        THeldKey::THolding Holding;
        Holding.Holder = HolderOf(Entry);
        Holding.Token = static_cast<std::uint64_t>(Entry.create_revision());
        Holding.Lease = Entry.lease();
        Held.Holders.push_back(std::move(Holding));
    }
    std::vector<THeldKey> Held;
    for (auto& Entry : Keys) Held.push_back(std::move(Entry.second));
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
