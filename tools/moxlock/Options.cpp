#include "Options.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <getopt.h>

#include "MoxTypes.h"

const char* const kUsage =
    "Usage:\n"
    "  moxlock [-d DIR] [OPTION...] KEY -- COMMAND [ARG...]\n"
    "  moxlock -d DIR [OPTION...] KEY -c COMMAND-LINE\n"
    "  moxlock [OPTION...] FILE COMMAND [ARG...]\n"
    "  moxlock [OPTION...] FILE -c COMMAND-LINE\n"
    "  moxlock [OPTION...] FD\n"
    "  moxlock [-d DIR] --status [--json]\n"
    "  moxlock --check DIR\n"
    "  moxlock --help | --version\n"
    "\n"
    "Runs COMMAND while holding the named lock KEY in the shared folder DIR\n"
    "(default: the temporary folder). DIR is a plain prefix: end it with '/'\n"
    "(\"-d /srv/locks\" means lock files /srv/locks<KEY>.lck beside the folder).\n"
    "\n"
    "FILE and FD are flock(1)'s forms, with its defaults (wait until the lock is\n"
    "had), its silence and its exit codes. A FILE that is a key's lock file,\n"
    "DIR/KEY.lck, is that key (as -d DIR/ KEY); any other file, and a directory,\n"
    "is locked as flock(1) locks it and never deleted. FD: lock the file that\n"
    "the shell opened on descriptor FD, for as long as it stays open\n"
    "(exec 9>>/tmp/KEY.lck; moxlock -n 9); a key's lock file on local folders only.\n"
    "\n"
    "  -d, --directory DIR     the shared folder\n"
    "  -c, --command COMMAND-LINE\n"
    "                          run COMMAND-LINE with /bin/sh -c\n"
    "  -n, --nb, --nonblock    do not wait while KEY is held elsewhere (the default\n"
    "                          of the KEY form; FILE and FD wait without it)\n"
    "  -w, --timeout SECONDS   wait up to SECONDS (fractions allowed) while KEY is\n"
    "                          held elsewhere\n"
    "      --wait[=SECONDS]    alone: wait as long as it takes; else as -w\n"
    "  -E, --conflict-exit-code CODE\n"
    "                          exit with CODE (1-255; 0-255 for FILE and FD)\n"
    "                          instead of 1 when KEY is held elsewhere or the wait\n"
    "                          ran out\n"
    "  -s, --shared            hold KEY shared: with other shared holders, never\n"
    "                          beside an exclusive one (as flock -s)\n"
    "  -x, -e, --exclusive     hold KEY exclusively (the default)\n"
    "  -F, --no-fork           run COMMAND in moxlock's place (a local folder only;\n"
    "                          no signal passing, no lost-hold watch, the lock\n"
    "                          file stays)\n"
    "  -o, --close             COMMAND does not get the lock's descriptor (moxlock\n"
    "                          still holds the lock until COMMAND ends)\n"
    "  -u, --unlock            give the lock of FILE or FD back\n"
    "  -q, --quiet             no message when KEY is held elsewhere\n"
    "      --verbose           say how long getting KEY took, and what runs; when it\n"
    "                          waits, for whom\n"
    "      --lost-grace SECONDS\n"
    "                          when the hold is lost while COMMAND runs (an etcd\n"
    "                          lease that ran out): SIGTERM to COMMAND and all it\n"
    "                          started, SIGKILL SECONDS later (default 5)\n"
    "      --lost-exit-code CODE\n"
    "                          exit with CODE (1-255) instead of 3 when the hold\n"
    "                          was lost while COMMAND ran\n"
    "      --status            list the lock files in DIR, after a header line:\n"
    "                          KEY<TAB>STATE<TAB>HOLDERS; STATE is held, shared,\n"
    "                          free, unknown or unusable\n"
    "      --json              with --status: one JSON object instead\n"
    "      --check DIR         tell whether DIR is fit for locks across machines:\n"
    "                          exit 0 fit, 1 not fit (the last line says why)\n"
    "  -h, --help              show this help\n"
    "  -V, --version           show the version\n"
    "\n"
    "DIR may be an etcd location instead: etcd://HOST:PORT[,HOST:PORT...]/PREFIX/\n"
    "(etcds:// with TLS; credentials in MOXLOCK_ETCD_USER and MOXLOCK_ETCD_PASSWORD\n"
    "or MOXLOCK_ETCD_PASSWORD_FILE, which COMMAND does not get).\n"
    "\n"
    "COMMAND gets MOXLOCK_TOKEN, the hold's fencing token (0 on a local folder).\n"
    "\n"
    "Exit status: COMMAND's own; 128+N if it died of signal N; 1 (or CODE) if\n"
    "KEY is held elsewhere or the wait ran out; 2 for a usage error, an invalid\n"
    "key, an inaccessible folder, a lock file that cannot be had or a failed\n"
    "write (1 for --help and --version, as util-linux); 3 (or --lost-exit-code)\n"
    "if the hold was lost while COMMAND ran (COMMAND was stopped); 126 if\n"
    "COMMAND cannot be executed; 127 if it is not found. FILE and FD: flock(1)'s\n"
    "codes instead of 2, 126 and 127: 64 a usage error, 65 a bad descriptor, 66\n"
    "(73 read-only or full, 71 out of descriptors) a lock file that cannot be\n"
    "opened or had, 69 a COMMAND that cannot be run. A usage error exits 64\n"
    "unless -d, -c before KEY, -- after KEY, --status or --check say that the\n"
    "command line is moxlock's own.\n";

