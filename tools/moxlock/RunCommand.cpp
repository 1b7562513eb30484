// Signals and the terminal while the command runs.
//
// moxlock must not die of a signal while its command runs: the command
// would go on holding the key, and moxlock's status 128+N would read as "the
// command died of N". So every catchable signal whose default is to end the
// process is blocked and fetched with sigwaitinfo, and passed on once. (The
// signals of a fault in moxlock itself - SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS, SIGABRT - keep their defaults.)
//
// The command runs in a process group of its own: a lost hold must stop
// everything the command started, and a group reaches all of it at once
// (moxlock's own group, the shell's job, may hold other programs of a
// pipeline, which are none of moxlock's business). A signal for moxlock's
// group - a shell's `kill %1`, `kill -TERM -PGID` from a service manager -
// then reaches moxlock only, and moxlock passes it on to the command's
// group: the command and what it started get it once. A signal that a
// member of the command's group sent is not passed back to it.
//
// With a controlling terminal, a group of its own would cut the command off
// the terminal (reading it would stop the command with SIGTTIN, and the
// terminal's Ctrl-C would reach moxlock, not the command). So when moxlock
// is in the terminal's foreground, the command's group is made the
// foreground group as it starts (before it runs a line of its own), and
// job control is relayed as a shell does: when the command stops (Ctrl-Z,
// or a background command touching the terminal), moxlock takes the
// terminal back and stops itself, so that the shell sees its job stop; when
// moxlock is continued (fg, bg), it hands the terminal on if it has it and
// continues the command. Keys typed at the terminal (Ctrl-C, Ctrl-\) then
// reach the command, once, directly.
//
// One case keeps the command in moxlock's group: a terminal and a job of
// more than moxlock alone (`moxlock k -- make | less`). Taking the
// foreground from the job's group would stop its other programs as soon as
// they read the terminal. There the terminal signals the job as a whole,
// and moxlock does not pass on what the command already has: a signal from
// the terminal, and one sent by a member of the group other than moxlock's
// parent.
//
// Whatever the group, moxlock is the command's subreaper: what the command
// started and left behind stays moxlock's descendant, even outside the
// command's group, and a lost hold stops all of it.
//
// A standard signal that the same sender sends again within 100 ms is
// passed on once: the kernel merges such a signal as long as it is pending,
// and a sender that signals both moxlock and its group (timeout(1) does)
// should not depend on how soon moxlock took the first one.
#include "RunCommand.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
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
// How long moxlock looks for the last of a lost command's processes to end
// after SIGKILL: long enough for any process the kernel can end.
constexpr std::chrono::milliseconds kAfterKill{2000};
// How often it looks, once the command's first process has ended and only
// the rest of its group is left (their ends wake nobody).
constexpr std::chrono::milliseconds kGroupPoll{20};

// What moxlock reads itself (or libpq reads for it) and the command must
// not see.
constexpr std::string_view kSecrets[] = {"MOXLOCK_ETCD_USER=", "MOXLOCK_ETCD_PASSWORD=",
                                         "MOXLOCK_ETCD_PASSWORD_FILE=", "PGPASSWORD="};

bool PipeIgnoredAtStart = false;
sigset_t MaskAtStart;  // what the command gets
sigset_t IgnoredSignals;  // SIG_IGN when moxlock started: never waited for, never passed on

int DecodeStatus(int Status) {
    if (WIFSIGNALED(Status)) {
        return 128 + WTERMSIG(Status);
    }
    return WEXITSTATUS(Status);
}

bool IsOneOf(int Signal, const int* Begin, const int* End) {
    for (const int* At = Begin; At != End; ++At) {
        if (*At == Signal) return true;
    }
    return false;
}

timespec ToTimespec(std::chrono::steady_clock::duration Left) {
    Left = std::max(Left, std::chrono::steady_clock::duration(0));
    const auto Seconds = std::chrono::duration_cast<std::chrono::seconds>(Left);
    return {static_cast<time_t>(Seconds.count()), static_cast<long>(std::chrono::nanoseconds(Left - Seconds).count())};
}

// The controlling terminal, or -1.
int ControllingTerminal() { return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); }

// tcsetpgrp from a group that may be in the background: SIGTTOU is blocked
// while the command runs, so the kernel lets it through.
void GiveTerminal(int Tty, pid_t Group) {
    if (Tty >= 0) ::tcsetpgrp(Tty, Group);
}

struct TProcess {
    pid_t Pid = 0;
    pid_t Parent = 0;
    pid_t Group = 0;
    bool Zombie = false;
};

