// Signals sent to moxlock while its command runs: passed on once, never the
// cause of moxlock's own end. moxlock runs as a session leader - its process
// group is the job - with no controlling terminal (as under a service
// manager) or with a pseudo-terminal (as in an interactive shell); the
// command counts what reaches it.
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoxlockRun.h"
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

// moxlock -d DIR k -- signal_counter ARGS..., started in a session of its own.
class Job {
public:
    Job(const std::string& Dir, const std::vector<std::string>& CounterArgs, bool WithTerminal) {
        int Out[2];
        if (::pipe2(Out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::string Slave;
        if (WithTerminal) {
            FTerminal = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (FTerminal < 0 || ::grantpt(FTerminal) != 0 || ::unlockpt(FTerminal) != 0) {
                throw std::runtime_error("no pseudo-terminal");
            }
            Slave = ::ptsname(FTerminal);
        }
        std::vector<std::string> Argv = MoxlockArgv({"-d", Dir, "k", "--", SIGNAL_COUNTER});
        Argv.insert(Argv.end(), CounterArgs.begin(), CounterArgs.end());
        std::vector<char*> Pointers;
        for (std::string& Arg : Argv) Pointers.push_back(Arg.data());
        Pointers.push_back(nullptr);
        FPid = ::fork();
        if (FPid == 0) {
            ::setsid();
            // Opened by a session leader that has no terminal yet, the
            // pseudo-terminal becomes its controlling terminal, with this
            // process group in the foreground.
            const int In = WithTerminal ? ::open(Slave.c_str(), O_RDWR) : ::open("/dev/null", O_RDONLY);
            ::dup2(In, 0);
            ::dup2(Out[1], 1);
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
        if (FTerminal >= 0) ::close(FTerminal);
    }

    pid_t Pid() const { return FPid; }

    // What the counter printed, up to its end; empty on a time-out.
    std::string ReadLine() {
        std::string Line;
        char Char;
        for (;;) {
            pollfd Poll{FOut, POLLIN, 0};
            if (::poll(&Poll, 1, 15000) != 1 || ::read(FOut, &Char, 1) != 1 || Char == '\n') return Line;
            Line += Char;
        }
    }
    std::string ReadRest() {
        std::string Text;
        for (std::string Line = ReadLine(); !Line.empty(); Line = ReadLine()) Text += Line + "\n";
        return Text;
    }

    void Type(const char* Keys) { ASSERT_EQ(::write(FTerminal, Keys, std::strlen(Keys)), static_cast<ssize_t>(std::strlen(Keys))); }

    int Wait() {
        int Status = 0;
        while (::waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
        }
        FWaited = true;
        return DecodeStatus(Status);
    }

private:
    pid_t FPid = -1;
    int FOut = -1;
    int FTerminal = -1;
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
    Job Running(Folder.Dir(), Case.CounterArgs, Case.WithTerminal);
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
        // A terminal: the command shares moxlock's group, the terminal's
        // foreground group, which the terminal signals as a whole.
        {"Ctrl-C", true, {}, [](Job& Running) { Running.Type("\x03"); }, "INT 1\n"},
        {"Ctrl-\\", true, {}, [](Job& Running) { Running.Type("\x1c"); }, "QUIT 1\n"},
        {"kill from the parent", true, {}, [](Job& Running) { ::kill(Running.Pid(), SIGTERM); }, "TERM 1\n"},
        {"the command signals its group, moxlock's", true, {"group:USR2"}, SendNothing, "USR2 1\n"},
        {"the command signals moxlock on a terminal", true, {"parent:USR1", "self:USR2"}, SendNothing, "USR2 1\n"},
    };
    for (const SignalCase& Case : Cases) {
        RunJob(Case);
    }
}

}  // namespace