namespace {

// The values getopt_long returns for options that have no short form.
enum : int { kStatus = 256, kCheck, kWait, kLostGrace, kLostCode, kVerbose, kJson };

const option kLongOptions[] = {
    {"directory", required_argument, nullptr, 'd'},
    {"timeout", required_argument, nullptr, 'w'},
    {"wait", optional_argument, nullptr, kWait},
    {"conflict-exit-code", required_argument, nullptr, 'E'},
    {"nonblock", no_argument, nullptr, 'n'},
    {"nb", no_argument, nullptr, 'n'},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, kVerbose},
    {"shared", no_argument, nullptr, 's'},
    {"exclusive", no_argument, nullptr, 'x'},
    {"no-fork", no_argument, nullptr, 'F'},
    {"close", no_argument, nullptr, 'o'},
    {"unlock", no_argument, nullptr, 'u'},
    {"command", required_argument, nullptr, 'c'},
    {"lost-grace", required_argument, nullptr, kLostGrace},
    {"lost-exit-code", required_argument, nullptr, kLostCode},
    {"status", no_argument, nullptr, kStatus},
    {"json", no_argument, nullptr, kJson},
    {"check", required_argument, nullptr, kCheck},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
// '+': stop at the first word that is no option (the key), so that nothing
// after it - the command's own options above all - is read as ours.
// ':': report a missing value apart from an unknown option.
constexpr char kShortOptions[] = "+:d:w:E:c:nqsxeFouhV";

// False for empty text, so a caller that gets true has at least one digit to convert. Signs,
// blanks and dots fail too.
bool AllDigits(std::string_view Text) {
    return !Text.empty() && Text.find_first_not_of("0123456789") == std::string_view::npos;
}

// How the user spelled the option that getopt_long just complained about.
std::string Spelling(const char* const* argv, int Index, int ShortOption) {
    // A long option loses its value: "--timeout=abc" becomes "--timeout". In a cluster such as
    // "-nZ" only the letter at fault is named, "-Z".
    const std::string_view Word = argv[Index];
    if (Word.starts_with("--")) {
        return std::string(Word.substr(0, Word.find('=')));
    }
    // optopt may also be 0 or one of the values from 256 up, which are no characters; then the
    // whole word is shown. The braces build a string of two characters, where parentheses would
    // ask for a repeat count and a character.
    return ShortOption > 0 && ShortOption < 256 ? std::string{'-', static_cast<char>(ShortOption)}
                                                : std::string(Word);
}

// Counts the long names that begin with what was typed: "--ver" fits verbose and version, so it is
// ambiguous, while "--verb" fits one and "--foo" none.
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

TOptions FlockForm(TOptions& Options, int argc, const char* const* argv, int At, int RefusedCode, bool WaitGiven) {
    Options.FlockForm = true;
    Options.RefusedCode = RefusedCode;
    const std::string Word = argv[At++];
    if (Options.NoFork && Options.Close) {
        throw EUsageError("the --no-fork and --close options are incompatible", kExUsage);
    }
    if (At >= argc) {
        if (!AllDigits(Word) || Word.size() >= 10) {
            throw EUsageError("bad file descriptor: '" + Word + "'", kExUsage);
        }
        if (Options.NoFork || Options.Verbose) throw EUsageError("a descriptor takes no -F or --verbose", kExUsage);
        Options.Descriptor = std::atoi(Word.c_str());
    } else if (std::string_view(argv[At]) == "-c" || std::string_view(argv[At]) == "--command") {
        if (At + 2 != argc) throw EUsageError("-c requires exactly one command argument", kExUsage);
        // As flock(1): the user's shell.
        const char* Shell = std::getenv("SHELL");
        Options.Command = {Shell != nullptr && *Shell != '\0' ? Shell : "/bin/sh", "-c", argv[At + 1]};
    } else {
        Options.Command.assign(argv + At, argv + argc);
    }
    // Without a limit unless told: flock(1) waits.
    if (!WaitGiven) {
        Options.WaitForever = true;
    }
    if (Options.Descriptor >= 0) return Options;
    const std::size_t Slash = Word.rfind('/');
    const std::optional<std::string> Key =
        MoxKeyOfLockFileName(Slash == std::string::npos ? Word : Word.substr(Slash + 1));
    if (Key && !Options.Unlock) {
        // A key's lock file: that key, in its folder.
        Options.Directory = Slash == std::string::npos ? std::string("./") : Word.substr(0, Slash + 1);
        Options.Key = *Key;
    } else {
        Options.File = Word;
    }
    return Options;
}

}  // namespace

