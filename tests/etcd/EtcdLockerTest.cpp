// The locker on one real etcd member: the same contract as on a folder, and
// what only a lease-based store has (crashed holders, lost holds, tokens).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "EtcdTestSupport.h"
#include "MoxLockStore.h"
#include "MoxHolderRecord.h"
#include "MoxLocker.h"
#include "MoxLockerEtcd.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class EtcdLocker : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MoxLockerEtcd::Register(); }
    void SetUp() override { Cluster = std::make_unique<TEtcdCluster>(1); }

    std::string Location(const std::string& Options = "lease=2&timeout=2") const {
        return Cluster->Location("/app/", Options);
    }
    std::unique_ptr<TMoxLocker> Locker(const std::string& Options = "lease=2&timeout=2") const {
        auto Result = std::make_unique<TMoxLocker>();
        Result->SetSharedDirectory(Location(Options));
        return Result;
    }
    std::unique_ptr<TChild> Helper(const std::string& Options = "lease=2&timeout=2") const {
        auto Child = std::make_unique<TChild>(std::vector<std::string>{EtcdHelperPath(), Location(Options)});
        EXPECT_EQ(Child->ReadLine(), "ready");
        return Child;
    }

    // The proposals the cluster committed while Action ran and then Pause
    // passed: every look at a key, every take and give-up is one.
    long long ProposalsDuring(std::chrono::milliseconds Pause, const std::function<void()>& Action = [] {}) const {
        const long long Before = Cluster->CommittedProposals(0);
        EXPECT_GE(Before, 0);
        Action();
        std::this_thread::sleep_for(Pause);
        return Cluster->CommittedProposals(0) - Before;
    }

    std::unique_ptr<TEtcdCluster> Cluster;
};

std::string MessageOf(const std::function<void()>& Action) {
    try {
        Action();
    } catch (const EMoxLockerException& Error) {
        return Error.what();
    }
    return "(no exception)";
}

std::uint64_t TokenOf(const std::string& Answer) {
    EXPECT_EQ(Answer.rfind("held ", 0), 0u) << Answer;
    return Answer.size() > 5 ? std::stoull(Answer.substr(5)) : 0;
}

}  // namespace

TEST_F(EtcdLocker, TakesCountsAndGivesBackAsOnAFolder) {
    auto A = Locker();
    auto B = Locker();
    std::unique_ptr<TMoxLock> First = A->Acquire("Database");
    ASSERT_TRUE(First);
    EXPECT_TRUE(First->IsHeld());
    EXPECT_EQ(First->NativeHandle(), -1);
    const std::uint64_t Token = First->FencingToken();
    EXPECT_GT(Token, 0u);
    std::unique_ptr<TMoxLock> Second = A->Acquire("DATABASE");
    ASSERT_TRUE(Second);
    ASSERT_EQ(A->HeldLocks().size(), 1u);
    EXPECT_EQ(A->HeldLocks()[0].Key, "database");
    EXPECT_EQ(A->HeldLocks()[0].Count, 2);

    // The key's folder follows the folder's naming rule; the writer's key
    // there is named by its lease, its value is the record.
    std::string Names;
    ASSERT_EQ(Cluster->Etcdctl({"get", "--prefix", "--keys-only", "/app/database.lck/"}, &Names), 0);
    EXPECT_TRUE(std::regex_match(Names, std::regex("/app/database\\.lck/write/[0-9a-f]{16}\n+"))) << Names;
    std::string Value;
    ASSERT_EQ(Cluster->Etcdctl({"get", "--prefix", "--print-value-only", "/app/database.lck/"}, &Value), 0);
    const auto Record = MoxParseHolderRecord(Value.substr(0, Value.find('\n') + 1));
    ASSERT_TRUE(Record) << Value;
    EXPECT_EQ(Record->Pid, ::getpid());

    EXPECT_FALSE(B->Acquire("database"));
    EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    EXPECT_NE(B->LastRefusal().Detail.find("pid " + std::to_string(::getpid())), std::string::npos)
        << B->LastRefusal().Detail;

    First.reset();  // one hold of two
    EXPECT_FALSE(B->Acquire("database"));
    Second.reset();
    std::unique_ptr<TMoxLock> Other = B->Acquire("database");
    ASSERT_TRUE(Other);
    EXPECT_GT(Other->FencingToken(), Token);
    B->ReleaseAll();
    EXPECT_FALSE(Other->IsHeld());  // inert
    Other.reset();

    EXPECT_EQ(MessageOf([&] { (void)A->Acquire("no way"); }), MoxLockerMessages().InvalidKeyName + "no way");
    std::unique_ptr<TMoxLock> Held = A->Acquire("database");
    ASSERT_TRUE(Held);
    EXPECT_EQ(MessageOf([&] { A->SetSharedDirectory(Location()); }), MoxLockerMessages().LocksHeld);
    EXPECT_NE(MessageOf([&] { (void)A->AcquireShared("database"); }).find(MoxLockerMessages().ModeMismatch),
              std::string::npos);

    // A locker that ends revokes its lease: the key is free at once.
    A.reset();
    EXPECT_FALSE(Held->IsHeld());
    EXPECT_TRUE(B->Acquire("database"));
}

