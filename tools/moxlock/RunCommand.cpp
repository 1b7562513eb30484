// Signals while the command runs.
//
// moxlock must not die of a signal while its command runs: the command
// would go on holding the key, and moxlock's status 128+N would read as "the
// command died of N". So every catchable signal whose default is to end the
// process is blocked and fetched with sigwaitinfo, and passed on once. (The
// signals of a fault in moxlock itself - SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS, SIGABRT - keep their defaults, and the stop signals
// stop moxlock as any job.)
//
// "Once" depends on process groups. A signal sent to a process group - the
// terminal's Ctrl-C, a shell's `kill %1`, `kill -TERM -PGID` from a service
// manager, `kill 0` in a script - reaches every member; nothing in the
// signal tells it apart from one sent to moxlock alone. So:
//
// - Without a controlling terminal (services, cron, CI, ssh without -t) the
//   command runs in a process group of its own. A signal for moxlock's group
//   then reaches moxlock only, and moxlock passes every signal it gets on to
//   the command's group: the command and what it started get it once.
// - With a controlling terminal the command must stay in moxlock's process
//   group, the job's, so that it can read the terminal and job control
//   (Ctrl-Z, fg, bg) works as for any job. Then moxlock does not pass on
//   what the command already has: a signal from the terminal (Ctrl-C,
//   Ctrl-\, a hang-up), and a signal sent by a member of the group other
//   than moxlock's parent (the command or a pipeline partner signalling the
//   group with `kill 0`). Everything else - from moxlock's parent, from
//   outside the job - is passed on to the command. Left over: a signal sent
//   to the whole job from outside it, or by the parent both to moxlock and
//   to the group (timeout(1) does that), reaches the command twice: once
//   from the group, once from moxlock. Passing on too much is the lesser
//   harm: a command that never learns it should stop keeps the key.
//
// A signal from the command's own process group is never passed back to it.
// And a standard signal that the same sender sends again within 100 ms is
// passed on once: the kernel merges such a signal as long as it is pending,
// and a sender that signals both moxlock and its group (timeout(1) does)
// should not depend on how soon moxlock took the first one.
#include "RunCommand.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Printable.h"

extern char** environ;

namespace {

// The signals whose default action ends a process, less those of a fault in
// the process itself. The real-time ones are added below.
constexpr int kPassedOn[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM,
                             SIGPOLL, SIGPROF, SIGVTALRM, SIGPWR,  SIGXCPU, SIGXFSZ, SIGSTKFLT};
// What a terminal sends to its foreground process group.
constexpr int kFromTerminal[] = {SIGINT, SIGQUIT, SIGHUP};

// How close together the same signal from the same sender counts as one.
constexpr std::chrono::milliseconds kSameDelivery{100};

bool PipeIgnoredAtStart = false;
sigset_t MaskAtStart;  // what the command gets

int DecodeStatus(int Status) {
    if (WIFSIGNALED(Status)) {
        return 128 + WTERMSIG(Status);
    }
    return WEXITSTATUS(Status);
}

bool HasControllingTerminal() {
    const int Tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (Tty < 0) {
        return false;
    }
    ::close(Tty);
    return true;
}

bool IsOneOf(int Signal, const int* Begin, const int* End) {
    for (const int* At = Begin; At != End; ++At) {
        if (*At == Signal) return true;
    }
    return false;
}

// Whether the command got this signal already, or sent it itself.
bool CommandHasIt(const siginfo_t& Info, bool SharedGroup, pid_t CommandGroup) {
    if (SharedGroup && Info.si_code == SI_KERNEL &&
        IsOneOf(Info.si_signo, std::begin(kFromTerminal), std::end(kFromTerminal))) {
        return true;
    }
    const bool SentByProcess = Info.si_code == SI_USER || Info.si_code == SI_QUEUE || Info.si_code == SI_TKILL;
    if (!SentByProcess || Info.si_pid <= 0 || Info.si_pid == ::getppid()) {
        return false;
    }
    return ::getpgid(Info.si_pid) == CommandGroup;
}

}  // namespace

void PrepareToRunCommands() {
    ::signal(SIGCHLD, SIG_DFL);
    PipeIgnoredAtStart = ::signal(SIGPIPE, SIG_IGN) == SIG_IGN;
    // Blocked in every thread from now on, the library's and gRPC's
    // included, which inherit it: the command's end is fetched with
    // sigwaitinfo, and a SIGCHLD that went to a thread not blocking it would
    // be thrown away (its default) and the wait would never end.
    sigset_t Child;
    sigemptyset(&Child);
    sigaddset(&Child, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &Child, &MaskAtStart);
}