// Accepts "5", "2.5", ".5" and "5."; refuses "." because both sides are empty, and "1.2.3" because
// the part after the first dot holds another dot. Forever is written only when the text is a
// number, so after a refusal the caller's variable keeps its old value.
std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& Text, bool& Forever) {
    const std::size_t Dot = Text.find('.');
    // Without a dot, Dot is npos and the whole text counts as the whole part.
    const std::string_view Whole = std::string_view(Text).substr(0, Dot);
    const std::string_view Fraction =
        Dot == std::string::npos ? std::string_view() : std::string_view(Text).substr(Dot + 1);
    const bool Digits = (Whole.empty() || AllDigits(Whole)) && (Fraction.empty() || AllDigits(Fraction));
    if (!Digits || (Whole.empty() && Fraction.empty())) {
        return std::nullopt;
    }
    // The digit check must come first: strtod alone would also take "-1", " 5", "1e3", "0x10" and
    // "inf".
    const double Seconds = std::strtod(Text.c_str(), nullptr);
    // Beyond some thirty thousand years the difference is moot, and the
    // conversion below would overflow.
    Forever = Seconds > 1e12;
    // Rounding up keeps a tiny wait from turning into none: "0.0001" is 0.1 ms and becomes 1 ms.
    // When Forever is set the result is 0, so callers must look at the flag before they use the
    // number.
    return std::chrono::milliseconds(Forever ? 0 : static_cast<long long>(std::ceil(Seconds * 1000)));
}

std::optional<int> ParseExitCode(const std::string& Text) {
    // The length limit keeps atoi within range whatever was typed. "1000" fails here, "256" and
    // "0" fail the range check below, and "007" gives 7.
    if (!AllDigits(Text) || Text.size() > 3) {
        return std::nullopt;
    }
    const int Code = std::atoi(Text.c_str());
    return Code >= 1 && Code <= 255 ? std::optional<int>(Code) : std::nullopt;
}

