// The PostgreSQL store against a real server that this program starts: the
// locker's take + give-up beside the same two statements sent inline on a
// libpq connection, and a waiter's wake-up after a release beside a bare
// session blocked in pg_advisory_lock and one blocked in the store's own
// wait statement.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "MoxLocker.h"
#include "MoxLockerPostgres.h"
#include "PgStatements.h"
#include "PgTestSupport.h"
#ifdef POSTGRES_BENCH_ETCD
#include "EtcdTestSupport.h"
#include "MoxLockerEtcd.h"
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace moxlocker_postgres;

namespace {

TPgServer& Server() {
    static TPgServer Instance;
    return Instance;
}

std::string Location() {
    MoxLockerPostgres::Register();
    return Server().Uri("moxadmin", "postgres", "prefix=bench/");
}

// A session as the store makes one (TCP to 127.0.0.1, the same user).
PGconn* Connect() {
    const std::string Conninfo = "host=127.0.0.1 port=" + std::to_string(Server().Port()) +
                                 " user=moxadmin dbname=postgres passfile=" + Server().Folder() + "/pgpass";
    PGconn* Conn = PQconnectdb(Conninfo.c_str());
    if (PQstatus(Conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(Conn));
    return Conn;
}

std::string Exec1(PGconn* Conn, const char* Sql, const std::string& Parameter) {
    const char* Values[] = {Parameter.c_str()};
    PGresult* Result = PQexecParams(Conn, Sql, 1, nullptr, Values, nullptr, nullptr, 0);
    if (PQresultStatus(Result) != PGRES_TUPLES_OK) {
        const std::string Why = PQresultErrorMessage(Result);
        PQclear(Result);
        throw std::runtime_error(Why);
    }
    std::string Value = PQntuples(Result) > 0 ? PQgetvalue(Result, 0, 0) : "";
    PQclear(Result);
    return Value;
}

// The key's lock id, made through a locker so that the row exists.
std::string LockIdOf(const std::string& Key) {
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Location());
    (void)Locker.Acquire(Key);
    PGconn* Conn = Connect();
    const char* Values[] = {"bench/", Key.c_str()};
    PGresult* Result = PQexecParams(Conn, "SELECT moxlocker_lock_id($1, $2)", 2, nullptr, Values, nullptr, nullptr, 0);
    const std::string Id = PQgetvalue(Result, 0, 0);
    PQclear(Result);
    PQfinish(Conn);
    return Id;
}

void BM_PgLockerTakeGiveUp(benchmark::State& State) {
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Location());
    for (auto _ : State) {
        auto Held = Locker.Acquire("take");
        if (!Held) State.SkipWithError("refused");
        benchmark::DoNotOptimize(Held->FencingToken());
    }
}
BENCHMARK(BM_PgLockerTakeGiveUp)->UseRealTime();

void BM_PgInlineTakeGiveUp(benchmark::State& State) {
    const std::string Id = LockIdOf("take");
    PGconn* Conn = Connect();
    for (auto _ : State) {
        if (Exec1(Conn, kTryExclusiveSql, Id) != "t") State.SkipWithError("refused");
        benchmark::DoNotOptimize(Exec1(Conn, kUnlockExclusiveSql, Id));
    }
    PQfinish(Conn);
}
BENCHMARK(BM_PgInlineTakeGiveUp)->UseRealTime();

// From the holder's release to the waiter's return, per iteration: the
// waiter is blocked in the server's queue before the release.
template <class TWaiter>
void WakeUp(benchmark::State& State, PGconn* Holder, const std::string& Id, TWaiter&& Waiter) {
    for (auto _ : State) {
        if (Exec1(Holder, kTryExclusiveSql, Id) != "t") {
            State.SkipWithError("the holder was refused");
            break;
        }
        std::atomic<Clock::rep> Woke{0};
        std::thread Waiting([&] {
            Waiter();
            Woke = Clock::now().time_since_epoch().count();
        });
        std::this_thread::sleep_for(5ms);  // queued by now
        const auto Released = Clock::now();
        Exec1(Holder, kUnlockExclusiveSql, Id);
        Waiting.join();
        State.SetIterationTime(std::chrono::duration<double>(Clock::time_point(Clock::duration(Woke.load())) - Released).count());
    }
}

void BM_PgLockerWakeUp(benchmark::State& State) {
    const std::string Id = LockIdOf("wake");
    PGconn* Holder = Connect();
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Location());
    WakeUp(State, Holder, Id, [&] {
        auto Held = Locker.AcquireWaiting("wake");
        if (!Held) throw std::runtime_error("the waiter was refused");
        // Given up after the clock stopped: in the time of the next iteration's setup.
    });
    PQfinish(Holder);
}
BENCHMARK(BM_PgLockerWakeUp)->UseManualTime()->Iterations(200);

void BM_PgBareWaiterWakeUp(benchmark::State& State) {
    const std::string Id = LockIdOf("wake");
    PGconn* Holder = Connect();
    PGconn* Waiter = Connect();
    WakeUp(State, Holder, Id, [&] {
        Exec1(Waiter, kBareWaitSql, Id);
        Exec1(Waiter, kUnlockExclusiveSql, Id);
    });
    PQfinish(Waiter);
    PQfinish(Holder);
}
BENCHMARK(BM_PgBareWaiterWakeUp)->UseManualTime()->Iterations(200);

// The store's own wait statement (the lock, then the token read again
// after the grant) sent inline, its raise before the queue included: what
// the token adds to the bare wait above.
void BM_PgInlineWaiterWakeUp(benchmark::State& State) {
    const std::string Id = LockIdOf("wake");
    PGconn* Holder = Connect();
    PGconn* Waiter = Connect();
    WakeUp(State, Holder, Id, [&] {
        Exec1(Waiter, kRaiseBeforeWaitSql, Id);
        Exec1(Waiter, kWaitExclusiveSql, Id);
        Exec1(Waiter, kUnlockExclusiveSql, Id);
    });
    PQfinish(Waiter);
    PQfinish(Holder);
}
BENCHMARK(BM_PgInlineWaiterWakeUp)->UseManualTime()->Iterations(200);

#ifdef POSTGRES_BENCH_ETCD
// The etcd store's take + give-up in the same run, on one member started
// here, for the table beside it.
void BM_EtcdLockerTakeGiveUp(benchmark::State& State) {
    static TEtcdCluster Cluster(1);
    MoxLockerEtcd::Register();
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Cluster.Location("/bench/", "lease=10"));
    for (auto _ : State) {
        auto Held = Locker.Acquire("take");
        if (!Held) State.SkipWithError("refused");
        benchmark::DoNotOptimize(Held->FencingToken());
    }
}
BENCHMARK(BM_EtcdLockerTakeGiveUp)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
