// Three real members: a hold outlives its leader, and without quorum every
// take says so while every holder is told of its loss.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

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

}  // namespace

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
