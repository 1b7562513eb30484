// The command line of moxlock, taken apart as getopt_long does.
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
    int RefusedCode = 1;                   // -E: exit code for a key held elsewhere or a timeout
    int LostCode = 3;                      // --lost-exit-code: exit code for a hold lost while the command ran
    bool Quiet = false;                    // -q: no message for a key held elsewhere
    bool Verbose = false;                  // --verbose: how long the wait took, what runs
    bool Shared = false;                   // -s: a shared hold
    bool NoFork = false;                   // -F: the command replaces moxlock
    bool Json = false;                     // --json, with --status
    std::chrono::milliseconds LostGrace{5000};  // --lost-grace: SIGTERM to SIGKILL when the hold is lost
    std::string Key;                       // as typed
    int Descriptor = -1;                   // the descriptor form: lock this open file, run nothing
    // flock(1)'s forms (FILE COMMAND..., FILE -c LINE, FD without -d): its
    // defaults (wait), exit codes and quiet refusals. A FILE that is a
    // key's lock file (DIR/KEY.lck) sets Directory and Key; any other is File.
    bool FlockForm = false;
    std::string File;                      // a plain file to lock as flock(1) does
    bool Close = false;                    // -o: the command does not get the lock's descriptor
    bool Unlock = false;                   // -u: give the lock of FILE or FD back
    std::vector<std::string> Command;      // what to run while the key is held
};

// A command line that does not fit the usage; what() says why.
class EUsageError : public std::runtime_error {
public:
    // Code: moxlock's 2, or flock(1)'s 64 (EX_USAGE) in its forms.
    explicit EUsageError(const std::string& What, int ExitCode = 2) : std::runtime_error(What), Code(ExitCode) {}
    int Code;
};

// flock(1)'s exit codes (sysexits.h), in its forms.
constexpr int kExUsage = 64, kExDataErr = 65, kExNoInput = 66, kExUnavailable = 69, kExOsErr = 71,
              kExCantCreat = 73;

// Throws EUsageError. Reads argv as getopt_long does (argv is const: the
// options must come before the key, so nothing needs permuting).
TOptions ParseOptions(int argc, const char* const* argv);

// Strict numbers: decimal digits only, no sign, no blanks, no hex or
// exponent. Seconds may have a fraction ("2.5"); an exit code is 1-255 (0
// would make a refusal look like success). Nothing when Text is no such number.
std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& Text, bool& Forever);
std::optional<int> ParseExitCode(const std::string& Text);

extern const char* const kUsage;
