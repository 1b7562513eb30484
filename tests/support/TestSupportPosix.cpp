// The POSIX side of the test helpers.
#include "TestSupport.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoxLocker.h"

// Gives the tests scratch folders, child programs driven over pipes and a watch on the real-time
// signals, through POSIX calls. A child is spawned with one end of each of two pipes as its stdin
// and stdout; the test then trades lines with it and waits for it. The raw wait status goes
// through DecodeStatus, for a ChildProcess as for RunProgram. The signal watch keeps its count in
// one variable of the whole program, which each new watch sets back to zero, so two watches alive
// together would disturb each other.
extern char** environ;

TempFolder::TempFolder() {
    // mkdtemp replaces the six X in place, so afterwards Template holds the real name.
    std::string Template = moxlocker::GetTempDirectory() + "moxlocker-test-XXXXXX";
    if (::mkdtemp(Template.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    ::chmod(Template.c_str(), 0777);  // other users' lockers may need to create files here
    FDir = Template + "/";
}

TempFolder::~TempFolder() {
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do.
    std::error_code Ignored;
    std::filesystem::remove_all(FDir, Ignored);
}

std::string LockHelperPath() { return LOCK_HELPER; }

// The descriptor that reads the directory is counted too, so compare two results rather than trust
// one.
int OpenDescriptorCount() {
    int Count = 0;
    for ([[maybe_unused]] const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++Count;
    }
    return Count;
}

// Exit code 3 gives 3, death by SIGKILL gives 128 + 9 = 137, and a status that is neither gives
// -1.
int DecodeStatus(int Status) {
    if (WIFEXITED(Status)) return WEXITSTATUS(Status);
    if (WIFSIGNALED(Status)) return 128 + WTERMSIG(Status);
    return -1;
}

namespace {
// The pointers lead into the strings of Argv, which must outlive them unchanged; the null at the
// end marks the end of the list for the spawn calls.
std::vector<char*> ArgvOf(const std::vector<std::string>& Argv) {
    std::vector<char*> Pointers;
    for (const std::string& Arg : Argv) Pointers.push_back(const_cast<char*>(Arg.c_str()));
    Pointers.push_back(nullptr);
    return Pointers;
}
}  // namespace

static_assert(kKilledExitCode == 128 + SIGKILL);

ChildProcess::ChildProcess(const std::vector<std::string>& Argv) {
    int ToChild[2], FromChild[2];
    // Close-on-exec keeps the parent's ends out of the child, which would never see EOF on its
    // stdin if it held the write end itself. The copies that dup2 makes at 0 and 1 do not carry
    // the flag.
    if (::pipe2(ToChild, O_CLOEXEC) != 0 || ::pipe2(FromChild, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, ToChild[0], 0);
    posix_spawn_file_actions_adddup2(&Actions, FromChild[1], 1);
    std::vector<char*> Args = ArgvOf(Argv);
    pid_t Pid = -1;
    // Args[0] is taken as a path here, without the search through PATH that RunProgram gets from
    // posix_spawnp.
    const int Error = ::posix_spawn(&Pid, Args[0], &Actions, nullptr, Args.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    FPid = Pid;
    ::close(ToChild[0]);
    ::close(FromChild[1]);
    FIn = ToChild[1];
    FOut = FromChild[0];
    if (Error != 0) {
        throw std::runtime_error("cannot start " + Argv[0]);
    }
}

// The kill must come first: the input pipe is still open, so a child that reads until EOF would
// keep the wait from ending.
ChildProcess::~ChildProcess() {
    if (!FWaited) {
        Kill();
        Wait();
    }
    if (FIn >= 0) ::close(FIn);
    if (FOut >= 0) ::close(FOut);
}

// Reading single bytes leaves whatever follows the newline in the pipe for the next call. An empty
// result means a blank line or the end of the output.
std::string ChildProcess::ReadLine() {
    std::string Line;
    char Char;
    while (::read(FOut, &Char, 1) == 1 && Char != '\n') Line += Char;
    return Line;
}

void ChildProcess::CloseInput() {
    if (FIn >= 0) {
        ::close(FIn);
        // Marks the end as closed, so that the destructor does not close a number that may by then
        // belong to another file.
        FIn = -1;
    }
}

void ChildProcess::WriteLine(const std::string& Line) {
    const std::string Text = Line + "\n";
    // A child that died must not take the test with it: SIGPIPE is blocked
    // for the write, and one that it raised is taken back before the mask is.
    sigset_t Pipe, Before;
    ::sigemptyset(&Pipe);
    ::sigaddset(&Pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &Pipe, &Before);
    std::size_t Done = 0;
    bool Broken = false;
    // A pipe may take only part of the text, so the loop goes on from Done.
    while (FIn >= 0 && Done < Text.size()) {
        const ssize_t Wrote = ::write(FIn, Text.data() + Done, Text.size() - Done);
        if (Wrote < 0 && errno == EINTR) continue;
        if (Wrote <= 0) {
            Broken = errno == EPIPE;
            break;
        }
        Done += static_cast<std::size_t>(Wrote);
    }
    // If SIGPIPE was already blocked before the call, a pending one may be the caller's and is
    // left alone. The zero timeout takes a pending signal without waiting for one.
    if (Broken && !::sigismember(&Before, SIGPIPE)) {
        const struct timespec Now = {0, 0};
        while (::sigtimedwait(&Pipe, nullptr, &Now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &Before, nullptr);
}

void ChildProcess::Kill() { ::kill(FPid, SIGKILL); }

void ChildProcess::Signal(int Signal) { ::kill(FPid, Signal); }

int ChildProcess::Wait() {
    int Status = 0;
    while (::waitpid(FPid, &Status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the pid may go to another process; the flag keeps the destructor from killing
    // that one.
    FWaited = true;
    return DecodeStatus(Status);
}

int RunProgram(const std::vector<std::string>& Argv) {
    pid_t Pid;
    std::vector<char*> Args = ArgvOf(Argv);
    if (::posix_spawnp(&Pid, Args[0], nullptr, nullptr, Args.data(), environ) != 0) {
        return -1;
    }
    int Status = 0;
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    return DecodeStatus(Status);
}

namespace {
std::atomic<int> gRealTimeCalls{0};
void CountRealTimeCall(int) { gRealTimeCalls.fetch_add(1); }
// Both ends count: a range from 34 to 64 would give 31. FBefore has one slot for each, with
// SIGRTMIN at index 0.
int RealTimeSignals() { return SIGRTMAX - SIGRTMIN + 1; }
}  // namespace

TProgramHandlesRealTimeSignals::TProgramHandlesRealTimeSignals()
    : FBefore(static_cast<std::size_t>(RealTimeSignals())) {
    gRealTimeCalls = 0;
    for (int Signal = SIGRTMIN; Signal <= SIGRTMAX; ++Signal) {
        struct sigaction Program {};
        Program.sa_handler = CountRealTimeCall;
        ::sigemptyset(&Program.sa_mask);
        if (::sigaction(Signal, &Program, &FBefore[static_cast<std::size_t>(Signal - SIGRTMIN)]) != 0) {
            throw std::runtime_error("sigaction failed");
        }
    }
}

TProgramHandlesRealTimeSignals::~TProgramHandlesRealTimeSignals() {
    for (int Signal = SIGRTMIN; Signal <= SIGRTMAX; ++Signal) {
        ::sigaction(Signal, &FBefore[static_cast<std::size_t>(Signal - SIGRTMIN)], nullptr);
    }
}

int TProgramHandlesRealTimeSignals::Calls() const { return gRealTimeCalls.load(); }

std::vector<int> TProgramHandlesRealTimeSignals::Replaced() const {
    std::vector<int> Replaced;
    for (int Signal = SIGRTMIN; Signal <= SIGRTMAX; ++Signal) {
        struct sigaction Now {};
        // With a null new action sigaction only reports the current handler and changes nothing.
        if (::sigaction(Signal, nullptr, &Now) != 0 || Now.sa_handler != CountRealTimeCall) {
            Replaced.push_back(Signal);
        }
    }
    return Replaced;
}
