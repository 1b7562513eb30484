// moxlock on an etcd location: the command runs holding the key and gets its
// token; refusals name the holder; --status and --check read the cluster;
// a lost hold stops the command.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "EtcdTestSupport.h"
#include "MoxLocker.h"
#include "MoxLockerEtcd.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class EtcdMoxlock : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MoxLockerEtcd::Register(); }
    void SetUp() override { Cluster = std::make_unique<TEtcdCluster>(1); }
    std::string Location(const std::string& Options = "lease=2&timeout=2") const {
        return Cluster->Location("/app/", Options);
    }
    std::unique_ptr<TEtcdCluster> Cluster;
};

}  // namespace

TEST_F(EtcdMoxlock, RunsTheCommandHoldingTheKeyWithItsToken) {
    std::string Output;
    ASSERT_EQ(RunCapture({MOXLOCK_PATH, "-d", Location(), "Job", "--", "sh", "-c",
                          "echo token=$MOXLOCK_TOKEN; etcdctl --endpoints=" + Cluster->Endpoints() +
                              " get --print-value-only /app/job.lck"},
                         &Output),
              0)
        << Output;
    // During the command the key was there, with moxlock's record.
    EXPECT_NE(Output.find("token="), std::string::npos) << Output;
    EXPECT_EQ(Output.find("token=0\n"), std::string::npos) << Output;
    EXPECT_NE(Output.find("moxlock-holder/1"), std::string::npos) << Output;
    EXPECT_TRUE(MoxLockerEtcd::HeldKeys(Location()).empty());

    TMoxLocker Holder;
    Holder.SetSharedDirectory(Location());
    auto Held = Holder.Acquire("job");
    ASSERT_TRUE(Held);
    EXPECT_EQ(RunCapture({MOXLOCK_PATH, "-d", Location(), "job", "--", "true"}, &Output), 1);
    EXPECT_NE(Output.find("pid " + std::to_string(::getpid())), std::string::npos) << Output;

    ASSERT_EQ(RunCapture({MOXLOCK_PATH, "-d", Location(), "--status"}, &Output), 0) << Output;
    EXPECT_EQ(Output.rfind("KEY\tSTATE\tHOLDERS\njob\theld\t" + std::to_string(::getpid()) + "@", 0), 0u) << Output;
    ASSERT_EQ(RunCapture({MOXLOCK_PATH, "--check", Location()}, &Output), 0) << Output;
    EXPECT_NE(Output.find("fit for locks across machines"), std::string::npos) << Output;
    EXPECT_EQ(RunCapture({MOXLOCK_PATH, "--check", "etcd://127.0.0.1:1/app/?dial-timeout=0.3"}, &Output), 1);
    EXPECT_NE(Output.find("no etcd member reachable"), std::string::npos) << Output;
}

// The paused holder, with moxlock: stopped past its lease while its command
// runs, it finds the key lost when it resumes, stops the command (SIGTERM,
// then SIGKILL after the grace) and exits with its own status.
TEST_F(EtcdMoxlock, StopsItsCommandWhenTheHoldIsLost) {
    TTempDir Dir;
    const std::string Marks = Dir.Path() + "/marks";
    for (const bool Stubborn : {false, true}) {
        SCOPED_TRACE(Stubborn ? "command ignores SIGTERM" : "command ends on SIGTERM");
        const std::string Script = Stubborn ? "echo $MOXLOCK_TOKEN; trap 'echo term >> " + Marks + "' TERM; "
                                                  "while :; do sleep 0.1; done"
                                            : "echo $MOXLOCK_TOKEN; trap 'echo term >> " + Marks + "; exit 0' TERM; "
                                                  "while :; do sleep 0.1; done";
        TChild Moxlock({MOXLOCK_PATH, "-d", Location(), "--lost-grace", "1", "db", "--", "/bin/sh", "-c", Script});
        const std::uint64_t First = std::stoull(Moxlock.ReadLine());
        Moxlock.Signal(SIGSTOP);
        TMoxLocker Other;
        Other.SetSharedDirectory(Location());
        auto Taken = Other.AcquireWithin("db", 10s);
        ASSERT_TRUE(Taken);
        EXPECT_GT(Taken->FencingToken(), First);
        const auto Resumed = Clock::now();
        Moxlock.Signal(SIGCONT);
        EXPECT_EQ(Moxlock.Wait(), 3);
        EXPECT_LT(Clock::now() - Resumed, Stubborn ? 4s : 2s);
        if (Stubborn) {
            EXPECT_GE(Clock::now() - Resumed, 1s);
        }
        std::ifstream In(Marks);
        std::string Line;
        EXPECT_TRUE(std::getline(In, Line) && Line == "term");
        std::remove(Marks.c_str());
    }
}
