#include "RunCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP};

int DecodeStatus(int Status) {
    if (WIFSIGNALED(Status)) {
        return 128 + WTERMSIG(Status);
    }
    return WEXITSTATUS(Status);
}

}  // namespace

void PrepareToRunCommands() {
    ::signal(SIGCHLD, SIG_DFL);
}

int RunHoldingLock(const std::vector<std::string>& Command, int LockFd) {
    // The signals are blocked before the command starts and fetched with
    // sigwaitinfo, so none is lost between the start and the wait, and no
    // handler runs at an awkward moment. They stay blocked after the command
    // ends: a late SIGTERM must not stop moxlock from giving the key back
    // and reporting the command's status. The command gets the mask moxlock
    // had. Dispositions are left alone: a signal ignored by whoever started
    // moxlock stays ignored for the command, as with any exec.
    sigset_t Waited, Original;
    sigemptyset(&Waited);
    for (const int Signal : kForwarded) sigaddset(&Waited, Signal);
    sigaddset(&Waited, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &Waited, &Original);

    std::vector<char*> Argv;
    for (const std::string& Arg : Command) Argv.push_back(const_cast<char*>(Arg.c_str()));
    Argv.push_back(nullptr);

    posix_spawnattr_t Attributes;
    posix_spawnattr_init(&Attributes);
    posix_spawnattr_setsigmask(&Attributes, &Original);
    posix_spawnattr_setflags(&Attributes, POSIX_SPAWN_SETSIGMASK);
    // The library's descriptor is close-on-exec; this duplicate is not. It
    // shares the open file description, and with it the flock: the key is
    // held until the last descriptor of that description closes.
    const int Inherited = ::fcntl(LockFd, F_DUPFD, 3);
    pid_t Pid = -1;
    const int Error = Inherited < 0 ? errno
                                    : ::posix_spawnp(&Pid, Argv[0], nullptr, &Attributes,
                                                     Argv.data(), environ);
    posix_spawnattr_destroy(&Attributes);
    if (Inherited >= 0) ::close(Inherited);
    if (Error != 0) {
        std::fprintf(stderr, "moxlock: %s: %s\n", Argv[0], std::strerror(Error));
        return Error == ENOENT ? 127 : 126;
    }

    int Status = 0;
    for (;;) {
        siginfo_t Info;
        const int Signal = ::sigwaitinfo(&Waited, &Info);
        if (Signal < 0) {
            continue;  // EINTR from a stop and continue
        }
        if (Signal == SIGCHLD) {
            const pid_t Ended = ::waitpid(Pid, &Status, WNOHANG);
            if (Ended == Pid) {
                break;
            }
            if (Ended < 0 && errno == ECHILD) {
                // Only if someone reaped it behind our back; never claim success then.
                std::fprintf(stderr, "moxlock: %s: exit status lost\n", Argv[0]);
                return 1;
            }
            continue;
        }
        // SI_KERNEL: the terminal sent it to the whole foreground process
        // group, so the command, which is in ours, has it already.
        if (Info.si_code != SI_KERNEL) {
            ::kill(Pid, Signal);
        }
    }
    return DecodeStatus(Status);
}
