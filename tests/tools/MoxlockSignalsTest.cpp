// Signals sent to moxlock while its command runs: passed on once, never the
// cause of moxlock's own end. moxlock runs as a session leader - its process
// group is the job - with no controlling terminal (as under a service
// manager) or with a pseudo-terminal (as in an interactive shell); the
// command counts what reaches it.
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoxlockRun.h"
#include "Terminal.h"
#include "TestSupport.h"

namespace {

int SignalNamed(const std::string& Name) {
    if (Name.starts_with("RTMIN+")) return SIGRTMIN + std::stoi(Name.substr(6));
    for (int Signal = 1; Signal < SIGRTMIN; ++Signal) {
        if (const char* Abbreviation = sigabbrev_np(Signal); Abbreviation != nullptr && Name == Abbreviation) {
            return Signal;
        }
    }
    ADD_FAILURE() << "no signal " << Name;
    return 0;
}

// moxlock -d DIR k -- COMMAND..., started in a session of its own.
class Job {
public:
    // With a Partner, another program shares the job's process group (a
    // pipeline's other end) for its first five seconds.
    // Ignored: signals set to SIG_IGN before moxlock starts (as nohup does);
    // Options: moxlock's own, before the key.
    Job(const std::string& Dir, const std::vector<std::string>& Command, bool WithTerminal, bool Partner = false,
        const std::vector<int>& Ignored = {}, const std::vector<std::string>& Options = {}) {
        int Out[2];
        if (::pipe2(Out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (WithTerminal) {
            FTerminal = std::make_unique<TPseudoTerminal>();
        }
        std::vector<std::string> Args = Options;
        Args.insert(Args.end(), {"-d", Dir, "k", "--"});
        std::vector<std::string> Argv = MoxlockArgv(Args);
        Argv.insert(Argv.end(), Command.begin(), Command.end());
        std::vector<char*> Pointers;
        for (std::string& Arg : Argv) Pointers.push_back(Arg.data());
        Pointers.push_back(nullptr);
        FPid = ::fork();
        if (FPid == 0) {
            StartSession(FTerminal.get(), Out[1]);
            for (const int Signal : Ignored) ::signal(Signal, SIG_IGN);
            if (Partner && ::fork() == 0) {
                ::dup2(::open("/dev/null", O_WRONLY), 1);
                ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
                _exit(122);
            }
            ::execv(Pointers[0], Pointers.data());
            _exit(122);
        }
        ::close(Out[1]);
        FOut = Out[0];
    }

    ~Job() {
        if (!FWaited) {
            ::kill(FPid, SIGKILL);
            Wait();
        }
        ::close(FOut);
    }

    pid_t Pid() const { return FPid; }
    bool Running() {
        int Status = 0;
        return ::waitpid(FPid, &Status, WNOHANG) == 0;
    }

    // What the counter printed, up to its end; empty on a time-out.
    std::string ReadLine() { return ReadLineFrom(FOut, 15000); }
    std::string ReadRest() {
        std::string Text;
        for (std::string Line = ReadLine(); !Line.empty(); Line = ReadLine()) Text += Line + "\n";
        return Text;
    }

    void Type(const char* Keys) { ASSERT_EQ(::write(FTerminal->Master(), Keys, std::strlen(Keys)), static_cast<ssize_t>(std::strlen(Keys))); }

    int Wait() {
        int Status = 0;
        while (::waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
        }
        FWaited = true;
        return DecodeStatus(Status);
    }

    // Whether moxlock stops (as a job does) within a few seconds.
    bool Stops() {
        for (int Try = 0; Try < 500; ++Try) {
            int Status = 0;
            const pid_t Got = ::waitpid(FPid, &Status, WNOHANG | WUNTRACED);
            if (Got == FPid) return WIFSTOPPED(Status);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    pid_t FPid = -1;
    int FOut = -1;
    std::unique_ptr<TPseudoTerminal> FTerminal;
    bool FWaited = false;
};

struct SignalCase {
    const char* Name;
    bool WithTerminal;
    std::vector<std::string> CounterArgs;  // what the command sends itself
    std::function<void(Job&)> Send;        // what the test sends, once the command is ready
    std::string Received;                  // what the command counted
};

void SendNothing(Job&) {}

void RunJob(const SignalCase& Case) {
    SCOPED_TRACE(Case.Name);
    TempFolder Folder;
    std::vector<std::string> Command = {SIGNAL_COUNTER};
    Command.insert(Command.end(), Case.CounterArgs.begin(), Case.CounterArgs.end());
    Job Running(Folder.Dir(), Command, Case.WithTerminal);
    ASSERT_EQ(Running.ReadLine(), "ready");
    Case.Send(Running);
    EXPECT_EQ(Running.ReadRest(), Case.Received);
    // moxlock lived on, and ended with its command's status.
    EXPECT_EQ(Running.Wait(), 0);
    EXPECT_TRUE(FilesIn(Folder.Dir()).empty()) << "the key was not given back";
}

// Every signal whose default would end moxlock, sent to moxlock alone.
TEST(MoxlockSignals, EveryEndingSignalReachesTheCommandOnce) {
    for (const char* Name : {"HUP", "INT", "QUIT", "USR1", "USR2", "PIPE", "ALRM", "TERM", "STKFLT", "POLL", "XCPU",
                             "XFSZ", "VTALRM", "PROF", "PWR", "RTMIN+1", "RTMIN+5"}) {
        const int Signal = SignalNamed(Name);
        RunJob({Name, false, {}, [Signal](Job& Running) { ::kill(Running.Pid(), Signal); }, std::string(Name) + " 1\n"});
    }
}

// The same signal reaching moxlock's process group - the job - as well as
// the command must not reach the command twice, nor come back to a command
// that sent it.
TEST(MoxlockSignals, AGroupWideSignalReachesTheCommandOnce) {
    const SignalCase Cases[] = {
        // No terminal: the command has a process group of its own.
        {"kill -TERM -PGID", false, {}, [](Job& Running) { ::kill(-Running.Pid(), SIGTERM); }, "TERM 1\n"},
        {"kill -USR1 -PGID", false, {}, [](Job& Running) { ::kill(-Running.Pid(), SIGUSR1); }, "USR1 1\n"},
        {"the command signals its group", false, {"group:USR2"}, SendNothing, "USR2 1\n"},
        {"the command signals moxlock", false, {"parent:USR2", "self:USR1"}, SendNothing, "USR1 1\n"},
        // As timeout(1) does: moxlock, then its group, a moment apart.
        {"moxlock and its group", false, {},
         [](Job& Running) {
             ::kill(Running.Pid(), SIGTERM);
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
             ::kill(-Running.Pid(), SIGTERM);
         },
         "TERM 1\n"},
        // A terminal: the command's group is the terminal's foreground
        // group, which the terminal's keys signal; moxlock is not in it.
        {"Ctrl-C", true, {}, [](Job& Running) { Running.Type("\x03"); }, "INT 1\n"},
        {"Ctrl-\\", true, {}, [](Job& Running) { Running.Type("\x1c"); }, "QUIT 1\n"},
        {"kill from the parent", true, {}, [](Job& Running) { ::kill(Running.Pid(), SIGTERM); }, "TERM 1\n"},
        {"the command signals its group on a terminal", true, {"group:USR2"}, SendNothing, "USR2 1\n"},
        {"kill -TERM -PGID on a terminal", true, {}, [](Job& Running) { ::kill(-Running.Pid(), SIGTERM); }, "TERM 1\n"},
        {"the command signals moxlock on a terminal", true, {"parent:USR1", "self:USR2"}, SendNothing, "USR2 1\n"},
    };
    for (const SignalCase& Case : Cases) {
        RunJob(Case);
    }
}

// A signal ignored when moxlock starts (nohup, a script's `&` job, `trap ''
// TERM`) neither ends moxlock's wait nor its run, and the command inherits
// it ignored - as with flock(1). Sent to moxlock and to its job's group.
TEST(MoxlockSignals, ASignalIgnoredAtStartStaysIgnored) {
    for (const char* Name : {"HUP", "INT", "TERM"}) {
        SCOPED_TRACE(Name);
        const int Signal = SignalNamed(Name);
        const auto Send = [Signal](Job& Running) {
            ::kill(Running.Pid(), Signal);
            ::kill(-Running.Pid(), Signal);
        };
        {
            TempFolder Folder;
            const int Held = ::open(Folder.File("k.lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_EQ(::flock(Held, LOCK_EX), 0);
            Job Waiting(Folder.Dir(), {"grep", "^SigIgn", "/proc/self/status"}, false, false, {Signal},
                        {"-w", "60"});
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            Send(Waiting);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(Waiting.Running()) << "the wait ended";
            ::close(Held);
            // The standard signals only: the C library's own real-time ones
            // (32, 33) come ignored out of posix_spawn.
            const std::string Line = Waiting.ReadLine();
            ASSERT_TRUE(Line.starts_with("SigIgn:\t")) << Line;
            EXPECT_EQ(std::stoull(Line.substr(8), nullptr, 16) & 0x7fffffffULL, 1ULL << (Signal - 1))
                << "the command did not inherit just the signal ignored: " << Line;
            EXPECT_EQ(Waiting.Wait(), 0);
        }
        TempFolder Folder;
        // The counter catches everything: it counts what moxlock passes on.
        Job Running(Folder.Dir(), {SIGNAL_COUNTER}, false, false, {Signal});
        ASSERT_EQ(Running.ReadLine(), "ready");
        ::kill(Running.Pid(), Signal);
        ::kill(Running.Pid(), SIGUSR1);
        EXPECT_EQ(Running.ReadRest(), "USR1 1\n");
        EXPECT_EQ(Running.Wait(), 0);
    }
}

// On a terminal the command has the foreground: it reads what is typed,
// Ctrl-Z stops it and moxlock with it (the job, as a shell sees it), and
// when the job is continued the command has the terminal again.
TEST(MoxlockSignals, ACommandOnATerminalHasItsForegroundAndStopsWithTheJob) {
    TempFolder Folder;
    Job Running(Folder.Dir(),
                {"/bin/sh", "-c", "echo ready; read a; echo \"got $a\"; read b; echo \"got $b\"; exit 5"}, true);
    ASSERT_EQ(Running.ReadLine(), "ready");
    Running.Type("one\n");
    EXPECT_EQ(Running.ReadLine(), "got one");
    Running.Type("\x1a");
    ASSERT_TRUE(Running.Stops()) << "moxlock did not stop with its command";
    ::kill(Running.Pid(), SIGCONT);
    Running.Type("two\n");
    EXPECT_EQ(Running.ReadLine(), "got two");
    EXPECT_EQ(Running.Wait(), 5);
    EXPECT_TRUE(FilesIn(Folder.Dir()).empty()) << "the key was not given back";
}

// The command gets a process group of its own - but not on a terminal in a
// job of several programs (`moxlock k -- make | less`), whose other
// programs would lose the terminal to it.
TEST(MoxlockSignals, TheCommandHasAGroupOfItsOwnUnlessItWouldTakeAJobsTerminal) {
    struct Case {
        const char* What;
        bool WithTerminal, Partner, OwnGroup;
    };
    const Case Cases[] = {
        {"no terminal", false, false, true},
        {"no terminal, a pipeline", false, true, true},
        {"a terminal", true, false, true},
        {"a terminal, a pipeline", true, true, false},
    };
    for (const Case& C : Cases) {
        TempFolder Folder;
        Job Running(Folder.Dir(), {"/bin/sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"}, C.WithTerminal,
                    C.Partner);
        const std::string Line = Running.ReadLine();
        const std::size_t Space = Line.find(' ');
        ASSERT_NE(Space, std::string::npos) << C.What << ": " << Line;
        const std::string Group = Line.substr(Space + 1);
        EXPECT_EQ(Group, C.OwnGroup ? Line.substr(0, Space) : std::to_string(Running.Pid())) << C.What;
        EXPECT_EQ(Running.Wait(), 0) << C.What;
    }
}

// A real shell's job control: moxlock started in the background stops
// with its command when the command reads the terminal, and `fg` gives the
// command the terminal.
TEST(MoxlockSignals, ABackgroundJobGetsTheTerminalOnFg) {
    TempFolder Folder;
    const TPseudoTerminal Pty;
    const int Terminal = Pty.Master();
    const pid_t Shell = ::fork();
    if (Shell == 0) {
        ::setsid();
        const int Fd = ::open(Pty.SlaveName().c_str(), O_RDWR);
        for (int To = 0; To < 3; ++To) ::dup2(Fd, To);
        ::execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
        _exit(122);
    }
    std::string Seen;
    // What the terminal shows, until Wanted appears (true) or 15 s pass.
    const auto WaitFor = [&](const std::string& Wanted) {
        const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (Seen.find(Wanted) == std::string::npos && std::chrono::steady_clock::now() < Until) {
            pollfd Poll{Terminal, POLLIN, 0};
            char Buffer[512];
            if (::poll(&Poll, 1, 100) == 1) {
                const ssize_t Got = ::read(Terminal, Buffer, sizeof Buffer);
                if (Got > 0) Seen.append(Buffer, static_cast<std::size_t>(Got));
            }
        }
        return Seen.find(Wanted) != std::string::npos;
    };
    const auto Type = [&](const std::string& Keys) {
        ASSERT_EQ(::write(Terminal, Keys.data(), Keys.size()), static_cast<ssize_t>(Keys.size()));
    };
    Type("set -b\n");  // report a stopped job at once, not at the next prompt
    Type(std::string(MOXLOCK) + " -d " + Folder.Dir() + " k -- /bin/sh -c 'read a; echo got-$a' &\n");
    EXPECT_TRUE(WaitFor("Stopped")) << Seen;
    Type("fg\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Type("hi\n");
    EXPECT_TRUE(WaitFor("got-hi")) << Seen;
    Type("exit\n");
    int Status = 0;
    for (int Try = 0; Try < 100 && ::waitpid(Shell, &Status, WNOHANG) == 0; ++Try) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(Shell, SIGKILL);
    ::waitpid(Shell, &Status, 0);
    EXPECT_TRUE(FilesIn(Folder.Dir()).empty()) << "the key was not given back";
}

}  // namespace