// Every process of this PID namespace that we may read, from /proc.
std::vector<TProcess> Processes() {
    std::vector<TProcess> List;
    DIR* Proc = ::opendir("/proc");
    if (Proc == nullptr) return List;
    while (const dirent* Entry = ::readdir(Proc)) {
        const std::string_view Name = Entry->d_name;
        if (Name.empty() || Name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const std::string Path = "/proc/" + std::string(Name) + "/stat";
        const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        if (Fd < 0) continue;
        char Text[512];
        const ssize_t Got = ::read(Fd, Text, sizeof Text - 1);
        ::close(Fd);
        if (Got <= 0) continue;
        Text[Got] = '\0';
        // "PID (COMM) STATE PPID PGRP ...": COMM may hold anything, ')' too.
        const char* After = std::strrchr(Text, ')');
        char State = 0;
        int Parent = 0, Group = 0;
        if (After == nullptr || std::sscanf(After + 1, " %c %d %d", &State, &Parent, &Group) != 3) continue;
        List.push_back({static_cast<pid_t>(std::atoi(Text)), Parent, Group, State == 'Z'});
    }
    ::closedir(Proc);
    return List;
}

// Whether anything besides moxlock is in moxlock's process group.
bool AloneInGroup() {
    const pid_t Self = ::getpid(), Group = ::getpgrp();
    for (const TProcess& Process : Processes()) {
        if (Process.Group == Group && Process.Pid != Self) return false;
    }
    return true;
}

// moxlock's living descendants: with moxlock as their subreaper, all that
// its command started and has not ended.
std::vector<pid_t> LivingDescendants() {
    const std::vector<TProcess> All = Processes();
    std::vector<pid_t> Found{::getpid()};
    for (std::size_t At = 0; At < Found.size(); ++At) {
        for (const TProcess& Process : All) {
            if (Process.Parent == Found[At]) Found.push_back(Process.Pid);
        }
    }
    std::vector<pid_t> Living;
    for (std::size_t At = 1; At < Found.size(); ++At) {
        const auto It = std::find_if(All.begin(), All.end(), [&](const TProcess& P) { return P.Pid == Found[At]; });
        if (It != All.end() && !It->Zombie) Living.push_back(Found[At]);
    }
    return Living;
}

}  // namespace

std::vector<char*> CommandEnvironment() {
    std::vector<char*> Environment;
    for (char** Entry = environ; *Entry != nullptr; ++Entry) {
        const std::string_view Text = *Entry;
        if (std::none_of(std::begin(kSecrets), std::end(kSecrets),
                         [&](std::string_view Secret) { return Text.starts_with(Secret); })) {
            Environment.push_back(*Entry);
        }
    }
    Environment.push_back(nullptr);
    return Environment;
}

bool IgnoredAtStart(int Signal) { return sigismember(&IgnoredSignals, Signal) == 1; }

void PrepareToRunCommands() {
    // Whoever ignored a signal meant it for moxlock and its command alike
    // (nohup, a script's background job): fetching it with sigwaitinfo or a
    // signalfd would receive it all the same, so those leave it out.
    sigemptyset(&IgnoredSignals);
    for (int Signal = 1; Signal <= SIGRTMAX; ++Signal) {
        struct sigaction Action {};
        if (Signal != SIGCHLD && ::sigaction(Signal, nullptr, &Action) == 0 && Action.sa_handler == SIG_IGN) {
            sigaddset(&IgnoredSignals, Signal);
        }
    }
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

int ExecHoldingLock(const std::vector<std::string>& Command, int LockFd, int CannotRunCode) {
    std::vector<char*> Argv;
    for (const std::string& Arg : Command) Argv.push_back(const_cast<char*>(Arg.c_str()));
    Argv.push_back(nullptr);
    // What the command would have got from posix_spawn: moxlock's mask and
    // SIGPIPE as moxlock got it.
    if (!PipeIgnoredAtStart) ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &MaskAtStart, nullptr);
    const int Flags = ::fcntl(LockFd, F_GETFD);
    if (Flags < 0 || ::fcntl(LockFd, F_SETFD, Flags & ~FD_CLOEXEC) != 0) {
        std::fprintf(stderr, "moxlock: cannot hand the lock on to %s: %s\n", Printable(Argv[0]).c_str(),
                     std::strerror(errno));
        return CannotRunCode != 0 ? CannotRunCode : 126;
    }
    std::vector<char*> Environment = CommandEnvironment();
    ::execvpe(Argv[0], Argv.data(), Environment.data());
    const int Error = errno;
    std::fprintf(stderr, "moxlock: %s: %s\n", Printable(Argv[0]).c_str(), std::strerror(Error));
    if (CannotRunCode != 0) return CannotRunCode;
    return Error == ENOENT ? 127 : 126;
}

