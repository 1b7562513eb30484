// The store's way to the cluster: one gRPC channel per member, the calls the
// store makes with a deadline each, moving on to the next member when one is
// down or has no leader, and signing in again when a token has expired.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <grpcpp/grpcpp.h>

#include "EtcdLocation.h"
#include "MoxLockStore.h"
#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace moxlocker_etcd {

using TClock = std::chrono::steady_clock;

// The end of the range of every key that begins with Prefix ("\0": to the
// end of the key space).
std::string PrefixEnd(std::string Prefix);


class TEtcdClient {
public:
    explicit TEtcdClient(TEtcdLocation Location);
    ~TEtcdClient();

    const TEtcdLocation& Location() const noexcept { return FLocation; }

    // Finds a member that answers within the dial time, signs in when a user
    // is set, and reads the prefix once (which needs quorum and permission).
    // Throws EMoxLockerException saying why the cluster cannot be used.
    void Connect() { Connect(FLocation.Prefix); }
    // The same for a client shared by lockers of several prefixes: reads the
    // one given.
    void Connect(const std::string& Prefix);

    grpc::Status Txn(const etcdserverpb::TxnRequest& Request, etcdserverpb::TxnResponse* Response,
                     TClock::time_point Until);
    grpc::Status Range(const etcdserverpb::RangeRequest& Request, etcdserverpb::RangeResponse* Response,
                       TClock::time_point Until);
    grpc::Status LeaseGrant(std::int64_t Seconds, etcdserverpb::LeaseGrantResponse* Response,
                            TClock::time_point Until);
    grpc::Status LeaseRevoke(std::int64_t Id, TClock::time_point Until);
    grpc::Status MemberList(etcdserverpb::MemberListResponse* Response, TClock::time_point Until);
    grpc::Status Status(etcdserverpb::StatusResponse* Response, TClock::time_point Until);

    // The start of the failure of a call that reached no member at all.
    static constexpr const char* kNoMemberAnswers = "no etcd member answers";

    // A short reason for a failed call, without secrets.
    std::string Describe(const grpc::Status& Failure) const;
    std::string CurrentEndpoint() const;

    // The deadline of a call that starts now.
    TClock::time_point RequestDeadline() const { return TClock::now() + FLocation.RequestTimeout; }

private:
    friend class TWatch;
    friend class TKeyWatcher;
    friend class TRenewals;
    struct TMember;
    // What the calls that move from member to member share (Unary, and
    // TRenewals' stream): which members could not be reached at all at
    // their last try, so that a caller is told when all of them are down,
    // and the pause after each round of them.
    struct TMoving {
        explicit TMoving(TEtcdClient& Owner) : Client(Owner), Unreachable(Owner.FMembers.size(), false) {}
        // The round of members the next try is in (0: the first).
        int Round() const noexcept { return static_cast<int>(Tried / Unreachable.size()); }
        // After a try of member Index that failed with Result (unavailable,
        // or out of time): false, with Final the caller's answer, once Until
        // came; otherwise on to the next member, after a pause at the end
        // of every round.
        bool Next(std::size_t Index, const grpc::Status& Result, TClock::time_point Until, grpc::Status& Final);

        TEtcdClient& Client;
        std::size_t Tried = 0;
        std::chrono::milliseconds Pause{20};
        std::vector<bool> Unreachable;
    };
    template <class TCall>
    grpc::Status Unary(TClock::time_point Until, TCall&& Call);
    std::string UserForMessages() const;
    void Prepare(grpc::ClientContext& Context, TClock::time_point Until) const;
    grpc::Status Authenticate(TMember& Member, TClock::time_point Until);
    std::size_t Current() const noexcept { return FCurrent.load(std::memory_order_relaxed); }
    void MoveOn(std::size_t From) noexcept;

    TEtcdLocation FLocation;
    std::vector<std::unique_ptr<TMember>> FMembers;
    std::atomic<std::size_t> FCurrent{0};
    mutable std::mutex FTokenMutex;
    std::string FToken;
};

// A lease's renewals, on one stream that stays open from the first renewal
// to the end (or to a failure, after which the next renewal opens another,
// on the next member when this one is down or has no leader): an idle
// locker costs the cluster one message per renewal and no call.
class TRenewals {
public:
    explicit TRenewals(TEtcdClient& Client);
    ~TRenewals();
    TRenewals(const TRenewals&) = delete;
    TRenewals& operator=(const TRenewals&) = delete;

    // One renewal of lease Id, answered by Until; Response->ttl() <= 0 means
    // the lease is gone. Renewals from several threads take turns.
    grpc::Status Renew(std::int64_t Id, etcdserverpb::LeaseKeepAliveResponse* Response, TClock::time_point Until);
    // From any thread: a renewal under way ends at once, and every later one
    // is refused.
    void Cancel();

private:
    enum TTag : std::intptr_t { kStarted = 1, kWritten, kRead, kFinished };
    grpc::Status Exchange(std::int64_t Id, etcdserverpb::LeaseKeepAliveResponse* Response, TClock::time_point Until);
    grpc::Status Await(TTag Tag, TClock::time_point Until);
    grpc::Status Close(bool Cut);

