// moxlock on an etcd location: the command runs holding the key and gets its
// token; refusals name the holder; --status and --check read the cluster;
// a lost hold stops the command.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "EtcdTestSupport.h"
#include "MoxLocker.h"
#include "MoxLockerEtcd.h"
#include "Terminal.h"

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
                              " get --prefix --print-value-only /app/job.lck/"},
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
    ASSERT_EQ(RunCapture({MOXLOCK_PATH, "-d", Location(), "--status", "--json"}, &Output), 0) << Output;
    EXPECT_EQ(Output.rfind("{\"locks\": [\n  {\"key\": \"job\", \"state\": \"held\", \"holders\": [{\"pid\": " +
                               std::to_string(::getpid()) + ", \"host\": \"",
                           0),
              0u)
        << Output;
    // A reader is named as one.
    auto Read = Holder.AcquireSharedWithin("report", 0ms);
    ASSERT_TRUE(Read);
    EXPECT_EQ(RunCapture({MOXLOCK_PATH, "-d", Location(), "report", "--", "true"}, &Output), 1);
    EXPECT_NE(Output.find("report is held shared by pid " + std::to_string(::getpid())), std::string::npos) << "[" << Output << "]";
    EXPECT_EQ(RunCapture({MOXLOCK_PATH, "-d", Location(), "job", "--", "true"}, &Output), 1);
    EXPECT_NE(Output.find("job is held by pid " + std::to_string(::getpid())), std::string::npos) << Output;
    // A key that no locker wrote has no holder to name: the refusal says
    // what blocks it instead.
    ASSERT_EQ(Cluster->Etcdctl({"put", "/app/planted.lck/by-hand", "x"}), 0);
    EXPECT_EQ(RunCapture({MOXLOCK_PATH, "-d", Location(), "planted", "--", "true"}, &Output), 1);
    EXPECT_NE(Output.find("blocked by the etcd key /app/planted.lck"), std::string::npos) << Output;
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

