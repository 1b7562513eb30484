// The etcd store against real members that this program starts: the
// locker's take + give-up and refusal beside the same calls written inline
// with the generated stubs, a shared take + give-up (and its transaction
// with and without the look at waiting writers), a waiter's wake-up by watch
// beside polling, a writer's wait among overlapping readers, and N lockers
// on N keys of a three-member cluster; etcd's own concurrency.Mutex beside
// the take + give-up and the wake-up, and etcdctl lock beside moxlock.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>
#include <thread>
#include <vector>

#include "BenchCommands.h"
#include "EtcdTestSupport.h"
#include "MoxLocker.h"
#include "MoxHolderRecord.h"
#include "MoxLockStore.h"
#include "MoxLockerEtcd.h"
#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

TEtcdCluster& Single() {
    static TEtcdCluster Cluster(1);
    return Cluster;
}

TEtcdCluster& Three() {
    static TEtcdCluster Cluster(3);
    return Cluster;
}

std::string LocationOf(TEtcdCluster& Cluster) {
    MoxLockerEtcd::Register();
    return Cluster.Location("/bench/", "lease=10");
}

// "127.0.0.1:P" of the first member.
std::string FirstEndpoint(TEtcdCluster& Cluster) {
    const std::string Location = LocationOf(Cluster);
    const std::size_t Start = Location.find("://") + 3;
    return Location.substr(Start, Location.find_first_of(",/", Start) - Start);
}

// The store's calls, inline: the same transactions, built once.
struct TInline {
    explicit TInline(TEtcdCluster& Cluster)
        : Channel(grpc::CreateCustomChannel(FirstEndpoint(Cluster), grpc::InsecureChannelCredentials(), Arguments())),
          KV(etcdserverpb::KV::NewStub(Channel)),
          Lease(etcdserverpb::Lease::NewStub(Channel)) {}

    // As the store makes its channels.
    static grpc::ChannelArguments Arguments() {
        grpc::ChannelArguments Result;
        Result.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
        Result.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
        Result.SetMaxReceiveMessageSize(-1);
        return Result;
    }

    std::int64_t Grant() {
        grpc::ClientContext Context;
        etcdserverpb::LeaseGrantRequest Request;
        Request.set_ttl(60);
        etcdserverpb::LeaseGrantResponse Response;
        Lease->LeaseGrant(&Context, Request, &Response);
        return Response.id();
    }

    // The key a take of Key (".../name.lck") puts, as the store names it.
    static std::string Own(const std::string& Key, std::int64_t LeaseId, bool Writer) {
        char Hex[17];
        std::snprintf(Hex, sizeof Hex, "%016llx", static_cast<unsigned long long>(LeaseId));
        return Key + (Writer ? "/write/" : "/read/") + Hex + "-1";
    }

    static std::string Record() {
        TMoxHolder Me = MoxThisProcessHolder();
        Me.Since = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
        return MoxFormatHolderRecord(Me);
    }

    // A writer's take that does not wait: nothing in the key's folder, then
    // its key is put and read back; else the key and the folder's oldest.
    etcdserverpb::TxnRequest Take(const std::string& Key, std::int64_t LeaseId) const {
        const std::string Folder = Key + "/";
        const std::string Mine = Own(Key, LeaseId, true);
        etcdserverpb::TxnRequest Request;
        etcdserverpb::Compare* Compare = Request.add_compare();
        Compare->set_key(Folder);
        Compare->set_range_end(Key + "0");
        Compare->set_target(etcdserverpb::Compare::CREATE);
        Compare->set_result(etcdserverpb::Compare::EQUAL);
        Compare->set_create_revision(0);
        etcdserverpb::PutRequest* Put = Request.add_success()->mutable_request_put();
        Put->set_key(Mine);
        Put->set_value(Record());
        Put->set_lease(LeaseId);
        Request.add_success()->mutable_request_range()->set_key(Mine);
        Request.add_failure()->mutable_request_range()->set_key(Mine);
        etcdserverpb::RangeRequest* Range = Request.add_failure()->mutable_request_range();
        Range->set_key(Folder);
        Range->set_range_end(Key + "0");
        Range->set_sort_target(etcdserverpb::RangeRequest::CREATE);
        Range->set_limit(1);
        return Request;
    }