TEST_F(EtcdLocker, LocationsThatCannotBeUsedAreNotAccessible) {
    const std::string Member = Location().substr(std::string("etcd://").size(), Location().find("/app/") - 7);
    struct TCase {
        std::string Location;
        std::string Says;
    };
    const std::vector<TCase> Cases = {
        {"etcd://", "no member address"},
        {"etcd:///app/", "no member address"},
        {"etcd://127.0.0.1:99999/app/", "port is out of range"},
        {"etcd://127.0.0.1:12ab/app/", "port is not a number"},
        {"etcd://" + Member + "/app/?lease=soon", "lease must be a positive number"},
        {"etcd://" + Member + "/app/?colour=red", "unknown option colour"},
        {"etcd://" + Member + "/app/?cacert=/etc/ssl/ca.pem", "use etcds://"},
        {"etcd://bob:hunter2@" + Member + "/app/", "must not contain a password"},
        {"etcd://bob:hun/ter2@" + Member + "/app/", "malformed etcd location"},
        {"etcd://" + Member + "/app/?password=hunter2", "must not contain a password"},
        {"etcd://" + Member + "/app/?hunter2", "option without a value"},
        {"etcd://hunter2@" + Member + "/app/", "sign-in as the user named in the location failed"},
        {"etcd://127.0.0.1:1," + Member + "/app/?lease=3", "at least 4 s with several members"},
        {"etcd://127.0.0.1:1/app/?dial-timeout=0.5", "no etcd member reachable within 0.5 s"},
        {"etcds://" + Member + "/app/?dial-timeout=1", "no etcd member reachable within 1 s"},
    };
    TMoxLocker Subject;
    const std::string Before = Subject.SharedDirectory();
    for (const TCase& Case : Cases) {
        const auto Started = Clock::now();
        const std::string Message = MessageOf([&] { Subject.SetSharedDirectory(Case.Location); });
        EXPECT_NE(Message.find("is not accessable"), std::string::npos) << Case.Location << ": " << Message;
        EXPECT_NE(Message.find(Case.Says), std::string::npos) << Case.Location << ": " << Message;
        EXPECT_EQ(Message.find("hunter2"), std::string::npos) << Message;
        EXPECT_LT(Clock::now() - Started, 5s) << Case.Location;
        EXPECT_EQ(Subject.SharedDirectory(), Before);
    }
}

