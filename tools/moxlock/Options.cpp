#include "Options.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <getopt.h>

const char* const kUsage =
    "Usage:\n"
    "  moxlock [-d DIR] [-s] [-q] [-w SECONDS | --wait] [-E CODE] KEY -- COMMAND [ARG...]\n"
    "  moxlock [-d DIR] --status\n"
    "  moxlock --check DIR\n"
    "  moxlock --help | --version\n"
    "\n"
    "Runs COMMAND while holding the named lock KEY in the shared folder DIR\n"
    "(default: the temporary folder). DIR is a plain prefix: end it with '/'.\n"
    "\n"
    "  -d, --directory DIR     the shared folder\n"
    "  -w, --timeout SECONDS   wait up to SECONDS (fractions allowed) while KEY is\n"
    "                          held elsewhere\n"
    "      --wait[=SECONDS]    alone: wait as long as it takes; else as -w\n"
    "  -E, --conflict-exit-code CODE\n"
    "                          exit with CODE (1-255) instead of 1 when KEY is held\n"
    "                          elsewhere or the wait ran out\n"
    "  -s, --shared            hold KEY shared: with other shared holders, never\n"
    "                          beside an exclusive one (as flock -s)\n"
    "  -q, --quiet             no message when KEY is held elsewhere\n"
    "      --lost-grace SECONDS\n"
    "                          when the hold is lost while COMMAND runs (an etcd\n"
    "                          lease that ran out): SIGTERM to COMMAND, SIGKILL\n"
    "                          SECONDS later (default 5)\n"
    "      --status            list the lock files in DIR: KEY<TAB>STATE<TAB>PIDS\n"
    "                          STATE is held, shared, free, unknown or unusable\n"
    "      --check DIR         tell whether DIR is fit for locks across machines:\n"
    "                          exit 0 fit, 1 not fit (the last line says why)\n"
    "  -h, --help              show this help\n"
    "  -V, --version           show the version\n"
    "\n"
    "DIR may be an etcd location instead: etcd://HOST:PORT[,HOST:PORT...]/PREFIX/\n"
    "(etcds:// with TLS; credentials in MOXLOCK_ETCD_USER and MOXLOCK_ETCD_PASSWORD).\n"
    "\n"
    "COMMAND gets MOXLOCK_TOKEN, the hold's fencing token (0 on a local folder).\n"
    "\n"
    "Exit status: COMMAND's own; 128+N if it died of signal N; 1 (or CODE) if\n"
    "KEY is held elsewhere or the wait ran out; 2 for a usage error, an invalid\n"
    "key, an inaccessible folder, a lock file that cannot be had or a failed\n"
    "write; 3 if the hold was lost while COMMAND ran (COMMAND was stopped); 126\n"
    "if COMMAND cannot be executed; 127 if it is not found.\n";