    // A reader's take; WithWriters: only while no writer's key is in the
    // folder, as the store asks (without: a bare put).
    etcdserverpb::TxnRequest SharedTake(const std::string& Key, const std::string& Mine, std::int64_t LeaseId,
                                        bool WithWriters) const {
        const std::string Writers = Key + "/write/";
        etcdserverpb::TxnRequest Request;
        if (WithWriters) {
            etcdserverpb::Compare* NoWriter = Request.add_compare();
            NoWriter->set_key(Writers);
            NoWriter->set_range_end(Key + "/write0");
            NoWriter->set_target(etcdserverpb::Compare::CREATE);
            NoWriter->set_result(etcdserverpb::Compare::EQUAL);
            NoWriter->set_create_revision(0);
        }
        etcdserverpb::PutRequest* Put = Request.add_success()->mutable_request_put();
        Put->set_key(Mine);
        Put->set_value(Record());
        Put->set_lease(LeaseId);
        Request.add_success()->mutable_request_range()->set_key(Mine);
        Request.add_failure()->mutable_request_range()->set_key(Mine);
        if (WithWriters) {
            etcdserverpb::RangeRequest* Range = Request.add_failure()->mutable_request_range();
            Range->set_key(Writers);
            Range->set_range_end(Key + "/write0");
            Range->set_sort_target(etcdserverpb::RangeRequest::CREATE);
            Range->set_limit(1);
        }
        return Request;
    }

    etcdserverpb::TxnRequest GiveUp(const std::string& Mine, std::int64_t LeaseId) const {
        etcdserverpb::TxnRequest Request;
        etcdserverpb::Compare* Compare = Request.add_compare();
        Compare->set_key(Mine);
        Compare->set_target(etcdserverpb::Compare::LEASE);
        Compare->set_result(etcdserverpb::Compare::EQUAL);
        Compare->set_lease(LeaseId);
        Request.add_success()->mutable_request_delete_range()->set_key(Mine);
        return Request;
    }

    bool Txn(const etcdserverpb::TxnRequest& Request) {
        grpc::ClientContext Context;
        Context.set_deadline(std::chrono::system_clock::now() + 5s);
        etcdserverpb::TxnResponse Response;
        return KV->Txn(&Context, Request, &Response).ok() && Response.succeeded();
    }

    std::shared_ptr<grpc::Channel> Channel;
    std::unique_ptr<etcdserverpb::KV::Stub> KV;
    std::unique_ptr<etcdserverpb::Lease::Stub> Lease;
};

void BM_EtcdTakeGiveUp_Locker(benchmark::State& State) {
    TMoxLocker Locker;
    Locker.SetSharedDirectory(LocationOf(Single()));
    for (auto _ : State) {
        auto Lock = Locker.Acquire("database");
        if (!Lock) State.SkipWithError("refused");
    }
}
BENCHMARK(BM_EtcdTakeGiveUp_Locker)->UseRealTime();

void BM_EtcdTakeGiveUp_Inline(benchmark::State& State) {
    TInline Calls(Single());
    const std::int64_t Lease = Calls.Grant();
    for (auto _ : State) {
        // The record is made per take, as the store makes it.
        if (!Calls.Txn(Calls.Take("/bench/inline.lck", Lease))) State.SkipWithError("refused");
        Calls.Txn(Calls.GiveUp(TInline::Own("/bench/inline.lck", Lease, true), Lease));
    }
}
BENCHMARK(BM_EtcdTakeGiveUp_Inline)->UseRealTime();

void BM_EtcdRefusal_Locker(benchmark::State& State) {
    TMoxLocker Holder, Locker;
    Holder.SetSharedDirectory(LocationOf(Single()));
    Locker.SetSharedDirectory(LocationOf(Single()));
    auto Held = Holder.Acquire("refused");
    for (auto _ : State) {
        if (Locker.Acquire("refused")) State.SkipWithError("taken");
    }
}
BENCHMARK(BM_EtcdRefusal_Locker)->UseRealTime();

void BM_EtcdRefusal_Inline(benchmark::State& State) {
    TMoxLocker Holder;
    Holder.SetSharedDirectory(LocationOf(Single()));
    auto Held = Holder.Acquire("refusedinline");
    TInline Calls(Single());
    const std::int64_t Lease = Calls.Grant();
    for (auto _ : State) {
        if (Calls.Txn(Calls.Take("/bench/refusedinline.lck", Lease))) State.SkipWithError("taken");
    }
}
BENCHMARK(BM_EtcdRefusal_Inline)->UseRealTime();

// A reader's take + give-up with nobody else about: what every reader pays
// for the look at waiting writers.
void BM_EtcdSharedTakeGiveUp_Locker(benchmark::State& State) {
    TMoxLocker Locker;
    Locker.SetSharedDirectory(LocationOf(Single()));
    for (auto _ : State) {
        auto Lock = Locker.AcquireShared("shareddb");
        if (!Lock) State.SkipWithError("refused");
    }
}
BENCHMARK(BM_EtcdSharedTakeGiveUp_Locker)->UseRealTime();