int RunHoldingLock(const std::vector<std::string>& Command, int LockFd, const TLossWatch& Loss) {
    // Blocked before the command starts, so none is lost between the start
    // and the wait, and no handler runs at an awkward moment. They stay
    // blocked after the command ends: a late SIGTERM must not stop moxlock
    // from giving the key back and reporting the command's status. The
    // command gets the mask moxlock had.
    sigset_t Waited;
    sigemptyset(&Waited);
    for (const int Signal : kPassedOn) sigaddset(&Waited, Signal);
    for (int Signal = SIGRTMIN; Signal <= SIGRTMAX; ++Signal) sigaddset(&Waited, Signal);
    sigaddset(&Waited, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &Waited, nullptr);

    std::vector<char*> Argv;
    for (const std::string& Arg : Command) Argv.push_back(const_cast<char*>(Arg.c_str()));
    Argv.push_back(nullptr);

    const bool SharedGroup = HasControllingTerminal();
    posix_spawnattr_t Attributes;
    posix_spawnattr_init(&Attributes);
    short Flags = POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setsigmask(&Attributes, &MaskAtStart);
    if (!SharedGroup) {
        Flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&Attributes, 0);
    }
    if (!PipeIgnoredAtStart) {
        sigset_t Default;
        sigemptyset(&Default);
        sigaddset(&Default, SIGPIPE);
        posix_spawnattr_setsigdefault(&Attributes, &Default);
        Flags |= POSIX_SPAWN_SETSIGDEF;
    }
    posix_spawnattr_setflags(&Attributes, Flags);
    // The library's descriptor is close-on-exec; this duplicate is not. It
    // shares the open file description, and with it the flock: the key is
    // held until the last descriptor of that description closes.
    const int Inherited = LockFd < 0 ? -1 : ::fcntl(LockFd, F_DUPFD, 3);
    pid_t Pid = -1;
    const int Error = LockFd >= 0 && Inherited < 0 ? errno
                                    : ::posix_spawnp(&Pid, Argv[0], nullptr, &Attributes,
                                                     Argv.data(), environ);
    posix_spawnattr_destroy(&Attributes);
    if (Inherited >= 0) ::close(Inherited);
    if (Error != 0) {
        std::fprintf(stderr, "moxlock: %s: %s\n", Printable(Argv[0]).c_str(), std::strerror(Error));
        return Error == ENOENT ? 127 : 126;
    }
    const pid_t CommandGroup = SharedGroup ? ::getpgrp() : Pid;

    struct {
        int Signal = 0;
        pid_t Sender = 0;
        std::chrono::steady_clock::time_point At;
    } Last;
    // A lost hold: the command must stop, as soon as moxlock learns of it
    // (a moxlock that was itself stopped learns of it when it resumes).
    const auto SignalCommand = [&](int Number) {
        if (SharedGroup || ::kill(-CommandGroup, Number) != 0) ::kill(Pid, Number);
    };
    bool Stopping = false, Killed = false;
    std::chrono::steady_clock::time_point KillAt;
    const auto CheckLost = [&] {
        if (Stopping || Loss.Lost == nullptr || !Loss.Lost->load()) return;
        std::fprintf(stderr, "moxlock: the hold was lost; stopping %s\n", Printable(Argv[0]).c_str());
        SignalCommand(SIGTERM);
        Stopping = true;
        KillAt = std::chrono::steady_clock::now() + Loss.Grace;
    };
    CheckLost();

    int Status = 0;
    for (;;) {
        siginfo_t Info;
        int Signal = 0;
        if (Stopping && !Killed) {
            const auto Left = std::max(KillAt - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0));
            const auto Seconds = std::chrono::duration_cast<std::chrono::seconds>(Left);
            const timespec Timeout{static_cast<time_t>(Seconds.count()),
                                   static_cast<long>(std::chrono::nanoseconds(Left - Seconds).count())};
            Signal = ::sigtimedwait(&Waited, &Info, &Timeout);
            if (Signal < 0 && errno == EAGAIN) {
                SignalCommand(SIGKILL);
                Killed = true;
                continue;
            }
        } else {
            Signal = ::sigwaitinfo(&Waited, &Info);
        }
        if (Signal < 0) {
            continue;  // EINTR from a stop and continue
        }
        if (Signal == SIGCHLD) {
            const pid_t Ended = ::waitpid(Pid, &Status, WNOHANG);
            if (Ended == Pid) {
                break;
            }
            CheckLost();
            if (Ended < 0 && errno == ECHILD) {
                // Only if someone reaped it behind our back; never claim success then.
                std::fprintf(stderr, "moxlock: %s: exit status lost\n", Printable(Argv[0]).c_str());
                return 1;
            }
            continue;
        }
        if (CommandHasIt(Info, SharedGroup, CommandGroup)) {
            continue;
        }
        const auto Now = std::chrono::steady_clock::now();
        const bool Again = Signal < SIGRTMIN && Signal == Last.Signal && Info.si_pid == Last.Sender &&
                           Now - Last.At < kSameDelivery;
        Last = {Signal, Info.si_pid, Now};
        if (Again) {
            continue;
        }
        // A command that left its process group is still reached itself.
        if (SharedGroup || ::kill(-CommandGroup, Signal) != 0) {
            ::kill(Pid, Signal);
        }
    }
    return Stopping ? kLostHoldStatus : DecodeStatus(Status);
}
