// Three real members: a hold outlives its leader, and without quorum every
// take says so while every holder is told of its loss.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "EtcdTestSupport.h"
#include "MoxLocker.h"
#include "MoxLockerEtcd.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
        B.Acquire("other");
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
