/*
 * Runs a program to its end and returns its exit code, output and time taken. The child writes to
 * in-memory files, not pipes, so the parent can wait first and read afterwards without a full pipe
 * blocking the child.
 */
#include "MoxlockRun.h"

#include "TestSupport.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

const std::string kTryHelp = "Try 'moxlock --help' for more information.\n";
const std::string kStatusHeader = "KEY\tSTATE\tHOLDERS\n";

namespace {

std::string ReadAll(int Fd) {
    std::string Text;
    char Buffer[4096];
    ssize_t Got;
    // Reads by explicit position, because the child's writes moved the file offset that both
    // processes share; a plain read would start at the end.
    while ((Got = ::pread(Fd, Buffer, sizeof Buffer, static_cast<off_t>(Text.size()))) > 0) {
        Text.append(Buffer, static_cast<std::size_t>(Got));
    }
    return Text;
}

}  // namespace

bool RunningAsRoot() { return ::geteuid() == 0; }

std::vector<std::string> MoxlockArgv(const std::vector<std::string>& Args) {
    std::vector<std::string> Argv = {MOXLOCK};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    return Argv;
}

Outcome RunCapturing(const std::vector<std::string>& Argv, const RunOptions& Options) {
    std::vector<char*> Pointers;
    for (const std::string& Arg : Argv) Pointers.push_back(const_cast<char*>(Arg.c_str()));
    Pointers.push_back(nullptr);
    // Close-on-exec drops these originals in the new program; the dup2 copies on 1 and 2 stay
    // open.
    const int Out = ::memfd_create("out", MFD_CLOEXEC);
    const int Err = ::memfd_create("err", MFD_CLOEXEC);
    const auto Start = std::chrono::steady_clock::now();
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        ::dup2(Options.Stdout >= 0 ? Options.Stdout : Out, 1);
        ::dup2(Err, 2);
        // The group goes first: once the uid is dropped, setgid would be refused.
        if (Options.AsOtherUser && RunningAsRoot() && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            _exit(121);
        }
        ::execvp(Pointers[0], Pointers.data());
        _exit(122);
    }
    Outcome Result;
    int Status = 0;
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    Result.Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
    Result.Code = DecodeStatus(Status);
    // Stays empty when Options.Stdout took the output.
    Result.Out = ReadAll(Out);
    Result.Err = ReadAll(Err);
    ::close(Out);
    ::close(Err);
    return Result;
}

Outcome RunMoxlock(const std::vector<std::string>& Args, const RunOptions& Options) {
    return RunCapturing(MoxlockArgv(Args), Options);
}