// A reader's take + give-up with and without the look at waiting writers,
// inline, the two alternating take by take on one lease, so that whatever
// else the machine does falls on both alike.
void BM_EtcdSharedTakeWriterLook_Inline(benchmark::State& State) {
    TInline Calls(Single());
    const std::int64_t Lease = Calls.Grant();
    const std::string Key = "/bench/sharedinline.lck";
    const std::string Own = TInline::Own(Key, Lease, false);
    Clock::duration Spent[2] = {};
    long long Takes[2] = {};
    int Turn = 0;
    for (auto _ : State) {
        const auto Start = Clock::now();
        if (!Calls.Txn(Calls.SharedTake(Key, Own, Lease, Turn == 1))) State.SkipWithError("refused");
        Calls.Txn(Calls.GiveUp(Own, Lease));
        Spent[Turn] += Clock::now() - Start;
        ++Takes[Turn];
        Turn ^= 1;
    }
    auto Ms = [&](int Which) {
        return Takes[Which] == 0 ? 0.0
                                 : std::chrono::duration<double, std::milli>(Spent[Which]).count() /
                                       static_cast<double>(Takes[Which]);
    };
    State.counters["without_ms"] = Ms(0);
    State.counters["with_ms"] = Ms(1);
    State.counters["ratio"] = Ms(0) > 0 ? Ms(1) / Ms(0) : 0.0;
}
BENCHMARK(BM_EtcdSharedTakeWriterLook_Inline)->UseRealTime();

// A writer's AcquireWithin(4 s) among four readers that take the key, hold
// it 30 ms and take it again, staggered so that one of them is always
// inside: the time until the writer holds (4 s when it never gets in).
void BM_EtcdWriterTurn(benchmark::State& State) {
    constexpr int kReaders = 4;
    constexpr auto kHold = 30ms;
    TMoxLocker Writer;
    Writer.SetSharedDirectory(LocationOf(Single()));
    int GotIn = 0;
    for (auto _ : State) {
        std::atomic<bool> Stop{false};
        std::vector<std::thread> Readers;
        for (int Reader = 0; Reader < kReaders; ++Reader) {
            Readers.emplace_back([&, Reader] {
                TMoxLocker Mine;
                Mine.SetSharedDirectory(LocationOf(Single()));
                std::this_thread::sleep_for(Reader * kHold / kReaders);
                while (!Stop) {
                    if (auto Read = Mine.AcquireSharedWithin("turn", 20s)) std::this_thread::sleep_for(kHold);
                }
            });
        }
        std::this_thread::sleep_for(300ms);  // the stream runs: the key is never free
        const auto Start = Clock::now();
        auto Written = Writer.AcquireWithin("turn", 4s);
        State.SetIterationTime(std::chrono::duration<double>(Clock::now() - Start).count());
        GotIn += Written != nullptr;
        Written.reset();
        Stop = true;
        for (std::thread& Reader : Readers) Reader.join();
    }
    State.counters["got_in"] = benchmark::Counter(static_cast<double>(GotIn) / static_cast<double>(State.iterations()));
}
BENCHMARK(BM_EtcdWriterTurn)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// From the holder's give-up to the waiter's hold. Polling as a locker polls
// a network folder: 5 ms, doubling up to 250 ms.
void Wake(benchmark::State& State, bool Polling) {
    TMoxLocker Holder, Waiter;
    Holder.SetSharedDirectory(LocationOf(Single()));
    Waiter.SetSharedDirectory(LocationOf(Single()));
    long long Proposals = 0, Round = 0, HandOver = 0;
    for (auto _ : State) {
        const long long First = Single().CommittedProposals(0);
        auto Held = Holder.Acquire("wake");
        std::atomic<bool> Waiting{false};
        // The waiter's hold is given up after the count of the hand-over.
        auto Taken = std::async(std::launch::async, [&] {
            Waiting = true;
            std::unique_ptr<TMoxLock> Lock;
            if (!Polling) {
                Lock = Waiter.AcquireWithin("wake", 10s);
                return std::make_pair(Clock::now(), std::move(Lock));
            }
            auto Pause = 5ms;
            while (!(Lock = Waiter.Acquire("wake"))) {
                std::this_thread::sleep_for(Pause);
                Pause = std::min<std::chrono::milliseconds>(Pause * 2, 250ms);
            }
            return std::make_pair(Clock::now(), std::move(Lock));
        });
        while (!Waiting) std::this_thread::yield();
        // A waiter held off for a while, as it is in practice.
        const long long Before = Single().CommittedProposals(0);
        std::this_thread::sleep_for(1s);
        Proposals += Single().CommittedProposals(0) - Before;
        const long long Given = Single().CommittedProposals(0);
        const auto Released = Clock::now();
        Held.reset();
        auto [Woken, Lock] = Taken.get();
        State.SetIterationTime(std::chrono::duration<double>(Woken - Released).count());
        HandOver += Single().CommittedProposals(0) - Given;
        if (!Lock) State.SkipWithError("the waiter did not get the key");
        Lock.reset();
        Round += Single().CommittedProposals(0) - First;
    }
    State.counters["log_writes_per_s_waiting"] =
        benchmark::Counter(static_cast<double>(Proposals) / static_cast<double>(State.iterations()));
    // From the give-up to the waiter's hold (and whatever else the member
    // committed meanwhile: leases of earlier benchmarks running out).
    State.counters["log_writes_per_handover"] =
        benchmark::Counter(static_cast<double>(HandOver) / static_cast<double>(State.iterations()));
    // Take, a second locker's wait, the hand-over and both give-ups.
    State.counters["log_writes_per_round"] =
        benchmark::Counter(static_cast<double>(Round) / static_cast<double>(State.iterations()));
}
void BM_EtcdWake_Watch(benchmark::State& State) { Wake(State, false); }
void BM_EtcdWake_Poll(benchmark::State& State) { Wake(State, true); }
BENCHMARK(BM_EtcdWake_Watch)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EtcdWake_Poll)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

