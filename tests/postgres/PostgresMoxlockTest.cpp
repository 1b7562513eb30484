// moxlock on a PostgreSQL location, through its store helper: the command
// runs holding the key with its token; refusals, --status and --check read
// the server; a lost session stops the command with exit code 3.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <thread>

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
        // After a skip or a fatal failure here gtest does not run the test's body, so the cases
        // use FServer without checking it.
        if (!HaveServer()) return;
        // The test's name as prefix keeps the cases apart on the one server they share: each can
        // use the key "job" without meeting another's.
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
    // Taken by the test process itself, so the refusal and the status below must name this
    // process's own pid.
    auto Held = Holder.Acquire("job");
    ASSERT_TRUE(Held);
    // Exit code 1 is the refusal of a held key. RunCapture replaces Output on each call, so the
    // searches that follow see this run alone.
    EXPECT_EQ(RunCapture({MOXLOCK_PATH, "-d", WithPassword, "job", "--", "/bin/true"}, &Output), 1);
    EXPECT_NE(Output.find("pid " + std::to_string(::getpid())), std::string::npos) << Output;
    EXPECT_EQ(Output.find(TPgServer::kAdminPassword), std::string::npos) << Output;
    for (const char* Mode : {"--status", "--check"}) {
        // --check takes the location as its own argument, while --status gets it through -d.
        const std::vector<std::string> Argv = std::string(Mode) == "--status"
                                                  ? std::vector<std::string>{MOXLOCK_PATH, "-d", WithPassword, Mode}
                                                  : std::vector<std::string>{MOXLOCK_PATH, Mode, WithPassword};
        EXPECT_EQ(RunCapture(Argv, &Output), 0) << Output;
        EXPECT_EQ(Output.find(TPgServer::kAdminPassword), std::string::npos) << Output;
        if (std::string(Mode) == "--status") {
            // A status line is separated by tabs: the key, its state, then pid@host.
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
    // The shell prints none only when the variable is unset; one that was set but empty would give
    // "pw=" and fail the test. RunCapture copies this process's environment, so the setenv above
    // reaches moxlock, and the unsetenv comes before the checks to keep it from later cases.
    const int Code =
        RunCapture({MOXLOCK_PATH, "-d", FLocation, "job", "--", "/bin/sh", "-c", "echo \"pw=${PGPASSWORD-none}\""}, &Output);
    ::unsetenv("PGPASSWORD");
    EXPECT_EQ(Code, 0) << Output;
    EXPECT_NE(Output.find("pw=none"), std::string::npos) << Output;
    EXPECT_EQ(Output.find(TPgServer::kAdminPassword), std::string::npos) << Output;
}

TEST_F(PostgresMoxlock, ALocationThatCannotBeUsedExitsWith2AndTheReason) {
    std::string Output;
    // FLocation already carries a query, so the option is joined with "&". Code 2 tells an
    // unusable location from a held key, which gives 1.
    EXPECT_EQ(RunCapture({MOXLOCK_PATH, "-d", FLocation + "&no_such_option=1", "job", "--", "/bin/true"}, &Output), 2);
    EXPECT_NE(Output.find("no_such_option"), std::string::npos) << Output;
}

TEST_F(PostgresMoxlock, ALostSessionStopsTheCommandWithExitCode3) {
    // RunCapture blocks until the command ends, so it runs on a thread of its own while this one
    // ends the session. The future's destructor waits for that thread, so Output and FLocation
    // stay valid even when an ASSERT returns early.
    auto Running = std::async(std::launch::async, [&] {
        std::string Output;
        const int Code = RunCapture({MOXLOCK_PATH, "-d", FLocation, "job", "--", "/bin/sleep", "60"}, &Output);
        return std::make_pair(Code, Output);
    });
    int Ended = 0;
    // moxlock needs a moment to connect and take its lock; until then TerminateLockers finds
    // nothing and answers 0, so it is asked again for up to 10 s.
    for (const auto Until = Clock::now() + 10s; Ended == 0 && Clock::now() < Until;) {
        std::this_thread::sleep_for(100ms);
        Ended = FServer->TerminateLockers();
    }
    ASSERT_EQ(Ended, 1);
    // 20 s is well short of the command's 60, so an end within it shows that the command was
    // stopped and did not finish by itself.
    ASSERT_EQ(Running.wait_for(20s), std::future_status::ready);
    const auto [Code, Output] = Running.get();
    EXPECT_EQ(Code, 3) << Output;
}

// moxlock started with Argv, its output dropped; its pid.
pid_t Start(const std::vector<std::string>& Argv) {
    std::vector<char*> Args;
    // posix_spawn wants pointers to non-const characters but does not write through them; Argv
    // must outlive the call only.
    for (const std::string& Arg : Argv) Args.push_back(const_cast<char*>(Arg.c_str()));
    Args.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t Pid = -1;
    // Does not search PATH, so Argv[0] must be a path. Failure comes back as the return value, not
    // in errno, and Start turns it into -1. The pid is that of moxlock itself, which the status
    // output is matched against.
    const int Failed = posix_spawn(&Pid, Args[0], &Actions, nullptr, Args.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    return Failed == 0 ? Pid : -1;
}

// -1 stands for a wait that failed and cannot be mistaken for an exit code, which lies between 0
// and 255.
int Reaped(pid_t Pid) {
    int Status = 0;
    if (::waitpid(Pid, &Status, 0) != Pid) return -1;
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

// Waiters in the server's order: a reader that queued first, then a writer
// (a reader is not put after a writer that came later).
TEST_F(PostgresMoxlock, StatusListsTheWaitersInTheServersOrder) {
    TMoxLocker Holder;
    Holder.SetSharedDirectory(FLocation);
    auto Held = Holder.Acquire("job");
    ASSERT_TRUE(Held);
    std::string Output;
    // Asks for the status up to 100 times, 100 ms apart, because a started waiter takes a while to
    // queue. Output keeps the last answer, for the failure message and for the checks that follow.
    auto StatusUntil = [&](const std::regex& Wanted) {
        for (int Try = 0; Try < 100; ++Try) {
            if (RunCapture({MOXLOCK_PATH, "-d", FLocation, "--status"}, &Output) == 0 && std::regex_search(Output, Wanted)) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    const pid_t Reader = Start({MOXLOCK_PATH, "-s", "-d", FLocation, "-w", "60", "job", "--", "true"});
    ASSERT_GT(Reader, 0);
    const std::string R = std::to_string(Reader);
    // The reader must be seen in the queue before the writer starts; otherwise the order of the
    // two would depend on which process connected first.
    EXPECT_TRUE(StatusUntil(std::regex("waiting: " + R + "@"))) << Output;
    const pid_t Writer = Start({MOXLOCK_PATH, "-d", FLocation, "-w", "60", "job", "--", "true"});
    ASSERT_GT(Writer, 0);
    const std::string W = std::to_string(Writer);
    // Both waiters have to appear in one line with the reader first; "[^ ]+" stands for the host
    // name, which differs between machines.
    EXPECT_TRUE(StatusUntil(std::regex("moxlock: job: waiting: " + R + "@[^ ]+ \\(shared\\), " + W +
                                       "@[^ ]+ \\(exclusive\\)\n")))
        << Output;
    EXPECT_NE(Output.find("job\theld\t" + std::to_string(::getpid()) + "@"), std::string::npos) << Output;
    EXPECT_EQ(RunCapture({MOXLOCK_PATH, "-d", FLocation, "--status", "--json"}, &Output), 0) << Output;
    // The JSON form must list the same two waiters in the same order, each with its mode.
    EXPECT_TRUE(std::regex_search(Output, std::regex("\"waiters\": \\[\\{\"pid\": " + R +
                                                     ", \"host\": \"[^\"]+\", \"mode\": \"shared\"\\}, "
                                                     "\\{\"pid\": " + W +
                                                     ", \"host\": \"[^\"]+\", \"mode\": \"exclusive\"\\}\\]")))
        << Output;
    // Frees the key, so both waiters get their turn, run true and exit with 0, well within the 60
    // s given by -w.
    Held.reset();
    EXPECT_EQ(Reaped(Reader), 0);
    EXPECT_EQ(Reaped(Writer), 0);
    // Both waiters have been reaped by now, so a "waiting" in the output could only be an entry
    // left behind.
    ASSERT_EQ(RunCapture({MOXLOCK_PATH, "-d", FLocation, "--status"}, &Output), 0) << Output;
    EXPECT_EQ(Output.find("waiting"), std::string::npos) << Output;
}

}  // namespace
