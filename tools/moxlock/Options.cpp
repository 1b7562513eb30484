#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

const char* const kUsage =
    "Usage:\n"
    "  moxlock [-d DIR] [-w SECONDS | --wait] [-E CODE] KEY -- COMMAND [ARG...]\n"
    "  moxlock [-d DIR] --status\n"
    "  moxlock --check DIR\n"
    "  moxlock --help | --version\n"
    "\n"
    "Runs COMMAND while holding the named lock KEY in the shared folder DIR\n"
    "(default: the temporary folder). DIR is a plain prefix: end it with '/'.\n"
    "\n"
    "  -d DIR       the shared folder\n"
    "  -w SECONDS   wait up to SECONDS (fractions allowed) while KEY is held elsewhere\n"
    "  --wait       wait as long as it takes\n"
    "  -E CODE      exit with CODE (0-255) instead of 1 when KEY is not had\n"
    "  --status     list the lock files in DIR: KEY<TAB>STATE<TAB>PIDS\n"
    "               STATE is held, free or unknown; PIDS is comma-separated or -\n"
    "  --check DIR  tell whether DIR is fit for locks across machines: exit 0 fit,\n"
    "               1 not fit (the last line says why)\n"
    "\n"
    "Exit status: COMMAND's own; 128+N if it died of signal N; 1 (or CODE) if\n"
    "KEY is held elsewhere or the wait timed out; 2 for a usage error, an\n"
    "invalid key or an inaccessible folder; 126 if COMMAND cannot be executed;\n"
    "127 if it is not found.\n";

namespace {

std::chrono::milliseconds ParseSeconds(const std::string& Text, bool& Forever) {
    errno = 0;
    char* End = nullptr;
    const double Seconds = std::strtod(Text.c_str(), &End);
    if (Text.empty() || *End != '\0' || errno == ERANGE || !std::isfinite(Seconds) || Seconds < 0) {
        throw EUsageError("invalid number of seconds: '" + Text + "'");
    }
    // Beyond some thirty thousand years the difference is moot, and the
    // conversion below would overflow.
    if (Seconds > 1e12) {
        Forever = true;
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(Seconds * 1000)));
}

int ParseExitCode(const std::string& Text) {
    errno = 0;
    char* End = nullptr;
    const long Code = std::strtol(Text.c_str(), &End, 10);
    if (Text.empty() || *End != '\0' || errno == ERANGE || Code < 0 || Code > 255) {
        throw EUsageError("invalid exit code: '" + Text + "' (0-255)");
    }
    return static_cast<int>(Code);
}

}  // namespace

TOptions ParseOptions(int argc, const char* const* argv) {
    TOptions Options;
    std::optional<std::string> Check;
    bool Status = false, Help = false, Version = false, WaitGiven = false, CodeGiven = false;
    int At = 1;
    auto ValueOf = [&](std::string_view Option) -> std::string {
        if (At + 1 >= argc) {
            throw EUsageError("option " + std::string(Option) + " needs a value");
        }
        return argv[++At];
    };
    for (; At < argc; ++At) {
        const std::string_view Arg = argv[At];
        if (Arg == "-d") {
            Options.Directory = ValueOf(Arg);
        } else if (Arg == "-w") {
            if (WaitGiven) throw EUsageError("give -w or --wait once");
            WaitGiven = true;
            Options.Wait = ParseSeconds(ValueOf(Arg), Options.WaitForever);
        } else if (Arg == "--wait") {
            if (WaitGiven) throw EUsageError("give -w or --wait once");
            WaitGiven = true;
            Options.WaitForever = true;
        } else if (Arg == "-E") {
            CodeGiven = true;
            Options.RefusedCode = ParseExitCode(ValueOf(Arg));
        } else if (Arg == "--check") {
            Check = ValueOf(Arg);
        } else if (Arg == "--status") {
            Status = true;
        } else if (Arg == "-h" || Arg == "--help") {
            Help = true;
        } else if (Arg == "-V" || Arg == "--version") {
            Version = true;
        } else if (Arg.size() > 1 && Arg[0] == '-') {
            throw EUsageError("unknown option '" + std::string(Arg) + "'");
        } else {
            break;  // the key
        }
    }
    if (Help || Version) {
        Options.Mode = Help ? TOptions::TMode::Help : TOptions::TMode::Version;
        return Options;
    }
    if (Check) {
        if (Status || Options.Directory || WaitGiven || CodeGiven || At < argc) {
            throw EUsageError("--check takes only its folder");
        }
        Options.Mode = TOptions::TMode::Check;
        Options.Directory = Check;
        return Options;
    }
    if (Status) {
        if (WaitGiven || CodeGiven || At < argc) {
            throw EUsageError("--status takes only -d DIR");
        }
        Options.Mode = TOptions::TMode::Status;
        return Options;
    }
    if (At >= argc) {
        throw EUsageError("no key given");
    }
    Options.Key = argv[At++];
    if (At >= argc || std::string_view(argv[At]) != "--") {
        throw EUsageError("expected -- and a command after the key");
    }
    for (++At; At < argc; ++At) {
        Options.Command.emplace_back(argv[At]);
    }
    if (Options.Command.empty()) {
        throw EUsageError("no command given after --");
    }
    return Options;
}