int RunHoldingLock(const std::vector<std::string>& Command, int LockFd, const TLossWatch& Loss, int CannotRunCode) {
    // Even a job started in the background keeps the terminal at hand: once
    // the shell brings it to the foreground, the command gets it.
    const int Tty = ControllingTerminal();
    const bool OwnGroup = Tty < 0 || AloneInGroup();
    const bool Foreground = Tty >= 0 && ::tcgetpgrp(Tty) == ::getpgrp();
    // Blocked before the command starts, so none is lost between the start
    // and the wait, and no handler runs at an awkward moment. They stay
    // blocked after the command ends: a late SIGTERM must not stop moxlock
    // from giving the key back and reporting the command's status. The
    // command gets the mask moxlock had. In a group of its own, SIGTSTP is
    // passed on too (moxlock stops when the command does), SIGTTOU is
    // blocked so that moxlock may hand the terminal on from the background,
    // and SIGCONT, which continues moxlock all the same, is then passed on.
    sigset_t Waited;
    sigemptyset(&Waited);
    for (const int Signal : kPassedOn) sigaddset(&Waited, Signal);
    for (int Signal = SIGRTMIN; Signal <= SIGRTMAX; ++Signal) sigaddset(&Waited, Signal);
    for (int Signal = 1; Signal <= SIGRTMAX; ++Signal) {
        if (IgnoredAtStart(Signal)) sigdelset(&Waited, Signal);
    }
    sigaddset(&Waited, SIGCHLD);
    if (OwnGroup) {
        // Job control is moxlock's to relay (see above). Sharing the job's
        // group, moxlock stops and continues with it.
        for (const int Signal : {SIGTSTP, SIGCONT, SIGTTOU}) sigaddset(&Waited, Signal);
    }
    ::sigprocmask(SIG_BLOCK, &Waited, nullptr);
    // The command's orphans come to moxlock, not to init: after a lost hold,
    // moxlock finds them all, also those that left the command's group.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    std::vector<char*> Argv;
    for (const std::string& Arg : Command) Argv.push_back(const_cast<char*>(Arg.c_str()));
    Argv.push_back(nullptr);

    posix_spawnattr_t Attributes;
    posix_spawnattr_init(&Attributes);
    short Flags = POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setsigmask(&Attributes, &MaskAtStart);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    if (OwnGroup) {
        Flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&Attributes, 0);
        if (Foreground) {
            // In the child, once it has its group and before the command
            // runs: a command that reads the terminal at once finds it its own.
            posix_spawn_file_actions_addtcsetpgrp_np(&Actions, Tty);
        }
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
    std::vector<char*> Environment = CommandEnvironment();
    pid_t Pid = -1;
    const int Error = LockFd >= 0 && Inherited < 0
                          ? errno
                          : ::posix_spawnp(&Pid, Argv[0], &Actions, &Attributes, Argv.data(), Environment.data());
    posix_spawnattr_destroy(&Attributes);
    posix_spawn_file_actions_destroy(&Actions);
    if (Inherited >= 0) ::close(Inherited);
    if (Error != 0) {
        // A command that was not found may have had the terminal for a moment.
        if (Foreground && ::tcgetpgrp(Tty) != ::getpgrp()) GiveTerminal(Tty, ::getpgrp());
        if (Tty >= 0) ::close(Tty);
        std::fprintf(stderr, "moxlock: %s: %s\n", Printable(Argv[0]).c_str(), std::strerror(Error));
        if (CannotRunCode != 0) return CannotRunCode;
        return Error == ENOENT ? 127 : 126;
    }
    const pid_t CommandGroup = OwnGroup ? Pid : ::getpgrp();
    const auto CommandHasTerminal = [&] { return Tty >= 0 && ::tcgetpgrp(Tty) == CommandGroup; };
    // Whether the command got this signal already, or sent it itself.
    const auto CommandHasIt = [&](const siginfo_t& Info) {
        if (Info.si_code == SI_KERNEL && IsOneOf(Info.si_signo, std::begin(kFromTerminal), std::end(kFromTerminal)) &&
            CommandHasTerminal()) {
            return true;
        }
        const bool SentByProcess = Info.si_code == SI_USER || Info.si_code == SI_QUEUE || Info.si_code == SI_TKILL;
        return SentByProcess && Info.si_pid > 0 && Info.si_pid != ::getppid() && ::getpgid(Info.si_pid) == CommandGroup;
    };
    // Sharing the job's group, the command is signalled alone. A command
    // whose first process left its group is still reached itself.
    const auto SignalCommand = [&](int Number) {
        if (!OwnGroup || ::kill(-CommandGroup, Number) != 0) ::kill(Pid, Number);
    };
    bool Ended = false;
    // After a lost hold: the group and every descendant, stopped ones too.
    const auto SignalEverything = [&](int Number) {
        if (OwnGroup) ::kill(-CommandGroup, Number);
        if (!Ended) ::kill(Pid, Number);
        for (const pid_t Descendant : LivingDescendants()) ::kill(Descendant, Number);
    };

    struct {
        int Signal = 0;
        pid_t Sender = 0;
        std::chrono::steady_clock::time_point At;
    } Last;
    // A lost hold: all that the command started must stop, as soon as
    // moxlock learns of it (a moxlock that was itself stopped learns of it
    // when it resumes), and before moxlock exits.
    bool Stopping = false, Killed = false;
    std::chrono::steady_clock::time_point KillAt, GiveUpAt;
    const auto CheckLost = [&] {
        if (Stopping || !((Loss.Lost != nullptr && Loss.Lost->load()) || (Loss.Held && !Loss.Held()))) return;
        std::fprintf(stderr, "moxlock: the hold was lost; stopping %s\n", Printable(Argv[0]).c_str());
        SignalEverything(SIGTERM);
        SignalEverything(SIGCONT);  // a stopped process acts on SIGTERM only once it runs
        Stopping = true;
        KillAt = std::chrono::steady_clock::now() + Loss.Grace;
    };
    // Once the command's first process has ended: reaps what came to
    // moxlock, and tells whether anything is left.
    const auto AllGone = [&] {
        int Ignored;
        while (::waitpid(-1, &Ignored, WNOHANG) > 0) {
        }
        return LivingDescendants().empty() && (!OwnGroup || (::kill(-CommandGroup, 0) != 0 && errno == ESRCH));
    };
    CheckLost();

    int Status = 0;
    for (;;) {
        siginfo_t Info;
        int Signal = 0;
        if (Stopping && (Ended || !Killed)) {
            const auto Now = std::chrono::steady_clock::now();
            if (Ended && AllGone()) break;
            if (!Killed && Now >= KillAt) {
                SignalEverything(SIGKILL);
                Killed = true;
                GiveUpAt = Now + kAfterKill;
                continue;
            }
            if (Killed && Now >= GiveUpAt) break;
            auto Left = (Killed ? GiveUpAt : KillAt) - Now;
            // Nothing wakes moxlock when a grandchild ends: look again soon.
            if (Ended) Left = std::min<std::chrono::steady_clock::duration>(Left, kGroupPoll);
            const timespec Timeout = ToTimespec(Left);
            Signal = ::sigtimedwait(&Waited, &Info, &Timeout);
        } else {
            Signal = ::sigwaitinfo(&Waited, &Info);
        }
        if (Signal < 0) {
            continue;  // a time-out, or EINTR from a stop and continue
        }
        if (Signal == SIGCHLD) {
            if (!Ended) {
                const pid_t Done = ::waitpid(Pid, &Status, WNOHANG | (OwnGroup ? WUNTRACED : 0));
                if (Done == Pid && WIFSTOPPED(Status)) {
                    // The command stopped: so does moxlock, as its job, with
                    // the terminal back where the shell will look for it -
                    // unless the hold is gone, which ends the command now.
                    CheckLost();
                    if (!Stopping) {
                        if (CommandHasTerminal()) GiveTerminal(Tty, ::getpgrp());
                        ::kill(::getpid(), SIGSTOP);
                    }
                    continue;
                }
                if (Done == Pid) {
                    Ended = true;
                    CheckLost();  // an end after the loss is no success
                    if (!Stopping) break;
                    continue;
                }
                if (Done < 0 && errno == ECHILD) {
                    // Only if someone reaped it behind our back; never claim success then.
                    std::fprintf(stderr, "moxlock: %s: exit status lost\n", Printable(Argv[0]).c_str());
                    return 1;
                }
            }
            CheckLost();
            continue;
        }
        if (Signal == SIGCONT) {
            // fg (the terminal is moxlock's again) or bg: the command goes on too.
            if (Tty >= 0 && ::tcgetpgrp(Tty) == ::getpgrp()) GiveTerminal(Tty, CommandGroup);
            if (!Ended) SignalCommand(SIGCONT);
            continue;
        }
        if (Signal == SIGTTOU) {
            continue;  // moxlock's own use of the terminal from the background: let it be
        }
        if (Ended || CommandHasIt(Info)) {
            continue;
        }
        const auto Now = std::chrono::steady_clock::now();
        const bool Again = Signal < SIGRTMIN && Signal == Last.Signal && Info.si_pid == Last.Sender &&
                           Now - Last.At < kSameDelivery;
        Last = {Signal, Info.si_pid, Now};
        if (Again) {
            continue;
        }
        SignalCommand(Signal);
    }
    if (Tty >= 0) {
        // A command that ended while it had the terminal: the shell expects
        // its job's group there.
        if (OwnGroup && CommandHasTerminal()) GiveTerminal(Tty, ::getpgrp());
        ::close(Tty);
    }
    return Stopping ? Loss.ExitCode : DecodeStatus(Status);
}
