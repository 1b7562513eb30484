// Three real members: a hold outlives its leader, and without quorum every
// take says so while every holder is told of its loss.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EtcdTestSupport.h"
#include "MoxLocker.h"
#include "MoxLockerEtcd.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Moves the leadership away from Member, if it has it (so that stopping and
// resuming Member never resumes a leader; see below).
void MakeFollower(TEtcdCluster& Cluster, int Member) {
    if (Cluster.Leader() != Member) return;
    std::string Members;
    ASSERT_EQ(Cluster.Etcdctl({"member", "list"}, &Members), 0) << Members;
    const std::string Other = ", m" + std::to_string((Member + 1) % Cluster.Size()) + ",";
    const std::size_t Line = Members.find(Other);
    ASSERT_NE(Line, std::string::npos) << Members;
    std::size_t Start = Members.rfind('\n', Line);
    Start = Start == std::string::npos ? 0 : Start + 1;
    const std::string Id = Members.substr(Start, Members.find(',', Start) - Start);
    std::string Output;
    ASSERT_EQ(Cluster.Etcdctl({"move-leader", Id}, &Output), 0) << Output;
    const auto Until = Clock::now() + 5s;
    while ((Cluster.Leader() == Member || Cluster.Leader() < 0) && Clock::now() < Until) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(Cluster.Leader(), Member);
}

// The threads of process Pid, other than its main thread, that leave a signal
// unblocked that a program may mean to take itself ("tid: signal ...").
// glibc's own two (32, 33) and the two that cannot be blocked do not count.
std::vector<std::string> ThreadsTakingSignals(int Pid) {
    std::vector<std::string> Found;
    const std::filesystem::path Tasks = "/proc/" + std::to_string(Pid) + "/task";
    for (const auto& Task : std::filesystem::directory_iterator(Tasks)) {
        if (Task.path().filename() == std::to_string(Pid)) continue;
        std::ifstream Status(Task.path() / "status");
        std::string Line, Name;
        unsigned long long Blocked = ~0ULL;
        while (std::getline(Status, Line)) {
            if (Line.rfind("Name:", 0) == 0) Name = Line.substr(6);
            if (Line.rfind("SigBlk:", 0) == 0) Blocked = std::stoull(Line.substr(7), nullptr, 16);
        }
        std::string Open;
        for (int Signal = 1; Signal <= 64; ++Signal) {
            if (Signal == SIGKILL || Signal == SIGSTOP || Signal == 32 || Signal == 33) continue;
            if ((Blocked & (1ULL << (Signal - 1))) == 0) Open += " " + std::to_string(Signal);
        }
        if (!Open.empty()) Found.push_back(Task.path().filename().string() + " (" + Name + "):" + Open);
    }
    return Found;
}

}  // namespace

// A signal sent to a waiting process must reach the program's own threads:
// every thread of the store and of gRPC blocks every signal, those gRPC
// starts later (a member that dies, connections made again) included.
TEST(EtcdCluster, EveryThreadOfAWaiterBlocksEverySignal) {
    MoxLockerEtcd::Register();
    TEtcdCluster Cluster(3);
    const std::string Location = Cluster.Location("/app/", "lease=4&timeout=5");
    TMoxLocker Holder;
    Holder.SetSharedDirectory(Location);
    auto Held = Holder.Acquire("db");
    ASSERT_TRUE(Held);
    TChild Waiter({EtcdHelperPath(), Location});
    ASSERT_EQ(Waiter.ReadLine(), "ready");
    Waiter.WriteLine("take db 30");
    auto Check = [&](const char* When) {
        for (const std::string& Thread : ThreadsTakingSignals(Waiter.Pid())) ADD_FAILURE() << When << ": " << Thread;
    };
    std::this_thread::sleep_for(1s);
    Check("waiting");
    const int Leader = Cluster.Leader();
    ASSERT_GE(Leader, 0);
    Cluster.Kill(Leader);
    std::this_thread::sleep_for(3s);  // a new leader, channels that connect again
    Check("after the leader's death");
    Held.reset();
    const std::string Answer = Waiter.ReadLine();
    EXPECT_EQ(Answer.rfind("held ", 0), 0u) << Answer;
    Check("holding");
    Waiter.WriteLine("exit");
    EXPECT_EQ(Waiter.Wait(), 0);
}

