// moxlock on a PostgreSQL location, through its store helper: the command
// runs holding the key with its token; refusals, --status and --check read
// the server; a lost session stops the command with exit code 3.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include "MoxLocker.h"
#include "MoxLockerPostgres.h"
#include "PgServerSuite.h"
#include "PgTestSupport.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class PostgresMoxlock : public TPgServerSuite {
protected:
    void SetUp() override {
        if (!HaveServer()) return;
        FLocation = FServer->Uri("moxadmin", "postgres",
                                 "prefix=" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    }
    std::string FLocation;
};

TEST_F(PostgresMoxlock, RunsTheCommandHoldingTheKeyAndNamesTheHolderWithoutThePassword) {
    std::string Output;
    ASSERT_EQ(RunCapture({MOXLOCK_PATH, "-d", FLocation, "Job", "--", "/bin/sh", "-c", "echo token=$MOXLOCK_TOKEN"}, &Output), 0)
        << Output;
    EXPECT_NE(Output.find("token="), std::string::npos) << Output;
    EXPECT_EQ(Output.find("token=0\n"), std::string::npos) << Output;

    // The password in the location itself shows nowhere.
    const std::string WithPassword = "postgresql://moxadmin:" + std::string(TPgServer::kAdminPassword) + "@127.0.0.1:" +
                                     std::to_string(FServer->Port()) + "/postgres/?prefix=" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
    TMoxLocker Holder;
    Holder.SetSharedDirectory(FLocation);
    auto Held = Holder.Acquire("job");
    ASSERT_TRUE(Held);
    EXPECT_EQ(RunCapture({MOXLOCK_PATH, "-d", WithPassword, "job", "--", "/bin/true"}, &Output), 1);
    EXPECT_NE(Output.find("pid " + std::to_string(::getpid())), std::string::npos) << Output;
    EXPECT_EQ(Output.find(TPgServer::kAdminPassword), std::string::npos) << Output;
    for (const char* Mode : {"--status", "--check"}) {
        const std::vector<std::string> Argv = std::string(Mode) == "--status"
                                                  ? std::vector<std::string>{MOXLOCK_PATH, "-d", WithPassword, Mode}
                                                  : std::vector<std::string>{MOXLOCK_PATH, Mode, WithPassword};
        EXPECT_EQ(RunCapture(Argv, &Output), 0) << Output;
        EXPECT_EQ(Output.find(TPgServer::kAdminPassword), std::string::npos) << Output;
        if (std::string(Mode) == "--status") {
            EXPECT_NE(Output.find("job\theld\t" + std::to_string(::getpid()) + "@"), std::string::npos) << Output;
        } else {
            EXPECT_NE(Output.find("PostgreSQL 15"), std::string::npos) << Output;
        }
    }
}

// libpq reads the password from the environment for moxlock; the command
// does not get it.
TEST_F(PostgresMoxlock, TheCommandDoesNotGetThePasswordFromTheEnvironment) {
    ::setenv("PGPASSWORD", TPgServer::kAdminPassword, 1);
    std::string Output;
    const int Code =
        RunCapture({MOXLOCK_PATH, "-d", FLocation, "job", "--", "/bin/sh", "-c", "echo \"pw=${PGPASSWORD-none}\""}, &Output);
    ::unsetenv("PGPASSWORD");
    EXPECT_EQ(Code, 0) << Output;
    EXPECT_NE(Output.find("pw=none"), std::string::npos) << Output;
    EXPECT_EQ(Output.find(TPgServer::kAdminPassword), std::string::npos) << Output;
}

TEST_F(PostgresMoxlock, ALocationThatCannotBeUsedExitsWith2AndTheReason) {
    std::string Output;
    EXPECT_EQ(RunCapture({MOXLOCK_PATH, "-d", FLocation + "&no_such_option=1", "job", "--", "/bin/true"}, &Output), 2);
    EXPECT_NE(Output.find("no_such_option"), std::string::npos) << Output;
}

TEST_F(PostgresMoxlock, ALostSessionStopsTheCommandWithExitCode3) {
    auto Running = std::async(std::launch::async, [&] {
        std::string Output;
        const int Code = RunCapture({MOXLOCK_PATH, "-d", FLocation, "job", "--", "/bin/sleep", "60"}, &Output);
        return std::make_pair(Code, Output);
    });
    int Ended = 0;
    for (const auto Until = Clock::now() + 10s; Ended == 0 && Clock::now() < Until;) {
        std::this_thread::sleep_for(100ms);
        Ended = FServer->TerminateLockers();
    }
    ASSERT_EQ(Ended, 1);
    ASSERT_EQ(Running.wait_for(20s), std::future_status::ready);
    const auto [Code, Output] = Running.get();
    EXPECT_EQ(Code, 3) << Output;
}

}  // namespace