TEST_F(EtcdLocker, MembersMayBeNamedAndListedWithDeadOnes) {
    // A host name, and a dead member listed first: the store moves on to the
    // one that answers.
    const std::string Live = Location().substr(std::string("etcd://127.0.0.1").size());
    TMoxLocker Named, Listed;
    const std::string Longer = Location("lease=4&timeout=2").substr(std::string("etcd://127.0.0.1").size());
    Named.SetSharedDirectory("etcd://localhost" + Live);
    Listed.SetSharedDirectory("etcd://127.0.0.1:1,127.0.0.1" + Longer);
    auto Held = Named.Acquire("db");
    ASSERT_TRUE(Held);
    EXPECT_FALSE(Listed.Acquire("db"));
    EXPECT_EQ(Listed.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
}

TEST_F(EtcdLocker, AnotherProcessIsRefusedUntilItsHolderEnds) {
    auto Child = Helper();
    Child->WriteLine("take job");
    const std::uint64_t Token = TokenOf(Child->ReadLine());
    auto Mine = Locker();
    EXPECT_FALSE(Mine->Acquire("job"));
    EXPECT_NE(Mine->LastRefusal().Detail.find("held by pid " + std::to_string(Child->Pid()) + " (etcd_lock_helpe"),
              std::string::npos)
        << Mine->LastRefusal().Detail;
    const std::optional<TMoxHolder> Holder = Mine->Holder("job");
    ASSERT_TRUE(Holder);
    EXPECT_EQ(Holder->Pid, Child->Pid());
    EXPECT_EQ(Holder->FencingToken, Token);
    EXPECT_TRUE(Holder->Verified);

    auto Held = Mine->Acquire("report");
    ASSERT_TRUE(Held);
    Child->WriteLine("take report");
    EXPECT_EQ(Child->ReadLine().rfind("refused held elsewhere: held by pid " + std::to_string(::getpid()) + " (", 0),
              0u);

    // A clean exit revokes the lease: free at once, not after the lease.
    Child->WriteLine("exit");
    EXPECT_EQ(Child->Wait(), 0);
    EXPECT_FALSE(Mine->Holder("job"));
    auto Job = Mine->Acquire("job");
    ASSERT_TRUE(Job);
    EXPECT_GT(Job->FencingToken(), Token);
}

TEST_F(EtcdLocker, KilledHolderFreesItsKeyWithinOneLease) {
    auto Child = Helper("lease=2");
    Child->WriteLine("take job");
    TokenOf(Child->ReadLine());
    auto Mine = Locker("lease=2");
    EXPECT_FALSE(Mine->Acquire("job"));
    Child->Signal(SIGKILL);
    const auto Killed = Clock::now();
    auto Job = Mine->AcquireWithin("job", 10s);
    ASSERT_TRUE(Job);
    // The lease's 2 s, plus the half second at which etcd looks for expired
    // leases, plus the revoke's round through the log.
    EXPECT_LT(Clock::now() - Killed, 3500ms);
}

TEST_F(EtcdLocker, WaiterSleepsOnAWatchAndWakesOnTheGiveUp) {
    auto Holder = Locker();
    auto Waiter = Locker();
    auto Held = Holder->Acquire("queue");
    ASSERT_TRUE(Held);
    std::atomic<bool> Taken{false};
    auto Waiting = std::async(std::launch::async, [&] {
        auto Lock = Waiter->AcquireWithin("queue", 20s);
        Taken = Lock != nullptr;
        return Clock::now();
    });
    std::this_thread::sleep_for(500ms);  // it has looked once and is watching
    // Every look at a key is a transaction through the cluster's log; a waiter
    // that polled (the locker asks its store again every 250 ms) would add
    // eight in these two seconds.
    EXPECT_LE(ProposalsDuring(2s), 1);
    EXPECT_FALSE(Taken);
    const auto Released = Clock::now();
    Held.reset();
    const auto Woken = Waiting.get();
    EXPECT_TRUE(Taken);
    EXPECT_LT(Woken - Released, 2s);
}

TEST_F(EtcdLocker, SharedHoldersShareAndExcludeAWriter) {
    auto A = Locker();
    auto B = Locker();
    auto Child = Helper();
    auto Reader = A->AcquireShared("report");
    ASSERT_TRUE(Reader);
    EXPECT_EQ(Reader->Mode(), TMoxLockMode::Shared);
    Child->WriteLine("take report shared");
    TokenOf(Child->ReadLine());
    EXPECT_FALSE(B->Acquire("report"));
    EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    EXPECT_NE(B->LastRefusal().Detail.find("held shared by 2"), std::string::npos) << B->LastRefusal().Detail;

    const auto Keys = MoxLockerEtcd::HeldKeys(Location());
    ASSERT_EQ(Keys.size(), 1u);
    EXPECT_EQ(Keys[0].Key, "report");
    EXPECT_EQ(Keys[0].Mode, TMoxLockMode::Shared);
    EXPECT_EQ(Keys[0].Holders.size(), 2u);

    auto Writer = std::async(std::launch::async, [&] { return B->AcquireWithin("report", 20s); });
    std::this_thread::sleep_for(300ms);
    Reader.reset();  // one reader left: the writer still waits
    EXPECT_EQ(Writer.wait_for(500ms), std::future_status::timeout);
    Child->WriteLine("release report");
    EXPECT_EQ(Child->ReadLine(), "released");
    auto Written = Writer.get();
    ASSERT_TRUE(Written);
    EXPECT_FALSE(A->AcquireShared("report"));
    EXPECT_EQ(A->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
}

TEST_F(EtcdLocker, LostLeaseIsAnnouncedAndTheKeyTakenAfresh) {
    auto A = Locker();
    std::mutex Mutex;
    std::vector<std::string> Lost;
    std::promise<void> Announced;
    A->SetLostHandler([&](const std::string& Key) {
        std::lock_guard<std::mutex> Lock(Mutex);
        Lost.push_back(Key);
        if (Lost.size() == 1) Announced.set_value();
    });
    auto Held = A->Acquire("db");
    ASSERT_TRUE(Held);
    const auto Keys = MoxLockerEtcd::HeldKeys(Location());
    ASSERT_EQ(Keys.size(), 1u);
    char Lease[32];
    std::snprintf(Lease, sizeof Lease, "%llx", static_cast<unsigned long long>(Keys[0].Holders[0].Lease));
    ASSERT_EQ(Cluster->Etcdctl({"lease", "revoke", Lease}), 0);

    ASSERT_EQ(Announced.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(Held->IsHeld());
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        EXPECT_EQ(Lost, std::vector<std::string>{"db"});
    }
    auto B = Locker();
    auto Taken = B->Acquire("db");
    ASSERT_TRUE(Taken);
    // A's lost hold does not count: its next take asks the cluster again.
    EXPECT_FALSE(A->Acquire("db"));
    EXPECT_EQ(A->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    Taken.reset();
    auto Again = A->Acquire("db");
    ASSERT_TRUE(Again);
    EXPECT_TRUE(Again->IsHeld());
    EXPECT_FALSE(Held->IsHeld());
}

// A hold whose key the cluster deletes - its lease revoked, the key deleted
// by hand, a reader's key as a writer's - is lost as soon as the cluster
// says so, long before the next renewal (a third of 30 s), and told once.
TEST_F(EtcdLocker, HoldWhoseKeyGoesIsLostAtOnce) {
    struct TCase {
        const char* Name;
        TMoxLockMode Mode;
        bool Revoke;  // else the key is deleted
    };
    for (const TCase& Case : {TCase{"lease revoked", TMoxLockMode::Exclusive, true},
                              TCase{"key deleted", TMoxLockMode::Exclusive, false},
                              TCase{"reader's key deleted", TMoxLockMode::Shared, false}}) {
        SCOPED_TRACE(Case.Name);
        auto A = Locker("lease=30&timeout=2");
        std::mutex Mutex;
        std::condition_variable Called;
        std::vector<std::string> Lost;
        A->SetLostHandler([&](const std::string& Key) {
            std::lock_guard<std::mutex> Lock(Mutex);
            Lost.push_back(Key);
            Called.notify_all();
        });
        auto Held = Case.Mode == TMoxLockMode::Shared ? A->AcquireShared("db") : A->Acquire("db");
        auto Other = A->Acquire("other");  // another key of the same lease
        ASSERT_TRUE(Held && Other);
        const auto Keys = MoxLockerEtcd::HeldKeys(Location());
        ASSERT_EQ(Keys.size(), 2u);
        char Lease[32];
        std::snprintf(Lease, sizeof Lease, "%llx", static_cast<unsigned long long>(Keys[0].Holders[0].Lease));
        const auto Gone = Clock::now();
        if (Case.Revoke) {
            ASSERT_EQ(Cluster->Etcdctl({"lease", "revoke", Lease}), 0);
        } else {
            const std::string Key = Keys[0].Holders[0].EtcdKey;
            EXPECT_EQ(Key.rfind(Case.Mode == TMoxLockMode::Shared ? "/app/db.lck/read/" : "/app/db.lck/write/", 0), 0u)
                << Key;
            std::string Output;
            ASSERT_EQ(Cluster->Etcdctl({"del", Key}, &Output), 0);
            ASSERT_EQ(Output.find('1'), 0u) << Output;
        }
        std::unique_lock<std::mutex> Lock(Mutex);
        const bool Told = Called.wait_for(Lock, 3s, [&] { return Lost.size() >= (Case.Revoke ? 2u : 1u); });
        EXPECT_TRUE(Told) << "after " << std::chrono::duration<double>(Clock::now() - Gone).count() << " s";
        EXPECT_FALSE(Held->IsHeld());
        EXPECT_EQ(Other->IsHeld(), !Case.Revoke);
        Lock.unlock();
        std::this_thread::sleep_for(200ms);  // no second call
        Lock.lock();
        std::vector<std::string> Expected{"db"};
        if (Case.Revoke) Expected.push_back("other");
        std::sort(Lost.begin(), Lost.end());
        EXPECT_EQ(Lost, Expected);
        Lock.unlock();
        Held.reset();
        Other.reset();
        A.reset();
        EXPECT_TRUE(MoxLockerEtcd::HeldKeys(Location()).empty());
    }
}

// A take whose answer was lost may still commit, later: its key, bound to
// the locker's lease, is then no hold anybody was given. A later take of
// the same locker must not hand it out (a shared take returned the writer's
// key, and the exclusive take after it the same token), nor leave it there.
TEST_F(EtcdLocker, AKeyOfItsLeaseThatNoTakeHandedOutIsNeverAHold) {
    auto A = Locker("lease=30&timeout=2");
    auto Anchor = A->Acquire("x");  // the lease
    ASSERT_TRUE(Anchor);
    const auto Keys = MoxLockerEtcd::HeldKeys(Location());
    ASSERT_EQ(Keys.size(), 1u);
    char Lease[32];
    std::snprintf(Lease, sizeof Lease, "%llx", static_cast<unsigned long long>(Keys[0].Holders[0].Lease));
    std::string Output;
    // Named as this locker's writer names its key, and bound to its lease.
    const std::string Stray = "/app/db.lck/write/" + std::string(16 - std::strlen(Lease), '0') + Lease;
    ASSERT_EQ(Cluster->Etcdctl({"put", "--lease=" + std::string(Lease), Stray,
                                MoxFormatHolderRecord(MoxThisProcessHolder())}, &Output), 0) << Output;
    std::uint64_t Left = 0;
    for (const auto& Held : MoxLockerEtcd::HeldKeys(Location())) {
        if (Held.Key == "db") Left = Held.Holders[0].Token;
    }
    ASSERT_NE(Left, 0u);

    std::vector<std::uint64_t> Tokens;
    if (auto Shared = A->AcquireSharedWithin("db", 2s)) {
        Tokens.push_back(Shared->FencingToken());
    }
    auto Other = Locker();
    EXPECT_TRUE(Other->AcquireSharedWithin("db", 2s)) << "the key left behind still blocks readers";
    Other.reset();
    auto Exclusive = A->AcquireWithin("db", 2s);
    ASSERT_TRUE(Exclusive);
    Tokens.push_back(Exclusive->FencingToken());
    for (const std::uint64_t Token : Tokens) EXPECT_NE(Token, Left);
    EXPECT_GT(Exclusive->FencingToken(), Left);
    Exclusive.reset();
    Anchor.reset();
    EXPECT_TRUE(MoxLockerEtcd::HeldKeys(Location()).empty());
}

TEST_F(EtcdLocker, PausedHolderLearnsOfItsLossBeforeItActs) {
    auto Child = Helper("lease=2");
    Child->WriteLine("take db");
    const std::uint64_t First = TokenOf(Child->ReadLine());
    Child->Signal(SIGSTOP);
    auto Mine = Locker();
    auto Taken = Mine->AcquireWithin("db", 10s);
    ASSERT_TRUE(Taken);
    EXPECT_GT(Taken->FencingToken(), First);
    Child->Signal(SIGCONT);
    // Its first look after the pause: no longer held, and told so.
    Child->WriteLine("state");
    EXPECT_EQ(Child->ReadLine(), "held=0 callbacks=1");
    Child->WriteLine("take db");
    const std::string Answer = Child->ReadLine();
    EXPECT_EQ(Answer.rfind("refused held elsewhere", 0), 0u) << Answer;
}

TEST_F(EtcdLocker, ChurnKeepsHoldsExclusiveAndTokensIncreasing) {
    TTempDir Dir;
    std::vector<std::unique_ptr<TChild>> Children;
    for (int I = 0; I < 4; ++I) Children.push_back(Helper("lease=5&timeout=5"));
    for (auto& Child : Children) Child->WriteLine("churn 40 " + Dir.Path() + " alpha,beta,gamma");
    int Takes = 0;
    for (auto& Child : Children) {
        const std::string Answer = Child->ReadLine(120s);
        int ChildTakes = -1, Overlaps = -1;
        ASSERT_EQ(std::sscanf(Answer.c_str(), "done takes=%d overlaps=%d", &ChildTakes, &Overlaps), 2) << Answer;
        EXPECT_EQ(Overlaps, 0);
        Takes += ChildTakes;
    }
    EXPECT_EQ(Takes, 160);
    int Logged = 0;
    for (const char* Key : {"alpha", "beta", "gamma"}) {
        std::ifstream Log(Dir.Path() + "/" + Key + ".tokens");
        std::uint64_t Previous = 0, Token = 0;
        while (Log >> Token) {
            EXPECT_GT(Token, Previous) << Key;
            Previous = Token;
            ++Logged;
        }
    }
    EXPECT_EQ(Logged, Takes);
}

// A signal sent to the process must reach the program's own threads (moxlock
// waits for them in one thread with sigwaitinfo): none of the threads that
// the store starts, its own or gRPC's, may take one.
TEST_F(EtcdLocker, StoreThreadsTakeNoSignals) {
    auto A = Locker();
    auto B = Locker();
    auto Held = A->Acquire("db");
    ASSERT_TRUE(Held);
    EXPECT_FALSE(B->AcquireWithin("db", 300ms));
    EXPECT_TRUE(MoxLockerEtcd::HeldKeys(Location()).size() == 1);
    int Threads = 0;
    for (const auto& Task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (Task.path().filename() == std::to_string(::getpid())) continue;
        std::ifstream Status(Task.path() / "status");
        std::string Line;
        unsigned long long Blocked = 0;
        while (std::getline(Status, Line)) {
            if (Line.rfind("SigBlk:", 0) == 0) Blocked = std::stoull(Line.substr(7), nullptr, 16);
        }
        for (int Signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD, SIGRTMIN}) {
            EXPECT_TRUE(Blocked & (1ULL << (Signal - 1))) << "thread " << Task.path().filename() << " signal " << Signal;
        }
        ++Threads;
    }
    EXPECT_GT(Threads, 0);
}

// A lease kept from an earlier hold, most of its time gone, must still be
// renewed for a hold taken on it.
TEST_F(EtcdLocker, HoldOnAKeptLeaseIsRenewed) {
    auto A = Locker("lease=2&timeout=2");
    auto B = Locker();
    int Calls = 0;
    A->SetLostHandler([&](const std::string&) { ++Calls; });
    ASSERT_TRUE(A->Acquire("first"));  // taken and given up at once
    std::this_thread::sleep_for(1400ms);
    auto Held = A->Acquire("second");
    ASSERT_TRUE(Held);
    std::this_thread::sleep_for(4s);  // past the first lease's end, twice
    EXPECT_TRUE(Held->IsHeld());
    EXPECT_FALSE(B->Acquire("second"));
    EXPECT_EQ(B->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    EXPECT_EQ(Calls, 0);
}

// Holds that run out by this process's clock (the member stopped, so no
// renewal is answered): each is announced once, and never again after the
// member is back.
TEST_F(EtcdLocker, EveryLostHoldIsAnnouncedOnce) {
    auto A = Locker("lease=2&timeout=1");
    std::mutex Mutex;
    std::vector<std::string> Lost;
    A->SetLostHandler([&](const std::string& Key) {
        std::lock_guard<std::mutex> Lock(Mutex);
        Lost.push_back(Key);
    });
    std::vector<std::unique_ptr<TMoxLock>> Holds;
    Holds.push_back(A->Acquire("a"));
    Holds.push_back(A->Acquire("b"));
    Holds.push_back(A->AcquireShared("c"));
    for (const auto& Hold : Holds) ASSERT_TRUE(Hold);
    ::kill(Cluster->Pid(0), SIGSTOP);
    const auto Until = Clock::now() + 6s;
    auto Count = [&] {
        std::lock_guard<std::mutex> Lock(Mutex);
        return Lost.size();
    };
    while (Count() < 3 && Clock::now() < Until) std::this_thread::sleep_for(50ms);
    for (const auto& Hold : Holds) EXPECT_FALSE(Hold->IsHeld());
    ::kill(Cluster->Pid(0), SIGCONT);
    std::this_thread::sleep_for(3s);
    std::lock_guard<std::mutex> Lock(Mutex);
    std::sort(Lost.begin(), Lost.end());
    EXPECT_EQ(Lost, (std::vector<std::string>{"a", "b", "c"}));
}

// Keys under the prefix that no locker wrote block their lock, and say so;
// the listing shows them.
TEST_F(EtcdLocker, ForeignKeysBlockWithAReasonAndAreListed) {
    ASSERT_EQ(Cluster->Etcdctl({"put", "/app/junk.lck/write/x", "not a record"}), 0);
    ASSERT_EQ(Cluster->Etcdctl({"put", "/app/stray.lck/zz", "x"}), 0);
    // A record, named as a take's, but bound to no lease: it would never run out.
    ASSERT_EQ(Cluster->Etcdctl({"put", "/app/forever.lck/write/0000000000000001",
                                MoxFormatHolderRecord(MoxThisProcessHolder())}), 0);
    auto A = Locker();
    for (const char* Key : {"junk", "stray", "forever"}) {
        EXPECT_FALSE(A->Acquire(Key)) << Key;
        EXPECT_EQ(A->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere) << Key;
        EXPECT_NE(A->LastRefusal().Detail.find("not written by a locker"), std::string::npos)
            << Key << ": " << A->LastRefusal().Detail;
        EXPECT_NE(A->LastRefusal().Detail.find("/app/" + std::string(Key) + ".lck/"), std::string::npos)
            << A->LastRefusal().Detail;
    }
    std::vector<std::string> Listed;
    for (const auto& Key : MoxLockerEtcd::HeldKeys(Location())) {
        Listed.push_back(Key.Key);
        for (const auto& Holding : Key.Holders) EXPECT_FALSE(Holding.Holder) << Key.Key;
    }
    EXPECT_EQ(Listed, (std::vector<std::string>{"forever", "junk", "stray"}));
}

// Text that a holder's record or the cluster hands us reaches a terminal
// through LastRefusal().Detail: no control or direction override raw.
TEST_F(EtcdLocker, RefusalDetailEscapesControlsAndOverrides) {
    TMoxHolder Odd = MoxThisProcessHolder();
    Odd.Program = "a\xe2\x80\xae" "b\xc2\x9b" "c\x1b" "d\x9b" "e";
    Odd.User = "u\xe2\x81\xa6" "v";
    std::string Lease;
    ASSERT_EQ(Cluster->Etcdctl({"lease", "grant", "60"}, &Lease), 0);
    const std::string Id = Lease.substr(6, Lease.find(' ', 6) - 6);  // "lease ID granted with TTL(60s)"
    ASSERT_EQ(Cluster->Etcdctl({"put", "--lease=" + Id, "/app/odd.lck/write/" + std::string(16 - Id.size(), '0') + Id,
                                MoxFormatHolderRecord(Odd)}), 0);
    auto A = Locker();
    EXPECT_FALSE(A->Acquire("odd"));
    const std::string Detail = A->LastRefusal().Detail;
    for (const std::string Raw : {"\xe2\x80\xae", "\xe2\x81\xa6", "\xc2\x9b", "\x1b", "\x9b"}) {
        EXPECT_EQ(Detail.find(Raw), std::string::npos) << Detail;
    }
    EXPECT_NE(Detail.find("held by pid"), std::string::npos) << Detail;
}

// Every member gone after the locker connected: a take says that no member
// answers, not that the cluster lacks a quorum.
TEST_F(EtcdLocker, EveryMemberDeadIsSaidSo) {
    auto A = Locker("lease=2&timeout=1");
    Cluster->Kill(0);
    const std::string Message = MessageOf([&] { (void)A->Acquire("db"); });
    EXPECT_NE(Message.find("is not accessable"), std::string::npos) << Message;
    EXPECT_NE(Message.find("no etcd member answers"), std::string::npos) << Message;
    EXPECT_EQ(Message.find("quorum"), std::string::npos) << Message;
}

// What messages and `moxlock --status` show of a location: no user-info,
// wherever its '@' is, and no option that may be a secret.
TEST(EtcdLocationShown, HidesEverySecretLookingPart) {
    const std::vector<std::pair<std::string, std::string>> Cases = {
        {"etcd://bob:hunter2@h:1/app/", "etcd://h:1/app/"},
        {"etcd://bob:hun/ter2@h:1/app/", "etcd://h:1/app/"},
        {"etcds://hunter2@h:1,g:2/app/?lease=4", "etcds://h:1,g:2/app/?lease=4"},
        {"etcd://h:1/app/?lease=2&password=hunter2&Auth-Token=hunter2&hunter2",
         "etcd://h:1/app/?lease=2&password=(hidden)&Auth-Token=(hidden)&(hidden)"},
        {"etcd://h:1/app/?cacert=/ca.pem&key=/k.pem", "etcd://h:1/app/?cacert=/ca.pem&key=/k.pem"},
        {"/srv/locks/", "/srv/locks/"},
    };
    for (const auto& [Location, Shown] : Cases) EXPECT_EQ(MoxLocationForDisplay(Location), Shown) << Location;
}

// Waiters that wait for longer than their lease and than the time a watch is
// trusted alone add nothing to the cluster's log: their re-checks are reads,
// and each keeps the one lease it was granted. Readers that wait, queued
// among the writers, as well.
TEST_F(EtcdLocker, IdleWaitersAddNothingToTheLog) {
    auto Holder = Locker();
    auto Held = Holder->Acquire("queue");
    ASSERT_TRUE(Held);
    std::vector<std::unique_ptr<TMoxLocker>> Waiters;
    std::vector<std::future<bool>> Taken;
    for (const bool Shared : {false, true, false, true}) {
        Waiters.push_back(Locker());
        TMoxLocker* Waiter = Waiters.back().get();
        Taken.push_back(std::async(std::launch::async, [Waiter, Shared] {
            return (Shared ? Waiter->AcquireSharedWithin("queue", 40s) : Waiter->AcquireWithin("queue", 40s)) != nullptr;
        }));
    }
    std::this_thread::sleep_for(1s);  // each has looked once and is watching
    EXPECT_EQ(ProposalsDuring(12s), 0);
    Held.reset();
    for (auto& Each : Taken) EXPECT_TRUE(Each.get());
}

// Waiters that sit idle for several leases start no call on the cluster:
// each locker renews its lease on one stream that stays open, and each
// waiter keeps its one watch. Asked before (and counted) while 50 wait, so
// that a call per waiter or per renewal shows as hundreds.
TEST_F(EtcdLocker, IdleWaitersStartNoCalls) {
    constexpr int kWaiters = 50;
    auto Holder = Locker();
    auto Held = Holder->Acquire("idle");
    ASSERT_TRUE(Held);
    std::vector<std::unique_ptr<TMoxLocker>> Waiters;
    std::vector<std::future<bool>> Taken;
    for (int I = 0; I < kWaiters; ++I) {
        Waiters.push_back(Locker());
        TMoxLocker* Waiter = Waiters.back().get();
        const bool Shared = I % 5 == 4;
        Taken.push_back(std::async(std::launch::async, [Waiter, Shared] {
            return (Shared ? Waiter->AcquireSharedWithin("idle", 60s) : Waiter->AcquireWithin("idle", 60s)) != nullptr;
        }));
    }
    std::this_thread::sleep_for(3s);  // each has queued, renewed and is watching
    const auto Before = Cluster->CallsStarted(0);
    std::this_thread::sleep_for(10s);  // five leases
    const auto After = Cluster->CallsStarted(0);
    long long Started = 0;
    std::string Counts;
    for (const auto& [Method, Count] : After) {
        const auto Found = Before.find(Method);
        const long long Delta = Count - (Found == Before.end() ? 0 : Found->second);
        Started += Delta;
        if (Delta != 0) Counts += " " + Method + "=" + std::to_string(Delta);
    }
    std::cout << "calls started in 10 s by " << kWaiters << " idle waiters: " << Started << Counts << "\n";
    EXPECT_FALSE(After.empty());
    // A few calls of the holder's and of a reconnect at most, never one per
    // waiter and lease.
    EXPECT_LE(Started, kWaiters / 5) << "calls started in 10 s:" << Counts;
    Held.reset();
    for (auto& Each : Taken) EXPECT_TRUE(Each.get());
}

// Exclusive waiters are served in the order in which they began to wait, and
// a give-up wakes only the first of them: one release costs the cluster's
// log the same few writes however many wait.
TEST_F(EtcdLocker, ExclusiveWaitersAreServedInOrderOneAtATime) {
    auto Holder = Locker();
    auto Held = Holder->Acquire("queue");
    ASSERT_TRUE(Held);
    constexpr int kWaiters = 6;
    std::vector<std::unique_ptr<TMoxLocker>> Waiters;
    std::mutex Mutex;
    std::vector<int> Order;
    std::vector<std::future<void>> Done;
    for (int I = 0; I < kWaiters; ++I) {
        Waiters.push_back(Locker());
        TMoxLocker* Waiter = Waiters.back().get();
        Done.push_back(std::async(std::launch::async, [&, I, Waiter] {
            auto Lock = Waiter->AcquireWithin("queue", 60s);
            if (!Lock) return;
            {
                std::lock_guard<std::mutex> Guard(Mutex);
                Order.push_back(I);
            }
            std::this_thread::sleep_for(I == 0 ? 3s : 100ms);  // the first holds past the count below
        }));
        std::this_thread::sleep_for(300ms);
    }
    std::this_thread::sleep_for(1s);
    // The hand-over is one write, the give-up's: the first waiter's queued
    // key becomes its hold without one.
    EXPECT_EQ(ProposalsDuring(2s, [&] { Held.reset(); }), 1);
    for (auto& Each : Done) Each.get();
    std::vector<int> Arrival(kWaiters);
    for (int I = 0; I < kWaiters; ++I) Arrival[static_cast<std::size_t>(I)] = I;
    EXPECT_EQ(Order, Arrival);
}

namespace {

struct TProcessCounts {
    int Threads = 0;
    int Sockets = 0;
};

TProcessCounts CountsOfThisProcess() {
    TProcessCounts Counts;
    for ([[maybe_unused]] const auto& Task : std::filesystem::directory_iterator("/proc/self/task")) ++Counts.Threads;
    for (const auto& Fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code Error;
        const auto Target = std::filesystem::read_symlink(Fd.path(), Error);
        if (!Error && Target.string().rfind("socket:", 0) == 0) ++Counts.Sockets;
    }
    return Counts;
}

}  // namespace

// Lockers of one process on one cluster share its connections and one
// renewal thread: a server with many lockers costs the same threads and
// sockets as one with a single locker, and every hold is still renewed.
// MOXLOCKER_ETCD_LOCKERS sets how many lockers (for measuring larger counts).
TEST_F(EtcdLocker, ManyLockersShareThreadsAndConnections) {
    int Count = 100;
    if (const char* Wanted = std::getenv("MOXLOCKER_ETCD_LOCKERS")) Count = std::max(1, std::atoi(Wanted));
    std::vector<std::unique_ptr<TMoxLocker>> Lockers;
    std::vector<std::unique_ptr<TMoxLock>> Holds;
    std::atomic<int> Lost{0};
    auto TakeOne = [&] {
        Lockers.push_back(Locker());
        Lockers.back()->SetLostHandler([&](const std::string&) { ++Lost; });
        Holds.push_back(Lockers.back()->Acquire("key" + std::to_string(Holds.size())));
        ASSERT_TRUE(Holds.back());
    };
    TakeOne();
    const TProcessCounts One = CountsOfThisProcess();
    while (static_cast<int>(Holds.size()) < Count) {
        TakeOne();
        if (HasFatalFailure()) return;
    }
    const TProcessCounts Many = CountsOfThisProcess();
    std::cout << "lockers 1: " << One.Threads << " threads, " << One.Sockets << " sockets; lockers " << Count << ": "
              << Many.Threads << " threads, " << Many.Sockets << " sockets\n";
    EXPECT_LE(Many.Threads - One.Threads, 4);
    EXPECT_LE(Many.Sockets - One.Sockets, 4);

    std::this_thread::sleep_for(4500ms);  // past two lease times
    auto Other = Locker();
    for (std::size_t I = 0; I < Holds.size(); ++I) {
        EXPECT_TRUE(Holds[I]->IsHeld()) << I;
        EXPECT_FALSE(Other->Acquire("key" + std::to_string(I))) << I;
    }
    EXPECT_EQ(Lost.load(), 0);
}

// Lockers that share a renewal thread keep their own leases: one locker's
// lost lease is announced to it alone, once, and the other's hold stays.
TEST_F(EtcdLocker, OneLockersLossLeavesTheOthersHold) {
    auto A = Locker();
    auto B = Locker();
    std::atomic<int> LostA{0}, LostB{0};
    A->SetLostHandler([&](const std::string&) { ++LostA; });
    B->SetLostHandler([&](const std::string&) { ++LostB; });
    auto HeldA = A->Acquire("a");
    auto HeldB = B->Acquire("b");
    ASSERT_TRUE(HeldA && HeldB);
    std::int64_t LeaseA = 0, LeaseB = 0;
    for (const auto& Held : MoxLockerEtcd::HeldKeys(Location())) {
        ASSERT_EQ(Held.Holders.size(), 1u);
        (Held.Key == "a" ? LeaseA : LeaseB) = Held.Holders[0].Lease;
    }
    ASSERT_NE(LeaseA, 0);
    ASSERT_NE(LeaseA, LeaseB);
    char Hex[17];
    std::snprintf(Hex, sizeof Hex, "%llx", static_cast<unsigned long long>(LeaseA));
    ASSERT_EQ(Cluster->Etcdctl({"lease", "revoke", Hex}), 0);
    const auto Until = Clock::now() + 3s;
    while (LostA.load() == 0 && Clock::now() < Until) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(2500ms);  // past B's lease time: B renewed, A not announced again
    EXPECT_EQ(LostA.load(), 1);
    EXPECT_EQ(LostB.load(), 0);
    EXPECT_FALSE(HeldA->IsHeld());
    EXPECT_TRUE(HeldB->IsHeld());
    auto C = Locker();
    EXPECT_FALSE(C->Acquire("b"));
    EXPECT_TRUE(C->Acquire("a"));
}

// Readers and writers that wait are served in the order in which they began
// to wait: a writer after everything before it, readers together after the
// writers before them - and before the writers after them, which would
// otherwise wait for them while they waited for those writers.
TEST_F(EtcdLocker, ReadersAndWritersThatWaitAreServedInTheirTurns) {
    auto Holder = Locker();
    auto Held = Holder->Acquire("turns");
    ASSERT_TRUE(Held);
    // In the order of arrival; a letter for its mode.
    const std::vector<std::string> Arrivals = {"W1", "R1", "R2", "W2", "R3"};
    std::mutex Mutex;
    std::vector<std::string> Events;
    auto Note = [&](const std::string& Event) {
        std::lock_guard<std::mutex> Guard(Mutex);
        Events.push_back(Event);
    };
    std::vector<std::unique_ptr<TMoxLocker>> Waiters;
    std::vector<std::future<bool>> Done;
    for (const std::string& Name : Arrivals) {
        Waiters.push_back(Locker());
        TMoxLocker* Waiter = Waiters.back().get();
        Done.push_back(std::async(std::launch::async, [&, Name, Waiter] {
            auto Lock = Name[0] == 'W' ? Waiter->AcquireWithin("turns", 20s) : Waiter->AcquireSharedWithin("turns", 20s);
            if (!Lock) return false;
            Note("+" + Name);
            std::this_thread::sleep_for(300ms);
            Note("-" + Name);
            return true;
        }));
        std::this_thread::sleep_for(300ms);
    }
    Held.reset();
    for (auto& Each : Done) EXPECT_TRUE(Each.get());
    // R1 and R2 share their turn, in either order.
    std::vector<std::string> Phases;
    for (const std::string& Event : Events) {
        Phases.push_back(Event == "+R2" || Event == "+R1" ? "+R" : Event == "-R1" || Event == "-R2" ? "-R" : Event);
    }
    EXPECT_EQ(Phases, (std::vector<std::string>{"+W1", "-W1", "+R", "+R", "-R", "-R", "+W2", "-W2", "+R3", "-R3"}))
        << ::testing::PrintToString(Events);
}

// A writer of another process that waits holds new readers back - a reader
// that does not wait is refused, and told by whom - and once that process is
// killed, its lease lets them in: within one lease, not at the waiter's
// deadline.
TEST_F(EtcdLocker, AKilledWaitingWriterHoldsReadersBackOnlyUntilItsLeaseEnds) {
    auto Holder = Locker();
    auto Reader = Locker();
    auto Waiter = Locker();
    auto Held = Holder->AcquireShared("job");
    ASSERT_TRUE(Held);
    auto Child = Helper();
    Child->WriteLine("take job 60");
    const auto Until = Clock::now() + 5s;
    while (Clock::now() < Until && Reader->AcquireShared("job")) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(Reader->LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere) << "the writer never held readers back";
    EXPECT_NE(Reader->LastRefusal().Detail.find("a writer waits for it first: pid " + std::to_string(Child->Pid())),
              std::string::npos)
        << Reader->LastRefusal().Detail;
    auto Waiting = std::async(std::launch::async, [&] { return Waiter->AcquireSharedWithin("job", 20s) != nullptr; });
    EXPECT_EQ(Waiting.wait_for(300ms), std::future_status::timeout) << "a waiting reader passed the writer";
    // Waiters hold nothing: the listing shows the one reader inside.
    const auto Keys = MoxLockerEtcd::HeldKeys(Location());
    ASSERT_EQ(Keys.size(), 1u);
    EXPECT_EQ(Keys[0].Mode, TMoxLockMode::Shared);
    EXPECT_EQ(Keys[0].Holders.size(), 1u);
    Child->Signal(SIGKILL);
    Child->Wait();
    const auto Killed = Clock::now();
    ASSERT_EQ(Waiting.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(Waiting.get());
    // The lease's 2 s, the half second at which etcd looks for expired
    // leases, and the waiter's wake-up.
    EXPECT_LT(Clock::now() - Killed, 3500ms);
    EXPECT_TRUE(Reader->AcquireShared("job")) << Reader->LastRefusal().Detail;
}

// A key of a lock's folder that no locker wrote is in the queue like any
// other: it blocks whoever came after it (as a writer under "write/", as a
// reader elsewhere), the refusal of a wait names it, and once it is deleted
// the waiters behind it are served in their order.
TEST_F(EtcdLocker, ForeignKeysInTheQueueBlockUntilDeletedAndKeepTheOrder) {
    ASSERT_EQ(Cluster->Etcdctl({"put", "/app/q.lck/zz", "x"}), 0);
    auto Reader = Locker();
    EXPECT_TRUE(Reader->AcquireShared("q")) << Reader->LastRefusal().Detail;  // no writer's key
    auto Writer = Locker();
    EXPECT_FALSE(Writer->AcquireWithin("q", 300ms));
    EXPECT_NE(Writer->LastRefusal().Detail.find("/app/q.lck/zz"), std::string::npos) << Writer->LastRefusal().Detail;
    Reader.reset();

    std::mutex Mutex;
    std::vector<int> Order;
    std::vector<std::unique_ptr<TMoxLocker>> Waiters;
    std::vector<std::future<void>> Done;
    for (int I = 0; I < 2; ++I) {
        Waiters.push_back(Locker());
        TMoxLocker* Waiter = Waiters.back().get();
        Done.push_back(std::async(std::launch::async, [&, I, Waiter] {
            auto Lock = Waiter->AcquireWithin("q", 20s);
            if (!Lock) return;
            {
                std::lock_guard<std::mutex> Guard(Mutex);
                Order.push_back(I);
            }
            std::this_thread::sleep_for(300ms);
        }));
        std::this_thread::sleep_for(500ms);
        // Between the two waiters, a foreign writer's key.
        if (I == 0) {
            ASSERT_EQ(Cluster->Etcdctl({"put", "/app/q.lck/write/yy", "x"}), 0);
        }
    }
    {
        std::lock_guard<std::mutex> Guard(Mutex);
        EXPECT_TRUE(Order.empty());
    }
    ASSERT_EQ(Cluster->Etcdctl({"del", "/app/q.lck/zz"}), 0);
    std::this_thread::sleep_for(1s);  // the first is served, the second waits behind "yy"
    {
        std::lock_guard<std::mutex> Guard(Mutex);
        EXPECT_EQ(Order, (std::vector<int>{0}));
    }
    ASSERT_EQ(Cluster->Etcdctl({"del", "/app/q.lck/write/yy"}), 0);
    for (auto& Each : Done) Each.get();
    EXPECT_EQ(Order, (std::vector<int>{0, 1}));
}
