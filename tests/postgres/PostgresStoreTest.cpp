// What the PostgreSQL store promises beyond the store contract (which the
// conformance suite checks on it): its refusals, the SQL side of its locks,
// tokens kept across restarts, and what pg_locks shows of a wait that ended.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "MoxLocker.h"
#include "FreePorts.h"
#include "MoxLockerPostgres.h"
#include "PgServerSuite.h"
#include "PgTestSupport.h"
#include "PgVersion.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class PostgresStore : public TPgServerSuite {
protected:
    void SetUp() override {
        if (!HaveServer()) return;
        FPrefix = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
        FLocation = FServer->Uri("moxadmin", "postgres", "prefix=" + FPrefix);
    }
    std::unique_ptr<TMoxLocker> Locker(const std::string& Location = "") {
        auto Made = std::make_unique<TMoxLocker>();
        Made->SetSharedDirectory(Location.empty() ? FLocation : Location);
        return Made;
    }
    // The advisory locks of Key in pg_locks: "granted" or "waiting", one per row.
    std::vector<std::string> LocksOf(const std::string& Key) const {
        return FServer->Sql(
            "SELECT CASE WHEN l.granted THEN 'granted' ELSE 'waiting' END FROM pg_locks l JOIN moxlocker_locks t "
            "ON l.locktype = 'advisory' AND l.objsubid = 1 AND l.classid::bigint = (t.id >> 32) "
            "AND l.objid::bigint = (t.id & 4294967295) WHERE t.prefix = '" +
            FPrefix + "' AND t.key = '" + Key + "' ORDER BY 1");
    }

    std::string FPrefix;
    std::string FLocation;
};


TEST_F(PostgresStore, ALocationThatCannotBeUsedIsRefusedInTimeNamingWhyAndNeverThePassword) {
    const TSilentPort Silent;
    const std::string Port = std::to_string(FServer->Port());
    const std::string Wrong = "Wrong-Secret-5";
    struct TCase {
        std::string Location;
        std::string Named;  // in the message
        std::string Secret; // never in it
    };
    const std::vector<TCase> Cases{
        {"postgresql://moxuser:" + Wrong + "@127.0.0.1:" + Port + "/postgres/?no_such_option=1", "no_such_option", Wrong},
        {"postgresql://moxuser:" + Wrong + "@127.0.0.1:" + Port + "/postgres/?connect_timeout=soon", "connect_timeout", Wrong},
        {"postgresql://moxuser:" + Wrong + "@[127.0.0.1:" + Port + "/postgres/", "malformed", Wrong},
        {"postgres://moxuser:" + Wrong + "@127.0.0.1:" + Port + "/postgres/", "password authentication failed", Wrong},
        {"postgresql://moxuser:" + Wrong + "@127.0.0.1:" + std::to_string(Silent.Port()) + "/postgres/?connect_timeout=2",
         "timeout", Wrong},
        {"postgresql://moxuser:" + std::string(TPgServer::kUserPassword) + "@127.0.0.1:" + Port + "/bare/",
         "may not create", TPgServer::kUserPassword},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Named);
        TMoxLocker Locker;
        const auto Start = Clock::now();
        try {
            Locker.SetSharedDirectory(Case.Location);
            ADD_FAILURE() << "accepted";
        } catch (const EMoxLockerException& Error) {
            const std::string Text = Error.what();
            EXPECT_NE(Text.find(Case.Named), std::string::npos) << Text;
            EXPECT_EQ(Text.find(Case.Secret), std::string::npos) << Text;
        }
        EXPECT_LT(Clock::now() - Start, 8s);
    }
    // The refused user left nothing half-made behind.
    EXPECT_EQ(FServer->Sql("SELECT to_regclass('moxlocker_locks') IS NULL AND "
                           "to_regprocedure('moxlocker_lock_id(text,text)') IS NULL",
                           "bare"),
              std::vector<std::string>{"t"});
}

