// The command line of moxlock, taken apart.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct TOptions {
    enum class TMode { Run, Status, Check, Help, Version };
    TMode Mode = TMode::Run;
    std::optional<std::string> Directory;  // -d (or --check): the shared folder, a plain prefix
    std::chrono::milliseconds Wait{0};     // -w: how long to wait for a held key
    bool WaitForever = false;              // --wait
    int RefusedCode = 1;                   // -E: exit code for a refusal or a timeout
    std::string Key;                       // as typed
    std::vector<std::string> Command;      // what to run while the key is held
};

// A command line that does not fit the usage; what() says why.
class EUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

TOptions ParseOptions(int argc, const char* const* argv);

extern const char* const kUsage;