// The watch that tells of a held key's deletion is made again on another
// member when its member dies: a key deleted after that is still lost at
// once (lease 30 s: the next renewal would come 10 s later), and a key that
// stays is not announced.
TEST(EtcdCluster, AHeldKeyIsStillWatchedAfterItsMemberDied) {
    MoxLockerEtcd::Register();
    TEtcdCluster Cluster(3);
    const std::string Location = Cluster.Location("/app/", "lease=30&timeout=5");
    TMoxLocker A;
    A.SetSharedDirectory(Location);
    std::mutex Mutex;
    std::condition_variable Called;
    std::vector<std::string> Lost;
    A.SetLostHandler([&](const std::string& Key) {
        std::lock_guard<std::mutex> Lock(Mutex);
        Lost.push_back(Key);
        Called.notify_all();
    });
    auto Deleted = A.Acquire("db");
    auto Kept = A.Acquire("other");
    ASSERT_TRUE(Deleted && Kept);
    Cluster.Kill(0);  // the member the locker talks to: the first it found
    std::this_thread::sleep_for(3s);
    std::string Output;
    std::string Key;
    for (const auto& Held : MoxLockerEtcd::HeldKeys(Location)) {
        if (Held.Key == "db") Key = Held.Holders[0].EtcdKey;
    }
    ASSERT_EQ(Cluster.Etcdctl({"del", Key}, &Output), 0) << Output;
    std::unique_lock<std::mutex> Lock(Mutex);
    EXPECT_TRUE(Called.wait_for(Lock, 3s, [&] { return !Lost.empty(); }));
    EXPECT_EQ(Lost, std::vector<std::string>{"db"});
    EXPECT_FALSE(Deleted->IsHeld());
    EXPECT_TRUE(Kept->IsHeld());
}

