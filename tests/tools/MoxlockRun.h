// Running the real moxlock (or another program) from the tool tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

struct Outcome {
    int Code = -1;  // exit code, 128 + N for a death by signal N
    std::string Out;
    std::string Err;
    std::chrono::milliseconds Took{0};
};

struct RunOptions {
    int Stdout = -1;           // this descriptor as its standard output, instead of capturing it
    bool AsOtherUser = false;  // as "nobody" when the tests run as root (who may open anything)
};

// Runs Argv to its end (Argv[0] searched in PATH), capturing what it writes.
Outcome RunCapturing(const std::vector<std::string>& Argv, const RunOptions& Options = {});
// The same for moxlock with these arguments.
Outcome RunMoxlock(const std::vector<std::string>& Args, const RunOptions& Options = {});
std::vector<std::string> MoxlockArgv(const std::vector<std::string>& Args);

bool RunningAsRoot();
constexpr uid_t kNobody = 65534;

extern const std::string kTryHelp;
// The first line of --status.
extern const std::string kStatusHeader;