TOptions ParseOptions(int argc, const char* const* argv) {
    TOptions Options;
    std::optional<std::string> Check, CommandLine;
    bool Status = false, WaitGiven = false, CodeGiven = false, ExclusiveGiven = false, RunOnly = false;
    // What the key form refuses and flock(1) settles by the last one given.
    std::optional<std::string> Twice, BadValue;
    int RefusedCode = 1;
    bool SharedGiven = false;
    // The first usage error met while the options are read. Which exit code
    // it gets depends on the form, known only once they all have been: the
    // rest are read on, as getopt_long goes on after an unknown option.
    std::optional<std::string> Misused;
    // Whether the options name one of moxlock's own forms - -d, -c before the
    // word, --status, --check - even when they are misspelled or lack a value.
    bool OwnForm = false;
    const auto Misuse = [&](std::string What) {
        if (!Misused) Misused = std::move(What);
    };
    // Seconds, or nothing for --wait alone: without limit.
    const auto SetWait = [&](const char* Text) {
        if (WaitGiven && !Twice) Twice = "give -n, -w or --wait once";
        WaitGiven = true;
        Options.WaitForever = false;
        if (Text == nullptr) {
            Options.WaitForever = true;
            return;
        }
        const std::optional<std::chrono::milliseconds> Wait = ParseSeconds(Text, Options.WaitForever);
        if (!Wait) {
            if (!BadValue) BadValue = "invalid number of seconds: '" + std::string(Text) + "'";
            return;
        }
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
        const int Named = Option == ':' || Option == '?' ? optopt : Option;
        OwnForm = OwnForm || Named == 'd' || Named == 'c' || Named == kStatus || Named == kCheck;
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
        case 'n':
            // One try, which is what moxlock does without a wait anyway.
            SetWait("0");
            break;
        case 'E': {
            // 0 too, as flock(1) takes it; the key form refuses it below.
            const std::optional<int> Code =
                std::string_view(optarg) == "0" ? std::optional<int>(0) : ParseExitCode(optarg);
            if (!Code) {
                if (!BadValue) BadValue = "invalid exit code: '" + std::string(optarg) + "' (1-255)";
                break;
            }
            RefusedCode = *Code;
            CodeGiven = true;
            break;
        }
        case kLostCode: {
            const std::optional<int> Code = ParseExitCode(optarg);
            if (!Code) {
                Misuse("invalid exit code: '" + std::string(optarg) + "' (1-255)");
                break;
            }
            Options.LostCode = *Code;
            CodeGiven = true;
            break;
        }
        case 'o':
            Options.Close = true;
            RunOnly = true;
            break;
        case 'u':
            Options.Unlock = true;
            RunOnly = true;
            break;
        case 's':
        case 'x':
        case 'e':
            // flock(1) lets the last of -s and -x win; a script that gives
            // both is more likely wrong than meant.
            if (Option == 's') {
                Options.Shared = true;
            } else {
                ExclusiveGiven = true;
                Options.Shared = false;
            }
            if (Option == 's' ? ExclusiveGiven : Options.Shared || SharedGiven) {
                if (!Twice) Twice = "give -s or -x, not both";
            }
            SharedGiven = SharedGiven || Option == 's';
            break;
        case 'q':
            Options.Quiet = true;
            break;
        case kVerbose:
            Options.Verbose = true;
            RunOnly = true;
            break;
        case 'F':
            Options.NoFork = true;
            RunOnly = true;
            break;
        case 'c':
            if (CommandLine) Misuse("give -c once");
            CommandLine = optarg;
            break;
        case kJson:
            Options.Json = true;
            break;
        case kLostGrace: {
            bool Forever = false;
            const std::optional<std::chrono::milliseconds> Grace = ParseSeconds(optarg, Forever);
            if (!Grace || Forever) {
                Misuse("invalid number of seconds: '" + std::string(optarg) + "'");
                break;
            }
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
        case 'V':
            // As flock(1): an error before --help is still an error.
            if (Misused) break;
            Options.Mode = Option == 'h' ? TOptions::TMode::Help : TOptions::TMode::Version;
            return Options;
        case ':':
            Misuse("option " + Spelling(argv, optind - 1, optopt) + " needs a value");
            break;
        default: {
            // '?': an unknown option, an ambiguous abbreviation, or a value
            // given to an option that takes none. A short option's place in
            // a cluster is not optind - 1, so optopt names it.
            const std::string Spelled = Spelling(argv, optind - 1, optopt);
            if (IsAmbiguous(Spelled)) {
                Misuse("ambiguous option '" + Spelled + "'");
            } else if (optopt != 0 && Spelled.starts_with("--")) {
                Misuse("option '" + Spelled + "' takes no value");
            } else {
                Misuse("unknown option '" + Spelled + "'");
            }
            break;
        }
        }
    }
    int At = optind;
    // "--" after the word is the key form too (flock(1) would run "--").
    OwnForm = OwnForm || (At + 1 < argc && std::string_view(argv[At + 1]) == "--");
    // flock(1)'s exit code for its forms, moxlock's own for the rest.
    const int UsageCode = OwnForm ? 2 : kExUsage;
    if (Misused) throw EUsageError(*Misused, UsageCode);
    const bool RunOptions = WaitGiven || CodeGiven || Options.Quiet || Options.Shared || ExclusiveGiven || RunOnly ||
                            CommandLine.has_value();
    if (BadValue && (Check || Status)) throw EUsageError(*BadValue);
    if (Options.Json && !Status) {
        throw EUsageError("--json goes with --status", UsageCode);
    }
    if (Check) {
        if (Status || Options.Directory || RunOptions || At < argc) {
            throw EUsageError("--check takes only its folder");
        }
        Options.Mode = TOptions::TMode::Check;
        Options.Directory = Check;
        return Options;
    }
    if (Status) {
        if (RunOptions || At < argc) {
            throw EUsageError("--status takes only -d DIR and --json");
        }
        Options.Mode = TOptions::TMode::Status;
        return Options;
    }
    if (At >= argc) {
        throw EUsageError("no key given", UsageCode);
    }
    // flock(1)'s forms: no -d and no "--" after the word (which flock would
    // run as the command). A -c before the word is moxlock's alone.
    const bool KeyForm = Options.Directory || CommandLine ||
                         (At + 1 < argc && std::string_view(argv[At + 1]) == "--");
    if (!KeyForm) {
        if (BadValue) throw EUsageError(*BadValue, kExUsage);
        return FlockForm(Options, argc, argv, At, RefusedCode, WaitGiven);
    }
    if (BadValue) throw EUsageError(*BadValue);
    if (Twice) throw EUsageError(*Twice);
    if (RefusedCode == 0) throw EUsageError("invalid exit code: '0' (1-255)");
    Options.RefusedCode = RefusedCode;
    if (Options.Unlock) throw EUsageError("-u goes with a descriptor or a file, not a key");
    Options.Key = argv[At++];
    // flock(1)'s "-c COMMAND-LINE" after the file, as well as before it.
    if (!CommandLine && At + 1 < argc &&
        (std::string_view(argv[At]) == "-c" || std::string_view(argv[At]) == "--command")) {
        CommandLine = argv[At + 1];
        At += 2;
    } else if (!CommandLine && At < argc && std::string_view(argv[At]).starts_with("--command=")) {
        CommandLine = std::string(argv[At] + std::strlen("--command="));
        ++At;
    }
    if (CommandLine) {
        if (At < argc) throw EUsageError("-c takes the whole command line as one word");
        Options.Command = {"/bin/sh", "-c", *CommandLine};
        return Options;
    }
    if (At >= argc) {
        // The descriptor form: a number alone, as flock(1) takes it.
        if (AllDigits(Options.Key) && Options.Key.size() < 10) {
            if (Options.Directory || Options.NoFork || Options.Verbose) {
                throw EUsageError("a descriptor takes no -d, -F or --verbose");
            }
            Options.Descriptor = std::atoi(Options.Key.c_str());
            return Options;
        }
        throw EUsageError("expected -- and a command after the key");
    }
    if (std::string_view(argv[At]) != "--") {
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