    TEtcdClient& FClient;
    std::mutex FMutex;  // one renewal at a time
    std::size_t FMember = 0;
    int FPending = 0;
    std::unique_ptr<grpc::CompletionQueue> FQueue;
    std::unique_ptr<grpc::ClientContext> FContext;  // with FCall: the open stream, if any
    std::unique_ptr<grpc::ClientAsyncReaderWriter<etcdserverpb::LeaseKeepAliveRequest, etcdserverpb::LeaseKeepAliveResponse>>
        FCall;
    std::mutex FCancelMutex;  // guards FContext's cancel against its replacement
    bool FCancelled = false;
};

// A watch of [Key, End) from Revision on (only deletions when DeletesOnly),
// open from its construction to its end, so that a waiter that looks again
// between its waits learns from it whether anything changed meanwhile. A
// member that hangs, or was cut off without a sign, would keep it silent:
// while it is quiet it asks the member for its progress every third of the
// lease, on the same stream, and ends when no answer comes within a
// request's patience - so that such a waiter is late by about as much as a
// renewal may be, and an idle one starts no call.
class TWatch {
public:
    TWatch(TEtcdClient& Client, const std::string& Key, const std::string& End, std::int64_t Revision,
           bool DeletesOnly);
    ~TWatch();
    TWatch(const TWatch&) = delete;
    TWatch& operator=(const TWatch&) = delete;

    // Sleeps until an event came or the watch ended (compaction, a member
    // that lost its leader, a broken connection), or until Until. True when
    // one of those happened, now or before.
    bool Wait(TClock::time_point Until);
    // Whether an event came or the watch ended, without waiting.
    bool Changed() { return Wait(TClock::time_point::min()); }
    // Ends the watch from any thread: a Wait under way returns at once.
    void Cancel() noexcept {
        FCancelled = true;
        FContext.TryCancel();
    }

private:
    enum TTag : std::intptr_t { kStarted = 1, kWritten, kRead, kFinished, kProbed };
    void Handle(TTag Tag, bool Ok);

    TEtcdClient& FClient;
    std::size_t FMember;
    const TClock::duration FProbeEvery;
    const TClock::duration FProbePatience;
    TClock::time_point FNextProbe = TClock::time_point::max();  // from the member's first answer on
    TClock::time_point FProbeDue = TClock::time_point::max();   // while a probe is unanswered
    bool FWriting = false;
    etcdserverpb::WatchRequest FProbe;
    grpc::CompletionQueue FQueue;
    grpc::ClientContext FContext;
    etcdserverpb::WatchRequest FRequest;
    etcdserverpb::WatchResponse FResponse;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>> FStream;
    int FPending = 0;
    bool FChanged = false;
    bool FBroken = false;
    std::atomic<bool> FCancelled{false};
};

// Tells of the deletion of given keys as soon as the cluster makes it: one
// watch of deletions per prefix, open from the first key watched under it
// to the watcher's end, served by one thread (started with the first), so
// that a key watched costs no request of its own. A watch that ends (a
// member that died or lost its leader, a compaction) is made again after a
// read of every key watched under it, which says whether each is still the
// one watched.
class TKeyWatcher {
public:
    explicit TKeyWatcher(TEtcdClient& Client);
    ~TKeyWatcher();
    TKeyWatcher(const TKeyWatcher&) = delete;
    TKeyWatcher& operator=(const TKeyWatcher&) = delete;

    // Watches Key (under Prefix), created at CreateRevision, for a deletion
    // from Revision on; Gone is called once, on the watcher's thread, when
    // it is deleted (or found replaced). Returns the watch's number for Forget.
    std::uint64_t Watch(const std::string& Prefix, const std::string& Key, std::int64_t CreateRevision,
                        std::int64_t Revision, std::function<void()> Gone);
    // Ends a watch; when it returns, its Gone runs no more (unless called
    // from Gone itself).
    void Forget(std::uint64_t Id);

private:
    struct TWatched;
    struct TStream;
    struct TTag;
    void Run();
    void Start(TStream& Stream, std::int64_t Revision);  // with FMutex held
    void Handle(TTag& Tag, bool Ok);
    void Check(TStream& Stream);
    void Tell(std::vector<std::shared_ptr<TWatched>> Gone);

    TEtcdClient& FClient;
    std::mutex FMutex;
    std::mutex FCallMutex;  // held while any Gone runs
    std::map<std::uint64_t, std::shared_ptr<TWatched>> FWatched;
    std::map<std::string, std::unique_ptr<TStream>> FStreams;  // by prefix
    std::uint64_t FNext = 1;
    bool FStopping = false;
    grpc::CompletionQueue FQueue;
    std::thread FThread;
    std::thread::id FThreadId;
};

}  // namespace moxlocker_etcd