namespace {

// The values getopt_long returns for options that have no short form.
enum : int { kStatus = 256, kCheck, kWait, kLostGrace };

const option kLongOptions[] = {
    {"directory", required_argument, nullptr, 'd'},
    {"timeout", required_argument, nullptr, 'w'},
    {"wait", optional_argument, nullptr, kWait},
    {"conflict-exit-code", required_argument, nullptr, 'E'},
    {"quiet", no_argument, nullptr, 'q'},
    {"shared", no_argument, nullptr, 's'},
    {"lost-grace", required_argument, nullptr, kLostGrace},
    {"status", no_argument, nullptr, kStatus},
    {"check", required_argument, nullptr, kCheck},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
// '+': stop at the first word that is no option (the key), so that nothing
// after it - the command's own options above all - is read as ours.
// ':': report a missing value apart from an unknown option.
constexpr char kShortOptions[] = "+:d:w:E:qshV";

bool AllDigits(std::string_view Text) {
    return !Text.empty() && Text.find_first_not_of("0123456789") == std::string_view::npos;
}

// How the user spelled the option that getopt_long just complained about.
std::string Spelling(const char* const* argv, int Index, int ShortOption) {
    const std::string_view Word = argv[Index];
    if (Word.starts_with("--")) {
        return std::string(Word.substr(0, Word.find('=')));
    }
    return ShortOption > 0 && ShortOption < 256 ? std::string{'-', static_cast<char>(ShortOption)}
                                                : std::string(Word);
}

bool IsAmbiguous(std::string_view Spelled) {
    if (!Spelled.starts_with("--")) {
        return false;
    }
    const std::string_view Name = Spelled.substr(2);
    int Matches = 0;
    for (const option* Long = kLongOptions; Long->name != nullptr; ++Long) {
        Matches += std::string_view(Long->name).starts_with(Name);
    }
    return Matches > 1;
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& Text, bool& Forever) {
    const std::size_t Dot = Text.find('.');
    const std::string_view Whole = std::string_view(Text).substr(0, Dot);
    const std::string_view Fraction =
        Dot == std::string::npos ? std::string_view() : std::string_view(Text).substr(Dot + 1);
    const bool Digits = (Whole.empty() || AllDigits(Whole)) && (Fraction.empty() || AllDigits(Fraction));
    if (!Digits || (Whole.empty() && Fraction.empty())) {
        return std::nullopt;
    }
    const double Seconds = std::strtod(Text.c_str(), nullptr);
    // Beyond some thirty thousand years the difference is moot, and the
    // conversion below would overflow.
    Forever = Seconds > 1e12;
    return std::chrono::milliseconds(Forever ? 0 : static_cast<long long>(std::ceil(Seconds * 1000)));
}

std::optional<int> ParseExitCode(const std::string& Text) {
    if (!AllDigits(Text) || Text.size() > 3) {
        return std::nullopt;
    }
    const int Code = std::atoi(Text.c_str());
    return Code >= 1 && Code <= 255 ? std::optional<int>(Code) : std::nullopt;
}

TOptions ParseOptions(int argc, const char* const* argv) {
    TOptions Options;
    std::optional<std::string> Check;
    bool Status = false, WaitGiven = false, CodeGiven = false;
    // Seconds, or nothing for --wait alone: without limit.
    const auto SetWait = [&](const char* Text) {
        if (WaitGiven) throw EUsageError("give -w or --wait once");
        WaitGiven = true;
        if (Text == nullptr) {
            Options.WaitForever = true;
            return;
        }
        const std::optional<std::chrono::milliseconds> Wait = ParseSeconds(Text, Options.WaitForever);
        if (!Wait) throw EUsageError("invalid number of seconds: '" + std::string(Text) + "'");
        Options.Wait = *Wait;
    };

    // getopt_long keeps its place in globals; start afresh (optind 0 also
    // resets glibc's state for the rest of a cluster).
    optind = 0;
    opterr = 0;
    // With '+' and a const argv, getopt_long permutes nothing.
    char* const* Argv = const_cast<char* const*>(argv);
    for (;;) {
        const int Option = ::getopt_long(argc, Argv, kShortOptions, kLongOptions, nullptr);
        if (Option == -1) break;
        switch (Option) {
        case 'd':
            Options.Directory = optarg;
            break;
        case 'w':
            SetWait(optarg);
            break;
        case kWait: {
            // "--wait 5" as well as "--wait=5": a number right after --wait
            // is its value - unless it is the key, which "--" follows
            // ("moxlock --wait 5 -- cmd" waits without limit for key 5).
            const char* Value = optarg;
            bool Ignored = false;
            if (Value == nullptr && optind < argc && ParseSeconds(argv[optind], Ignored) &&
                !(optind + 1 < argc && std::strcmp(argv[optind + 1], "--") == 0)) {
                Value = argv[optind++];
            }
            SetWait(Value);
            break;
        }
        case 'E': {
            const std::optional<int> Code = ParseExitCode(optarg);
            if (!Code) throw EUsageError("invalid exit code: '" + std::string(optarg) + "' (1-255)");
            Options.RefusedCode = *Code;
            CodeGiven = true;
            break;
        }
        case 's':
            Options.Shared = true;
            break;
        case 'q':
            Options.Quiet = true;
            break;
        case kLostGrace: {
            bool Forever = false;
            const std::optional<std::chrono::milliseconds> Grace = ParseSeconds(optarg, Forever);
            if (!Grace || Forever) throw EUsageError("invalid number of seconds: '" + std::string(optarg) + "'");
            Options.LostGrace = *Grace;
            break;
        }
        case kStatus:
            Status = true;
            break;
        case kCheck:
            Check = optarg;
            break;
        case 'h':
            Options.Mode = TOptions::TMode::Help;
            return Options;
        case 'V':
            Options.Mode = TOptions::TMode::Version;
            return Options;
        case ':':
            throw EUsageError("option " + Spelling(argv, optind - 1, optopt) + " needs a value");
        default: {
            // '?': an unknown option, an ambiguous abbreviation, or a value
            // given to an option that takes none. A short option's place in
            // a cluster is not optind - 1, so optopt names it.
            const std::string Spelled = Spelling(argv, optind - 1, optopt);
            if (IsAmbiguous(Spelled)) throw EUsageError("ambiguous option '" + Spelled + "'");
            if (optopt != 0 && Spelled.starts_with("--")) {
                throw EUsageError("option '" + Spelled + "' takes no value");
            }
            throw EUsageError("unknown option '" + Spelled + "'");
        }
        }
    }
    int At = optind;
    if (Check) {
        if (Status || Options.Directory || WaitGiven || CodeGiven || Options.Quiet || Options.Shared || At < argc) {
            throw EUsageError("--check takes only its folder");
        }
        Options.Mode = TOptions::TMode::Check;
        Options.Directory = Check;
        return Options;
    }
    if (Status) {
        if (WaitGiven || CodeGiven || Options.Quiet || Options.Shared || At < argc) {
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