TEST(EtcdCluster, HoldOutlivesTheLeaderAndIsLostWithQuorum) {
    MoxLockerEtcd::Register();
    TEtcdCluster Cluster(3);
    // A lease of a few election times: electing a leader takes a second or
    // more on a loaded machine, and a hold whose renewals wait that long on a
    // shorter lease is lost, as it should be, before this test looks.
    const std::string Location = Cluster.Location("/app/", "lease=4&timeout=2");
    TMoxLocker A, B;
    A.SetSharedDirectory(Location);
    B.SetSharedDirectory(Location);
    std::mutex Mutex;
    std::vector<std::string> Lost;
    std::promise<void> Announced;
    A.SetLostHandler([&](const std::string& Key) {
        std::lock_guard<std::mutex> Lock(Mutex);
        Lost.push_back(Key);
        if (Lost.size() == 1) Announced.set_value();
    });

    auto Held = A.Acquire("db");
    ASSERT_TRUE(Held);
    const int Leader = Cluster.Leader();
    ASSERT_GE(Leader, 0);
    Cluster.Kill(Leader);
    // Two lease times: renewals went on through another member.
    std::this_thread::sleep_for(8500ms);
    EXPECT_TRUE(Held->IsHeld());
    EXPECT_FALSE(B.Acquire("db"));
    EXPECT_EQ(B.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    Held.reset();
    auto Other = B.AcquireWithin("db", 5s);
    ASSERT_TRUE(Other);
    Other.reset();

    Held = A.Acquire("db");
    ASSERT_TRUE(Held);
    Cluster.Kill(Cluster.Leader() >= 0 ? Cluster.Leader() : (Leader + 1) % 3);
    const auto Cut = Clock::now();
    std::string Message;
    try {
        (void)B.Acquire("other");
    } catch (const EMoxLockerException& Error) {
        Message = Error.what();
    }
    EXPECT_NE(Message.find("is not accessable"), std::string::npos) << Message;
    EXPECT_NE(Message.find("etcd"), std::string::npos) << Message;
    ASSERT_EQ(Announced.get_future().wait_for(10s), std::future_status::ready);
    // Not before the lease could have run out on the cluster: a renewal is
    // sent every third of it.
    EXPECT_GE(Clock::now() - Cut, 2s);
    EXPECT_FALSE(Held->IsHeld());
    std::lock_guard<std::mutex> Lock(Mutex);
    EXPECT_EQ(Lost, std::vector<std::string>{"db"});
}

// The shortest lease the store accepts with several members, and a request
// timeout longer than that lease: while the member every locker talks to
// first hangs, a locker without a lease takes a key (its grant meets the hung
// member first); then the leader is killed. No hold may be lost or returned
// already dead, and none may turn not-held without its handler.
//
// A hung leader is never resumed in these tests: etcd 3.4.23, on resuming a
// leader that was stopped, may revoke every lease it counted as expired
// meanwhile (the store then announces those holds as lost, as it should).
// So the member stopped here, which is resumed, is made a follower first.
TEST(EtcdCluster, HungMemberOrKilledLeaderLosesNoHold) {
    MoxLockerEtcd::Register();
    TEtcdCluster Cluster(3);
    const std::string Location = Cluster.Location("/app/", "lease=4&timeout=10");
    MakeFollower(Cluster, 0);
    TMoxLocker A, Late, Other;
    A.SetSharedDirectory(Location);
    Late.SetSharedDirectory(Location);
    Other.SetSharedDirectory(Location);
    std::mutex Mutex;
    std::vector<std::string> Lost;
    for (TMoxLocker* Locker : {&A, &Late}) {
        Locker->SetLostHandler([&](const std::string& Key) {
            std::lock_guard<std::mutex> Lock(Mutex);
            Lost.push_back(Key);
        });
    }
    std::vector<std::pair<std::string, std::unique_ptr<TMoxLock>>> Holds;
    Holds.emplace_back("kept", A.Acquire("kept"));
    ASSERT_TRUE(Holds.back().second);

    auto AllHeld = [&](const char* When) {
        for (const auto& [Key, Hold] : Holds) {
            EXPECT_TRUE(Hold->IsHeld()) << Key << " " << When;
            EXPECT_FALSE(Other.Acquire(Key)) << Key << " " << When;
            EXPECT_EQ(Other.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere) << Key << " " << When;
        }
        std::lock_guard<std::mutex> Lock(Mutex);
        EXPECT_EQ(Lost, std::vector<std::string>{}) << When;
    };

    ::kill(Cluster.Pid(0), SIGSTOP);
    Holds.emplace_back("born", Late.Acquire("born"));
    ASSERT_TRUE(Holds.back().second);
    EXPECT_TRUE(Holds.back().second->IsHeld());
    Holds.emplace_back("second", A.Acquire("second"));
    ASSERT_TRUE(Holds.back().second);
    std::this_thread::sleep_for(8500ms);  // two leases
    AllHeld("while a member hangs");
    ::kill(Cluster.Pid(0), SIGCONT);

    std::this_thread::sleep_for(2s);
    int Leader = Cluster.Leader();
    ASSERT_GE(Leader, 0);
    Cluster.Kill(Leader);
    std::this_thread::sleep_for(8500ms);
    AllHeld("after the leader was killed");

}

// The leader hangs for two leases (and is never resumed, see above): holds
// on the shortest lease stay, renewed through the leader the others elect.
TEST(EtcdCluster, HungLeaderLosesNoHold) {
    MoxLockerEtcd::Register();
    TEtcdCluster Cluster(3);
    const std::string Location = Cluster.Location("/app/", "lease=4&timeout=10");
    TMoxLocker A, Other;
    A.SetSharedDirectory(Location);
    Other.SetSharedDirectory(Location);
    std::atomic<int> Lost{0};
    A.SetLostHandler([&](const std::string&) { ++Lost; });
    auto Held = A.Acquire("db");
    ASSERT_TRUE(Held);
    const int Leader = Cluster.Leader();
    ASSERT_GE(Leader, 0);
    ::kill(Cluster.Pid(Leader), SIGSTOP);
    std::this_thread::sleep_for(8500ms);
    EXPECT_TRUE(Held->IsHeld());
    EXPECT_FALSE(Other.Acquire("db"));
    EXPECT_EQ(Other.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    EXPECT_EQ(Lost, 0);
    Cluster.Kill(Leader);  // stopped, it dies without resuming
}

// A waiter whose watch sits on a member that hangs learns of a give-up
// through another member within about a lease.
TEST(EtcdCluster, WaiterOnAHungMemberSeesTheGiveUp) {
    MoxLockerEtcd::Register();
    TEtcdCluster Cluster(3);
    MakeFollower(Cluster, 0);
    const std::string Location = Cluster.Location("/app/", "lease=4&timeout=10");
    TMoxLocker Holder, Waiter;
    Holder.SetSharedDirectory(Location);
    Waiter.SetSharedDirectory(Location);
    auto Held = Holder.Acquire("db");
    ASSERT_TRUE(Held);
    auto Taken = std::async(std::launch::async, [&] {
        auto Lock = Waiter.AcquireWithin("db", 30s);
        return std::make_pair(Lock != nullptr, Clock::now());
    });
    std::this_thread::sleep_for(1s);  // it watches, through member 0
    ::kill(Cluster.Pid(0), SIGSTOP);
    Held.reset();
    const auto Released = Clock::now();
    const auto [Took, At] = Taken.get();
    EXPECT_TRUE(Took);
    EXPECT_LT(At - Released, 4s);
    ::kill(Cluster.Pid(0), SIGCONT);
}
