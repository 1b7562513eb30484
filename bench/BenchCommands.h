// Whole commands, as a script pays for them: started with posix_spawn and
// waited for.
#pragma once

#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Argv[0] is a path; the command's exit code, or -1 when it could not start
// or was killed.
inline int RunCommand(std::vector<std::string> Argv) {
    std::vector<char*> Args;
    for (std::string& Arg : Argv) Args.push_back(Arg.data());
    Args.push_back(nullptr);
    pid_t Pid;
    if (::posix_spawn(&Pid, Args[0], nullptr, nullptr, Args.data(), environ) != 0) return -1;
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}