TEST_F(PostgresStore, AUserWithTheRightsOnAnAdministratorsTableLocksWithoutCreatingAnything) {
    Locker();  // the administrator's locker makes the table
    FServer->Sql("GRANT SELECT, INSERT, UPDATE ON moxlocker_locks TO moxuser");
    auto User = Locker(FServer->Uri("moxuser", "postgres", "prefix=" + FPrefix));
    auto Admin = Locker();
    auto Held = User->Acquire("k");
    ASSERT_TRUE(Held) << User->LastRefusal().Detail;
    EXPECT_FALSE(Admin->Acquire("k"));
    EXPECT_EQ(Admin->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
}

TEST_F(PostgresStore, ASqlSessionTakesTheSameLockThroughTheKeysLockIdAndPrefixesAreApart) {
    auto A = Locker();
    const std::string Conninfo = "host=" + FServer->Folder() + " port=" + std::to_string(FServer->Port()) +
                                 " user=moxadmin dbname=postgres";
    PGconn* Sql = PQconnectdb(Conninfo.c_str());
    ASSERT_EQ(PQstatus(Sql), CONNECTION_OK);
    auto Ask = [&](const std::string& Function) {
        const std::string Statement = "SELECT " + Function + "(moxlocker_lock_id('" + FPrefix + "', 'Report'))";
        PGresult* Result = PQexec(Sql, Statement.c_str());
        const std::string Value = PQresultStatus(Result) == PGRES_TUPLES_OK ? PQgetvalue(Result, 0, 0) : PQresultErrorMessage(Result);
        PQclear(Result);
        return Value;
    };
    ASSERT_EQ(Ask("pg_try_advisory_lock"), "t");
    EXPECT_FALSE(A->Acquire("report"));
    EXPECT_EQ(A->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    auto Elsewhere = Locker(FServer->Uri("moxadmin", "postgres", "prefix=other-" + FPrefix));
    EXPECT_TRUE(Elsewhere->Acquire("report")) << "another prefix's key of the same name";
    ASSERT_EQ(Ask("pg_advisory_unlock"), "t");
    auto Held = A->Acquire("report");
    ASSERT_TRUE(Held);
    EXPECT_EQ(Ask("pg_try_advisory_lock"), "f");
    Held.reset();
    EXPECT_EQ(Ask("pg_try_advisory_lock"), "t");
    PQfinish(Sql);
}

TEST_F(PostgresStore, TokensGrowAcrossAServerRestart) {
    std::uint64_t Before = 0;
    {
        auto A = Locker();
        for (int Take = 0; Take < 2; ++Take) {
            auto Held = A->Acquire("k");
            ASSERT_TRUE(Held);
            EXPECT_GT(Held->FencingToken(), Before);
            Before = Held->FencingToken();
        }
    }
    FServer->Restart();
    auto After = Locker();
    auto Held = After->Acquire("k");
    ASSERT_TRUE(Held);
    EXPECT_GT(Held->FencingToken(), Before);
}

// A session that ends by itself: announced once, the hold reads as lost,
// and the key comes free for others once the server let the session go.
TEST_F(PostgresStore, AHoldIsAnnouncedLostWhenTheServerRestartsOrTheConnectionIsCut) {
    for (const bool Cut : {false, true}) {
        SCOPED_TRACE(Cut ? "cut" : "restart");
        auto A = Locker();
        std::mutex Mutex;
        std::condition_variable Called;
        std::vector<std::string> Lost;
        A->SetLostHandler([&](const std::string& Key) {
            std::lock_guard<std::mutex> Guard(Mutex);
            Lost.push_back(Key);
            Called.notify_all();
        });
        auto Held = A->Acquire("k");
        ASSERT_TRUE(Held);
        const auto Start = Clock::now();
        if (Cut) {
            std::string Why;
            if (!FServer->Cut(Why)) GTEST_SKIP() << Why;
        } else {
            FServer->Restart();
        }
        {
            std::unique_lock<std::mutex> Guard(Mutex);
            EXPECT_TRUE(Called.wait_for(Guard, 10s, [&] { return !Lost.empty(); }));
            EXPECT_EQ(Lost, std::vector<std::string>{"k"});
        }
        const auto Noticed = Clock::now() - Start;
        EXPECT_FALSE(Held->IsHeld());
        // Within the store's detection time (about 4 s), with room for a loaded machine.
        EXPECT_LT(Noticed, 8s);
        FServer->Uncut();
        Held.reset();
        auto B = Locker();
        EXPECT_TRUE(B->AcquireWithin("k", 20s)) << "the server kept the lost session's lock: "
                                                << B->LastRefusal().Detail;
        B.reset();
        EXPECT_TRUE(A->Acquire("k")) << "the same locker takes again on a new session: " << A->LastRefusal().Detail;
    }
}

TEST_F(PostgresStore, HolderNamesTheProcessAndAWaitThatEndsLeavesNothingInTheServersQueue) {
    auto A = Locker();
    auto B = Locker();
    auto Held = A->Acquire("k");
    ASSERT_TRUE(Held);
    const std::optional<TMoxHolder> Holder = B->Holder("k");
    ASSERT_TRUE(Holder);
    char Host[HOST_NAME_MAX + 1] = {};
    ::gethostname(Host, sizeof Host - 1);
    EXPECT_EQ(Holder->Pid, ::getpid());
    EXPECT_EQ(Holder->Host, Host);
    EXPECT_EQ(Holder->FencingToken, Held->FencingToken());
    EXPECT_TRUE(Holder->Verified);

    EXPECT_FALSE(B->AcquireWithin("k", 300ms));
    EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    EXPECT_EQ(LocksOf("k"), std::vector<std::string>{"granted"});
    std::stop_source Stop;
    std::thread Stopper([&] {
        std::this_thread::sleep_for(200ms);
        Stop.request_stop();
    });
    EXPECT_FALSE(B->AcquireSharedWaiting("k", Stop.get_token()));
    Stopper.join();
    EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::Cancelled);
    EXPECT_EQ(LocksOf("k"), std::vector<std::string>{"granted"});
    Held.reset();
    EXPECT_EQ(LocksOf("k"), std::vector<std::string>{});
}

// A waiter raises the token before it queues and writes nothing when the
// lock comes - unless a take raised it meanwhile: then it takes a new one,
// so the grant after that take still has the larger token.
TEST_F(PostgresStore, AWaitersTokenOutgrowsEveryTakeThatRaisedItWhileItWaited) {
    for (const bool RaisedMeanwhile : {false, true}) {
        SCOPED_TRACE(RaisedMeanwhile ? "raised meanwhile" : "alone");
        auto A = Locker();
        auto B = Locker();
        auto Held = A->Acquire("k");
        ASSERT_TRUE(Held);
        std::uint64_t Token = 0;
        std::thread Waiter([&] {
            auto Got = B->AcquireWithin("k", 20s);
            if (Got) Token = Got->FencingToken();
        });
        for (int Try = 0; Try < 200 && LocksOf("k") != std::vector<std::string>{"granted", "waiting"}; ++Try) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(LocksOf("k"), (std::vector<std::string>{"granted", "waiting"}));
        std::uint64_t Largest = Held->FencingToken();
        if (RaisedMeanwhile) {
            // What a take in the window between the waiter's raise and its
            // place in the queue writes (a script's take, or a try just before).
            Largest = std::stoull(FServer->Sql("UPDATE moxlocker_locks SET token = token + 1 WHERE prefix = '" + FPrefix +
                                               "' AND key = 'k' RETURNING token")
                                      .at(0));
        }
        Held.reset();
        Waiter.join();
        EXPECT_GT(Token, Largest);
    }
}

// A table made by the previous layout (no column raised_by, no function
// moxlocker_token): its owner's store adds them and keeps the tokens; a user
// who may not change it is refused, naming what is missing.
TEST_F(PostgresStore, ATableOfTheEarlierLayoutIsUpgradedByItsOwnerOrRefusedNamingWhatIsMissing) {
    FServer->Sql("DROP DATABASE IF EXISTS earlier");
    FServer->Sql("CREATE DATABASE earlier");
    FServer->Sql(
        "CREATE TABLE moxlocker_locks (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, prefix text NOT NULL, "
        "key text NOT NULL, token bigint NOT NULL DEFAULT 0, taken_at timestamptz, UNIQUE (prefix, key));"
        "CREATE FUNCTION moxlocker_lock_id(lock_prefix text, lock_key text) RETURNS bigint LANGUAGE plpgsql AS $$ "
        "DECLARE found_id bigint; BEGIN LOOP "
        "SELECT id INTO found_id FROM moxlocker_locks WHERE prefix = lock_prefix AND key = lower(lock_key); "
        "IF FOUND THEN RETURN found_id; END IF; "
        "INSERT INTO moxlocker_locks (prefix, key) VALUES (lock_prefix, lower(lock_key)) "
        "ON CONFLICT DO NOTHING RETURNING id INTO found_id; IF FOUND THEN RETURN found_id; END IF; "
        "END LOOP; END $$;"
        "INSERT INTO moxlocker_locks (prefix, key, token) VALUES ('p/', 'k', 41);"
        "GRANT SELECT, INSERT, UPDATE ON moxlocker_locks TO moxuser;",
        "earlier");
    try {
        Locker(FServer->Uri("moxuser", "earlier", "prefix=p/"));
        ADD_FAILURE() << "accepted";
    } catch (const EMoxLockerException& Error) {
        const std::string Text = Error.what();
        for (const char* Named : {"moxlocker_token", "raised_by", "earlier version", "moxuser", "docs/postgres.md"}) {
            EXPECT_NE(Text.find(Named), std::string::npos) << Named << " in: " << Text;
        }
    }
    EXPECT_EQ(FServer->Sql("SELECT to_regprocedure('moxlocker_token(bigint)') IS NULL", "earlier"),
              std::vector<std::string>{"t"});
    auto Owner = Locker(FServer->Uri("moxadmin", "earlier", "prefix=p/"));
    auto Waiter = Locker(FServer->Uri("moxadmin", "earlier", "prefix=p/"));
    auto Held = Owner->Acquire("k");
    ASSERT_TRUE(Held) << Owner->LastRefusal().Detail;
    EXPECT_EQ(Held->FencingToken(), 42u);
    std::thread Release([&] {
        std::this_thread::sleep_for(300ms);
        Held.reset();
    });
    auto Next = Waiter->AcquireWithin("k", 20s);
    Release.join();
    ASSERT_TRUE(Next) << Waiter->LastRefusal().Detail;
    EXPECT_GT(Next->FencingToken(), 42u);
    Next.reset();
    // Now the user of the table is served too.
    FServer->Sql("GRANT UPDATE ON moxlocker_locks TO moxuser", "earlier");
    auto User = Locker(FServer->Uri("moxuser", "earlier", "prefix=p/"));
    EXPECT_TRUE(User->Acquire("k")) << User->LastRefusal().Detail;
}

// The version judgement, for servers this machine cannot run.
TEST(PostgresVersion, ServersBefore10AreRefusedNamingTheirVersionAndTheOldestThatServes) {
    struct TCase {
        int Number;
        const char* Text;
        bool Refused;
    };
    for (const TCase& Case : {TCase{90624, "9.6.24", true}, TCase{99999, "9.99", true},
                              TCase{100000, "10.0", false}, TCase{150005, "15.5", false}}) {
        SCOPED_TRACE(Case.Text);
        const std::optional<std::string> Refusal = moxlocker_postgres::TooOldServer(Case.Number, Case.Text);
        ASSERT_EQ(Refusal.has_value(), Case.Refused);
        if (Refusal) {
            EXPECT_NE(Refusal->find(std::string("PostgreSQL ") + Case.Text + " is too old"), std::string::npos) << *Refusal;
            EXPECT_NE(Refusal->find("version 10 or later"), std::string::npos) << *Refusal;
        }
    }
}

// The server's end of the store's session has the keep-alives that drop a
// silent session after about 8 s: read from the backend's own socket.
TEST_F(PostgresStore, TheServerDropsTheStoresSessionAfterAboutEightSilentSeconds) {
    auto A = Locker();
    auto Held = A->Acquire("k");
    ASSERT_TRUE(Held);
    const std::vector<std::string> Pids = FServer->Sql(
        "SELECT pid FROM pg_stat_activity WHERE application_name LIKE 'moxlocker:" + std::to_string(::getpid()) + ":%'");
    ASSERT_EQ(Pids.size(), 1u);
    const int Backend = std::stoi(Pids[0]);
    const int Process = static_cast<int>(::syscall(SYS_pidfd_open, Backend, 0));
    if (Process < 0) GTEST_SKIP() << "pidfd_open: " << std::strerror(errno);
    int Socket = -1;
    DIR* Fds = ::opendir(("/proc/" + std::to_string(Backend) + "/fd").c_str());
    ASSERT_NE(Fds, nullptr);
    while (dirent* Entry = ::readdir(Fds)) {
        if (Entry->d_name[0] == '.') continue;
        const int Fd = static_cast<int>(::syscall(SYS_pidfd_getfd, Process, std::atoi(Entry->d_name), 0));
        if (Fd < 0) continue;
        sockaddr_in Peer{};
        socklen_t Length = sizeof Peer;
        if (::getpeername(Fd, reinterpret_cast<sockaddr*>(&Peer), &Length) == 0 && Peer.sin_family == AF_INET) {
            Socket = Fd;
            break;
        }
        ::close(Fd);
    }
    ::closedir(Fds);
    ::close(Process);
    if (Socket < 0) GTEST_SKIP() << "the backend's socket cannot be reached from here";
    auto Option = [&](int Level, int Name) {
        int Value = -1;
        socklen_t Length = sizeof Value;
        EXPECT_EQ(::getsockopt(Socket, Level, Name, &Value, &Length), 0);
        return Value;
    };
    EXPECT_EQ(Option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(Option(IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(Option(IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(Option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(Option(IPPROTO_TCP, TCP_USER_TIMEOUT), 8000);
    ::close(Socket);
}

// A stopped server (SIGSTOP) while waits run: each ends at its deadline or
// its stop (a cancel that the server cannot answer does not hold it up),
// the holders hear of their loss - also one whose own session is busy with
// a wait that goes on - and once the server runs again nothing of theirs is
// left held.
TEST_F(PostgresStore, AStoppedServerEndsAWaitAtItsDeadlineOrStopAndTheHolderHearsOfItsLoss) {
    auto A = Locker();
    auto B = Locker();
    auto C = Locker();
    auto E = Locker();
    std::atomic<bool> Lost{false}, LostWhileWaiting{false};
    A->SetLostHandler([&](const std::string&) { Lost = true; });
    E->SetLostHandler([&](const std::string&) { LostWhileWaiting = true; });
    auto Held = A->Acquire("k");
    ASSERT_TRUE(Held);
    auto HeldByWaiter = E->Acquire("j");
    ASSERT_TRUE(HeldByWaiter);
    std::stop_source Stop, StopLate;
    Clock::duration DeadlineWait{}, StopWait{};
    std::unique_ptr<TMoxLock> ByDeadline, ByStop, ByLateStop;
    const auto Start = Clock::now();
    std::thread Deadline([&] {
        ByDeadline = B->AcquireWithin("k", 1500ms);
        DeadlineWait = Clock::now() - Start;
    });
    std::thread Stopped([&] {
        ByStop = C->AcquireSharedWaiting("k", Stop.get_token());
        StopWait = Clock::now() - Start;
    });
    // Its session lost, the wait goes on on a new one - or is refused, as
    // every take is, while no session can be made.
    std::thread Waiting([&] {
        try {
            ByLateStop = E->AcquireWaiting("k", StopLate.get_token());
        } catch (const EMoxLockerException&) {
        }
    });
    std::this_thread::sleep_for(500ms);
    FServer->Pause();
    std::this_thread::sleep_for(500ms);
    Stop.request_stop();
    Deadline.join();
    Stopped.join();
    for (int Wait = 0; Wait < 100 && !(Lost && LostWhileWaiting); ++Wait) std::this_thread::sleep_for(100ms);
    const auto Noticed = Clock::now() - Start;
    const bool HeardWhileWaiting = LostWhileWaiting;
    StopLate.request_stop();
    Waiting.join();
    FServer->Resume();
    EXPECT_FALSE(ByDeadline);
    EXPECT_FALSE(ByStop);
    EXPECT_FALSE(ByLateStop);
    // The deadline at 1.5 s and the stop at 1 s, with room for a loaded machine.
    EXPECT_LT(DeadlineWait, 4s);
    EXPECT_LT(StopWait, 3500ms);
    EXPECT_TRUE(Lost);
    EXPECT_TRUE(HeardWhileWaiting);
    EXPECT_LT(Noticed, 8s);
    EXPECT_FALSE(Held->IsHeld());
    EXPECT_FALSE(HeldByWaiter->IsHeld());
    Held.reset();
    HeldByWaiter.reset();
    auto D = Locker();
    auto Again = D->AcquireWithin("k", 20s);
    ASSERT_TRUE(Again) << D->LastRefusal().Detail;
    EXPECT_TRUE(D->AcquireWithin("j", 20s)) << D->LastRefusal().Detail;
    EXPECT_EQ(LocksOf("k"), std::vector<std::string>{"granted"});
}

}  // namespace