#ifdef ETCD_MUTEX_PATH
// etcd's own concurrency.Mutex (Go, built from Debian's sources), on the
// same member: one process with two sessions, each its own client, timed by
// itself, so that the pipe to it costs nothing measured.
TChild& MutexPeer() {
    static TChild Peer({ETCD_MUTEX_PATH, Single().Endpoints(), "/bench/gomutex/"});
    static const bool Ready = Peer.ReadLine() == "ready";
    if (!Ready) std::fprintf(stderr, "the concurrency.Mutex peer did not start\n");
    return Peer;
}

// The peer's answer to Command, in seconds (< 0 when it failed).
double MutexSeconds(const std::string& Command) {
    MutexPeer().WriteLine(Command);
    const std::string Answer = MutexPeer().ReadLine();
    if (Answer.rfind("ns ", 0) != 0) return -1;
    return std::stod(Answer.substr(3)) / 1e9;
}

void BM_EtcdTakeGiveUp_Mutex(benchmark::State& State) {
    for (auto _ : State) {
        const double Seconds = MutexSeconds("cycle 1");
        if (Seconds < 0) State.SkipWithError("concurrency.Mutex failed");
        State.SetIterationTime(Seconds);
    }
}
BENCHMARK(BM_EtcdTakeGiveUp_Mutex)->UseManualTime();

// From the start of the holder's Unlock to the end of the waiter's Lock, the
// waiter held off 1 s, as BM_EtcdWake_Watch times it.
void BM_EtcdWake_Mutex(benchmark::State& State) {
    long long Round = 0;
    for (auto _ : State) {
        const long long First = Single().CommittedProposals(0);
        const double Seconds = MutexSeconds("wake");
        if (Seconds < 0) State.SkipWithError("concurrency.Mutex failed");
        State.SetIterationTime(Seconds);
        Round += Single().CommittedProposals(0) - First;
    }
    State.counters["log_writes_per_round"] =
        benchmark::Counter(static_cast<double>(Round) / static_cast<double>(State.iterations()));
}
BENCHMARK(BM_EtcdWake_Mutex)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
#endif

// N lockers on N keys, each in its own thread, on three members.
void BM_EtcdThroughput(benchmark::State& State) {
    static const std::string Location = LocationOf(Three());
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Location);
    const std::string Key = "key" + std::to_string(State.thread_index());
    for (auto _ : State) {
        auto Lock = Locker.Acquire(Key);
        if (!Lock) State.SkipWithError("refused");
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_EtcdThroughput)->UseRealTime()->ThreadRange(1, 8);

#ifdef MOXLOCK_PATH
// Whole commands, as a script pays for them, on one member: moxlock (which
// hands etcd locations to its etcd helper) against etcdctl's own lock. They
// do not exclude each other (different key layouts); only the cost compares.
void BM_EtcdCommand_Moxlock(benchmark::State& State) {
    const std::string Location = LocationOf(Single());
    for (auto _ : State) {
        if (RunCommand({MOXLOCK_PATH, "-d", Location, "Database", "--", "/bin/true"}) != 0) {
            State.SkipWithError("moxlock failed");
        }
    }
}
BENCHMARK(BM_EtcdCommand_Moxlock)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EtcdCommand_Etcdctl(benchmark::State& State) {
    const std::string Endpoints = "--endpoints=" + Single().Endpoints();
    for (auto _ : State) {
        if (RunCommand({"/usr/bin/etcdctl", Endpoints, "lock", "/bench/etcdctl", "/bin/true"}) != 0) {
            State.SkipWithError("etcdctl failed");
        }
    }
}
BENCHMARK(BM_EtcdCommand_Etcdctl)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