// moxlock and its command both stopped past the lease, and moxlock resumed
// first: whether the command is resumed too or stays stopped, moxlock must
// learn of the loss, stop the command (continuing it, so that it takes the
// SIGTERM) and exit 3 - not stop itself again for a command that stopped,
// nor take the command's end for a success.
TEST_F(EtcdMoxlock, ALostHoldEndsTheCommandWhicheverIsResumedFirst) {
    for (const bool CommandResumed : {false, true}) {
        SCOPED_TRACE(CommandResumed ? "the command resumed after moxlock" : "the command left stopped");
        TChild Moxlock({MOXLOCK_PATH, "-d", Location(), "--lost-grace", "1", "db", "--", "/bin/sh", "-c",
                        "echo $$; exec sleep 30"});
        const std::string Line = Moxlock.ReadLine();
        ASSERT_FALSE(Line.empty());
        const pid_t Command = std::stoi(Line);
        // moxlock first: it learns of its command's stop only when resumed.
        Moxlock.Signal(SIGSTOP);
        std::this_thread::sleep_for(100ms);
        ::kill(Command, SIGSTOP);
        TMoxLocker Other;
        Other.SetSharedDirectory(Location());
        ASSERT_TRUE(Other.AcquireWithin("db", 10s));
        const auto Resumed = Clock::now();
        Moxlock.Signal(SIGCONT);
        if (CommandResumed) {
            std::this_thread::sleep_for(300ms);
            ::kill(Command, SIGCONT);
        }
        // A moxlock that stopped itself again would never end by itself.
        const auto Exited = [Pid = Moxlock.Pid()] {
            std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
            std::string Text((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
            const std::size_t State = Text.rfind(')');
            return State == std::string::npos || Text.compare(State, 3, ") Z") == 0;
        };
        while (!Exited() && Clock::now() - Resumed < 8s) std::this_thread::sleep_for(50ms);
        if (!Exited()) {
            ADD_FAILURE() << "moxlock did not end";
            Moxlock.Signal(SIGKILL);
            ::kill(Command, SIGKILL);
        }
        EXPECT_EQ(Moxlock.Wait(), 3);
        EXPECT_LT(Clock::now() - Resumed, 5s);
        EXPECT_TRUE(::kill(Command, 0) != 0 && errno == ESRCH) << "the command still runs";
        ::kill(Command, SIGKILL);
    }
}

namespace {

// moxlock as a shell's foreground job: with a terminal, a process stands
// in for the shell - the session leader, whose pseudo-terminal is the
// controlling terminal - and runs moxlock in a process group of its own in
// the terminal's foreground, then reports its status and stays, as a shell
// does (a leader that exits hangs up its session, which would end the job
// for moxlock). Without, moxlock is a session leader with no terminal.
// Its standard output is a pipe read in lines.
class TJob {
public:
    TJob(const std::vector<std::string>& Argv, bool WithTerminal) {
        int Out[2], Reported[2];
        if (::pipe2(Out, O_CLOEXEC) != 0 || ::pipe2(Reported, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (WithTerminal) {
            FTerminal = std::make_unique<TPseudoTerminal>();
        }
        std::vector<char*> Pointers;
        std::vector<std::string> Copy = Argv;
        for (std::string& Arg : Copy) Pointers.push_back(Arg.data());
        Pointers.push_back(nullptr);
        FPid = ::fork();
        if (FPid == 0) {
            StartSession(FTerminal.get(), Out[1]);
            if (!WithTerminal) {
                ::execv(Pointers[0], Pointers.data());
                _exit(122);
            }
            ::signal(SIGTTOU, SIG_IGN);
            const pid_t Job = ::fork();
            if (Job == 0) {
                ::setpgid(0, 0);
                ::tcsetpgrp(0, ::getpid());
                ::signal(SIGTTOU, SIG_DFL);
                ::execv(Pointers[0], Pointers.data());
                _exit(122);
            }
            ::setpgid(Job, Job);
            ::tcsetpgrp(0, Job);
            int Status = 0;
            while (::waitpid(Job, &Status, 0) < 0 && errno == EINTR) {
            }
            ::tcsetpgrp(0, ::getpgrp());
            const int Code = WIFSIGNALED(Status) ? 128 + WTERMSIG(Status) : WEXITSTATUS(Status);
            if (::write(Reported[1], &Code, sizeof Code) != sizeof Code) _exit(1);
            for (;;) ::pause();
        }
        ::close(Out[1]);
        ::close(Reported[1]);
        FOut = Out[0];
        FReported = Reported[0];
    }
    ~TJob() {
        if (!FWaited || FTerminal) {
            ::kill(FPid, SIGKILL);
            int Status;
            ::waitpid(FPid, &Status, 0);
        }
        ::close(FOut);
        ::close(FReported);
    }
    std::string ReadLine() { return ReadLineFrom(FOut, 20000); }
    int Wait() {
        FWaited = true;
        if (FTerminal) {
            int Code = -1;
            pollfd Poll{FReported, POLLIN, 0};
            if (::poll(&Poll, 1, 30000) != 1 || ::read(FReported, &Code, sizeof Code) != sizeof Code) return -1;
            return Code;
        }
        int Status = 0;
        while (::waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
        }
        return WIFSIGNALED(Status) ? 128 + WTERMSIG(Status) : WEXITSTATUS(Status);
    }

private:
    pid_t FPid = -1;
    int FOut = -1;
    int FReported = -1;
    std::unique_ptr<TPseudoTerminal> FTerminal;
    bool FWaited = false;
};

// Running, and no zombie waiting to be reaped.
bool Alive(pid_t Pid) {
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string Line;
    if (!std::getline(Stat, Line)) return false;
    const std::size_t Paren = Line.rfind(')');
    return Paren != std::string::npos && Paren + 2 < Line.size() && Line[Paren + 2] != 'Z';
}

}  // namespace

// A lost hold stops everything the command started before moxlock exits:
// here a child that ignores SIGTERM, which only SIGKILL after the grace
// ends - with moxlock in the foreground of a terminal as without one. The
// hold is lost by revoking its lease, as an operator would.
TEST_F(EtcdMoxlock, ALostHoldStopsEverythingTheCommandStarted) {
    for (const bool WithTerminal : {false, true}) {
        SCOPED_TRACE(WithTerminal ? "on a terminal" : "without a terminal");
        const std::string Script =
            "sh -c 'trap \"\" TERM; while :; do sleep 0.1; done' & echo $!; echo $MOXLOCK_TOKEN; wait";
        TJob Job({MOXLOCK_PATH, "-d", Location(), "--lost-grace", "1", "--lost-exit-code", "7", "db", "--", "/bin/sh",
                  "-c", Script},
                 WithTerminal);
        const pid_t Child = std::stoi(Job.ReadLine());
        ASSERT_GT(std::stoull(Job.ReadLine()), 0u);
        ASSERT_TRUE(Alive(Child));
        std::string Leases;
        ASSERT_EQ(Cluster->Etcdctl({"lease", "list"}, &Leases), 0) << Leases;
        std::istringstream Lines(Leases);
        int Revoked = 0;
        for (std::string Line; std::getline(Lines, Line);) {
            if (!Line.empty() && Line.find_first_not_of("0123456789abcdef") == std::string::npos) {
                Revoked += Cluster->Etcdctl({"lease", "revoke", Line}) == 0;
            }
        }
        ASSERT_EQ(Revoked, 1) << Leases;
        const auto RevokedAt = Clock::now();
        EXPECT_EQ(Job.Wait(), 7);
        EXPECT_GE(Clock::now() - RevokedAt, 1s);  // the grace, then SIGKILL
        EXPECT_LT(Clock::now() - RevokedAt, 8s);
        EXPECT_FALSE(Alive(Child)) << "the command's child outlived moxlock";
        if (Alive(Child)) ::kill(Child, SIGKILL);
    }
}

// -F hands the command a descriptor, which cannot keep a lease alive:
// refused before anything runs.
TEST_F(EtcdMoxlock, NoForkIsRefusedForAnEtcdHold) {
    std::string Output;
    EXPECT_EQ(RunCapture({MOXLOCK_PATH, "-F", "-d", Location(), "db", "--", "echo", "ran"}, &Output), 2);
    EXPECT_EQ(Output.find("ran"), std::string::npos) << Output;
    EXPECT_NE(Output.find("only a local folder's hold can be handed to the command"), std::string::npos) << Output;
    EXPECT_TRUE(MoxLockerEtcd::HeldKeys(Location()).empty());
}

// A waiter stopped by SIGTERM (or ^C) leaves its place in the queue at once
// (its stop token ends the wait, and the locker gives everything back) and
// ends as the signal ends a process. Killed outright, it left its place to
// its lease.
// --status names who waits in a key's queue, in the queue's order, writers
// and readers alike; they leave the list when they have the key.
TEST_F(EtcdMoxlock, StatusListsTheWaitersInTheQueue) {
    const std::string Long = Location("lease=10&timeout=2");
    TMoxLocker Holder;
    Holder.SetSharedDirectory(Long);
    auto Held = Holder.Acquire("job");
    ASSERT_TRUE(Held);
    TChild Writer({MOXLOCK_PATH, "-d", Long, "-w", "60", "job", "--", "echo", "writer"});
    std::string Output;
    for (int Try = 0; Try < 100 && Output.find("waiting") == std::string::npos; ++Try) {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(RunCapture({MOXLOCK_PATH, "-d", Long, "--status"}, &Output), 0) << Output;
    }
    TChild Reader({MOXLOCK_PATH, "-s", "-d", Long, "-w", "60", "job", "--", "echo", "reader"});
    const std::string W = std::to_string(Writer.Pid()), R = std::to_string(Reader.Pid());
    const std::regex Text("moxlock: job: waiting: " + W + "@[^ ]+ \\(exclusive\\), " + R + "@[^ ]+ \\(shared\\)\n");
    for (int Try = 0; Try < 100 && !std::regex_search(Output, Text); ++Try) {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(RunCapture({MOXLOCK_PATH, "-d", Long, "--status"}, &Output), 0) << Output;
    }
    EXPECT_TRUE(std::regex_search(Output, Text)) << Output;
    EXPECT_NE(Output.find("KEY\tSTATE\tHOLDERS\njob\theld\t" + std::to_string(::getpid()) + "@"), std::string::npos)
        << Output;
    ASSERT_EQ(RunCapture({MOXLOCK_PATH, "-d", Long, "--status", "--json"}, &Output), 0) << Output;
    EXPECT_TRUE(std::regex_search(Output, std::regex("\"waiters\": \\[\\{\"pid\": " + W +
                                                     ", \"host\": \"[^\"]+\", \"mode\": \"exclusive\"\\}, "
                                                     "\\{\"pid\": " + R +
                                                     ", \"host\": \"[^\"]+\", \"mode\": \"shared\"\\}\\]")))
        << Output;
    Held.reset();
    EXPECT_EQ(Writer.ReadLine(), "writer");
    EXPECT_EQ(Writer.Wait(), 0);
    EXPECT_EQ(Reader.ReadLine(), "reader");
    EXPECT_EQ(Reader.Wait(), 0);
    ASSERT_EQ(RunCapture({MOXLOCK_PATH, "-d", Long, "--status"}, &Output), 0) << Output;
    EXPECT_EQ(Output.find("waiting"), std::string::npos) << Output;
}

TEST_F(EtcdMoxlock, AWaiterStoppedBySignalLeavesTheQueueAtOnce) {
    const std::string Long = Location("lease=10&timeout=2");
    TMoxLocker Holder;
    Holder.SetSharedDirectory(Long);
    auto Held = Holder.Acquire("job");
    ASSERT_TRUE(Held);
    for (const int Signal : {SIGTERM, SIGINT}) {
        TChild Waiter({MOXLOCK_PATH, "-d", Long, "-w", "60", "job", "--", "true"});
        std::this_thread::sleep_for(1500ms);  // queued by now
        const auto Sent = Clock::now();
        Waiter.Signal(Signal);
        EXPECT_EQ(Waiter.Wait(), 128 + Signal);
        EXPECT_LT(Clock::now() - Sent, 5s);
        std::string Queue;
        ASSERT_EQ(Cluster->Etcdctl({"get", "--prefix", "--keys-only", "/app/job.lck/"}, &Queue), 0) << Queue;
        // The holder's key alone.
        EXPECT_EQ(Queue.find("/app/job.lck/", Queue.find("/app/job.lck/") + 1), std::string::npos)
            << "left in the queue: " << Queue;
    }
    Held.reset();
    std::string Output;
    EXPECT_EQ(RunCapture({MOXLOCK_PATH, "-d", Long, "-w", "4", "job", "--", "true"}, &Output), 0) << Output;
}
