// The moxlock tool, driven as a script would drive it: exit codes and
// messages, refusal and waiting, signals, a killed moxlock, --status, and
// other flock users on the same lock files.
#include <atomic>
#include <cstring>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoxLocker.h"
#include "MoxlockRun.h"
#include "Terminal.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Moxlock : public ::testing::Test {
protected:
    const std::string& Dir() const { return FFolder.Dir(); }
    std::string Path(const std::string& Key) const { return FFolder.File(Key + ".lck"); }
    TempFolder FFolder;
};

TEST_F(Moxlock, ExitCodesAndMessagesOfEveryPath) {
    const std::string Missing = Dir() + "missing/";
    const TempFolder Other;
    std::ofstream(Other.File("plain")) << "";
    // The library's own text, then why and what to do.
    const auto NotAccessible = [](const std::string& Shown, const std::string& Why) {
        return "moxlock: TMoxLocker.SetSharedDirectory:SharedDirectory: " + Shown + " is not accessable.\nmoxlock: " +
               Why + "\n";
    };
    const auto NoSuchFolder = [&](const std::string& Shown) {
        return NotAccessible(Shown, Shown + ": No such file or directory: create the folder (mkdir -p " + Shown +
                                        ") or give -d an existing one");
    };
    const auto NotAFolder = [&](const std::string& Shown) {
        return NotAccessible(Shown, Shown + ": Not a directory: give -d the folder that holds the lock files, "
                                            "ending in '/'");
    };
    struct Case {
        std::vector<std::string> Args;
        int Code;
        std::string Out;  // "*" means: anything
        std::string Err;
    };
    const Case Cases[] = {
        {{"--help"}, 0, "*", ""},
        {{"--version"}, 0, "moxlock " MOXLOCK_VERSION "\n", ""},
        // Usage errors exit 2 in moxlock's own forms (-d, -c before the key,
        // -- after it, --status, --check) and 64 as flock(1)'s otherwise.
        {{}, 64, "", "moxlock: no key given\n" + kTryHelp},
        {{"-d", Dir(), "key"}, 2, "", "moxlock: expected -- and a command after the key\n" + kTryHelp},
        {{"-d", Dir(), "key", "true"}, 2, "", "moxlock: expected -- and a command after the key\n" + kTryHelp},
        // Options end at the key: what follows it is never read as moxlock's.
        {{"-d", Dir(), "key", "-w", "1", "--", "true"}, 2, "", "moxlock: expected -- and a command after the key\n" + kTryHelp},
        {{"-d", Dir(), "key", "--"}, 2, "", "moxlock: no command given after --\n" + kTryHelp},
        {{"-y", "key", "--", "true"}, 2, "", "moxlock: unknown option '-y'\n" + kTryHelp},
        {{"-qy", "key", "--", "true"}, 2, "", "moxlock: unknown option '-y'\n" + kTryHelp},
        {{"--bogus", "key", "--", "true"}, 2, "", "moxlock: unknown option '--bogus'\n" + kTryHelp},
        {{"-d", Dir(), "-y", "f", "true"}, 2, "", "moxlock: unknown option '-y'\n" + kTryHelp},
        {{"-y", "-d", Dir(), "f", "true"}, 2, "", "moxlock: unknown option '-y'\n" + kTryHelp},
        {{"-y", "--help"}, 64, "", "moxlock: unknown option '-y'\n" + kTryHelp},
        {{"--c", Dir()}, 64, "", "moxlock: ambiguous option '--c'\n" + kTryHelp},
        {{"--status=yes"}, 2, "", "moxlock: option '--status' takes no value\n" + kTryHelp},
        {{"-d"}, 2, "", "moxlock: option -d needs a value\n" + kTryHelp},
        {{"-qd"}, 2, "", "moxlock: option -d needs a value\n" + kTryHelp},
        {{"--directory"}, 2, "", "moxlock: option --directory needs a value\n" + kTryHelp},
        {{"--check"}, 2, "", "moxlock: option --check needs a value\n" + kTryHelp},
        {{"-w", "1", "--wait", "key", "--", "true"}, 2, "", "moxlock: give -n, -w or --wait once\n" + kTryHelp},
        {{"--wait", "--timeout=1", "key", "--", "true"}, 2, "", "moxlock: give -n, -w or --wait once\n" + kTryHelp},
        {{"-d", Dir(), "--status", "key"}, 2, "", "moxlock: --status takes only -d DIR and --json\n" + kTryHelp},
        {{"-q", "--status"}, 2, "", "moxlock: --status takes only -d DIR and --json\n" + kTryHelp},
        {{"--check", Dir(), "key"}, 2, "", "moxlock: --check takes only its folder\n" + kTryHelp},
        {{"-d", Dir(), "--check", Dir()}, 2, "", "moxlock: --check takes only its folder\n" + kTryHelp},
        {{"-d", Dir(), "Data Base", "--", "true"}, 2, "", "moxlock: The keyname is invalid: data base\n"},
        {{"-d", Missing, "key", "--", "true"}, 2, "", NoSuchFolder(Missing)},
        {{"-d", Other.File("plain/"), "key", "--", "true"}, 2, "", NotAFolder(Other.File("plain/"))},
        {{"-d", Other.File("plain"), "key", "--", "true"}, 2, "", NotAFolder(Other.File("plain"))},
        {{"-d", "", "key", "--", "true"}, 2, "",
         NotAccessible("", "-d '': No such file or directory: give -d the folder that holds the lock files, "
                           "such as /var/lock/myapp/")},
        {{"-d", Missing, "Bad Key", "--", "true"}, 2, "", "moxlock: The keyname is invalid: bad key\n"},
        {{"-d", Missing, "--status"}, 2, "", NoSuchFolder(Missing)},
        {{"--check", Missing}, 2, "", "moxlock: --check: " + Missing + ": no such folder\n"},
        {{"--check", Dir() + "missing"}, 2, "", "moxlock: --check: " + Dir() + "missing: no such folder\n"},
        // Whatever is echoed shows control bytes, invalid UTF-8 and text
        // reordering marks escaped; printable UTF-8 stays.
        {{"-d", Dir(), "k\x1b[2J\x9b" "e\xe2\x80\xaey", "--", "true"}, 2, "",
         "moxlock: The keyname is invalid: k\\x1b[2j\\x9be\\xe2\\x80\\xaey\n"},
        {{"-d", Dir() + "f\xc3\xa9" "e\x07\\/", "k", "--", "true"}, 2, "",
         NoSuchFolder(Dir() + "f\xc3\xa9" "e\\x07\\\\/")},
        {{"-w", "\x1b]0;title\x07", "k", "--", "true"}, 2, "",
         "moxlock: invalid number of seconds: '\\x1b]0;title\\x07'\n" + kTryHelp},
        {{"-d", Dir(), "key", "--", "no-such-command-anywhere"}, 127, "",
         "moxlock: no-such-command-anywhere: No such file or directory\n"},
        {{"-d", Dir(), "key", "--", Dir()}, 126, "", "moxlock: " + Dir() + ": Permission denied\n"},
        {{"-d", Dir(), "key", "--", "sh", "-c", "exit 7"}, 7, "", ""},
        {{"-d", Dir(), "key", "--", "sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
        {{"-d", Dir(), "-w", "0.5", "-E", "3", "Key", "--", "sh", "-c", "test -f " + Path("key") + " && echo held"},
         0, "held\n", ""},
        // A local folder's holds cannot be lost: their token is 0.
        {{"-d", Dir(), "key", "--", "sh", "-c", "echo \"$MOXLOCK_TOKEN\""}, 0, "0\n", ""},
        {{"-d", Dir(), "--status"}, 0, kStatusHeader, ""},
    };
    for (const Case& Expected : Cases) {
        std::string Shown;
        for (const std::string& Arg : Expected.Args) Shown += " " + Arg;
        const Outcome Got = RunMoxlock(Expected.Args);
        EXPECT_EQ(Got.Code, Expected.Code) << Shown;
        if (Expected.Out != "*") {
            EXPECT_EQ(Got.Out, Expected.Out) << Shown;
        }
        EXPECT_EQ(Got.Err, Expected.Err) << Shown;
        EXPECT_TRUE(FilesIn(Dir()).empty()) << Shown << ": the key was not given back";
    }
    EXPECT_EQ(RunMoxlock({"--help"}).Out.rfind("Usage:\n  moxlock [-d DIR]", 0), 0u);
}

// Numbers are read strictly: what strtod or strtol would also take - hex,
// exponents, blanks, signs - is refused, and so is an exit code of 0, which
// would make a refusal look like success.
TEST_F(Moxlock, RejectsNumbersThatAreNotPlainDecimals) {
    for (const char* Seconds : {"0x10", " 2", "2 ", "+2", "-1", "1e3", "inf", "nan", ".", "", "1.2.3", "１"}) {
        const Outcome Got = RunMoxlock({"-d", Dir(), "-w", Seconds, "k", "--", "true"});
        EXPECT_EQ(Got.Code, 2) << Seconds;
        EXPECT_EQ(Got.Err, "moxlock: invalid number of seconds: '" + std::string(Seconds) + "'\n" + kTryHelp);
    }
    for (const char* Code : {"0", " 7", "7 ", "+7", "-7", "0x7", "256", "1000", "7.0", ""}) {
        const Outcome Got = RunMoxlock({"-d", Dir(), "-E", Code, "k", "--", "true"});
        EXPECT_EQ(Got.Code, 2) << Code;
        EXPECT_EQ(Got.Err, "moxlock: invalid exit code: '" + std::string(Code) + "' (1-255)\n" + kTryHelp);
    }
    for (const char* Seconds : {"0", "2", "0.5", ".5", "5.", "007"}) {
        EXPECT_EQ(RunMoxlock({"-d", Dir(), "-w", Seconds, "k", "--", "true"}).Code, 0) << Seconds;
    }
    EXPECT_EQ(RunMoxlock({"-d", Dir(), "-E", "255", "k", "--", "true"}).Code, 0);
}

// Every spelling of every option, as getopt_long reads them, against a key
// that another process holds: the exit code, the message and whether it
// waited the 1.5 s it was given show what was understood.
TEST_F(Moxlock, AcceptsEveryOptionSpelling) {
    ChildProcess Holder({LockHelperPath(), "hold", Dir(), "k"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    const std::string Refused = "Failed to lock k (because it is in use).\n";
    const std::string D = Dir();
    struct Case {
        std::vector<std::string> Options;  // before "k -- true"
        int Code;
        bool Quiet;    // no message
        bool Waited;   // took the 1.5 s it was given (a wait nobody asked for would never end)
    };
    const Case Cases[] = {
        {{"-d", D}, 1, false, false},
        {{"-d" + D}, 1, false, false},
        {{"--directory", D}, 1, false, false},
        {{"--directory=" + D}, 1, false, false},
        {{"--dir", D}, 1, false, false},  // an unambiguous abbreviation
        {{"-d", D, "-w1.5"}, 1, false, true},
        {{"-d", D, "-w", "1.5"}, 1, false, true},
        {{"-d", D, "--wait=1.5"}, 1, false, true},
        {{"-d", D, "--wait", "1.5"}, 1, false, true},
        {{"-d", D, "--timeout", "1.5"}, 1, false, true},
        {{"-d", D, "--timeout=1.5"}, 1, false, true},
        {{"-d", D, "-E7"}, 7, false, false},
        {{"-d", D, "-E", "7"}, 7, false, false},
        {{"-d", D, "--conflict-exit-code=7"}, 7, false, false},
        {{"-d", D, "--conflict-exit-code", "7"}, 7, false, false},
        {{"-d", D, "-q"}, 1, true, false},
        {{"-d", D, "--quiet"}, 1, true, false},
        // Clusters.
        {{"-d", D, "-qE7"}, 7, true, false},
        {{"-d", D, "-qw1.5"}, 1, true, true},
        {{"-d", D, "-qw", "1.5", "-E", "9"}, 9, true, true},
        {{"-qd", D}, 1, true, false},
        {{"-qd" + D}, 1, true, false},
        // "--" may also end the options before the key.
        {{"-d", D, "-E", "5", "--"}, 5, false, false},
    };
    for (const Case& C : Cases) {
        std::vector<std::string> Args = C.Options;
        Args.insert(Args.end(), {"k", "--", "echo", "ran"});
        std::string Shown;
        for (const std::string& Arg : Args) Shown += " " + Arg;
        const Outcome Got = RunMoxlock(Args);
        EXPECT_EQ(Got.Code, C.Code) << Shown;
        EXPECT_EQ(Got.Out, "") << Shown;
        // The refusal, then who holds the key.
        EXPECT_EQ(Got.Err.substr(0, C.Quiet ? 0 : Refused.size()), C.Quiet ? "" : Refused) << Shown;
        EXPECT_EQ(Got.Err.empty(), C.Quiet) << Shown;
        if (C.Waited) {
            EXPECT_GE(Got.Took, 1500ms) << Shown;
        }
    }
    // A number after --wait is the key when "--" follows it; --wait alone
    // waits without limit (here for a key nobody holds).
    EXPECT_EQ(RunMoxlock({"-d", D, "--wait", "5", "--", "echo", "ran"}).Out, "ran\n");
    EXPECT_EQ(RunMoxlock({"-d", D, "--wait", "free", "--", "echo", "ran"}).Out, "ran\n");
    for (const char* Help : {"-h", "--help", "--he", "-qh"}) {
        const Outcome Got = RunMoxlock({Help});
        EXPECT_EQ(Got.Code, 0) << Help;
        EXPECT_EQ(Got.Out, RunMoxlock({"--help"}).Out) << Help;
        EXPECT_EQ(Got.Err, "") << Help;
    }
    for (const char* Version : {"-V", "--version", "--vers"}) {
        EXPECT_EQ(RunMoxlock({Version}).Out, "moxlock " MOXLOCK_VERSION "\n") << Version;
    }
}

// What util-linux's close_stdout does: output that did not arrive is an
// error - exit 1 for the help and the version, as util-linux's tools; 2
// where 1 means something else (a refusal, a folder not fit).
TEST_F(Moxlock, AFailedWriteToStandardOutputIsAnError) {
    std::ofstream(Path("k")) << "";
    int Full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(Full, 0);
    int Pipe[2];
    ASSERT_EQ(::pipe2(Pipe, O_CLOEXEC), 0);
    ::close(Pipe[0]);  // nobody will read
    const std::pair<std::vector<std::string>, int> Cases[] = {
        {{"--help"}, 1}, {{"--version"}, 1}, {{"-d", Dir(), "--status"}, 2},
        {{"-d", Dir(), "--status", "--json"}, 2}, {{"--check", Dir()}, 2}};
    for (const auto& [Args, Code] : Cases) {
        const Outcome ToFull = RunMoxlock(Args, {.Stdout = Full});
        EXPECT_EQ(ToFull.Code, Code) << Args[0];
        EXPECT_EQ(ToFull.Err, "moxlock: write error: No space left on device\n") << Args[0];
        const Outcome ToClosedPipe = RunMoxlock(Args, {.Stdout = Pipe[1]});
        EXPECT_EQ(ToClosedPipe.Code, Code) << Args[0];
        EXPECT_EQ(ToClosedPipe.Err, "moxlock: write error: Broken pipe\n") << Args[0];
    }
    // The command's own output is its business, and SIGPIPE its as usual.
    const Outcome Command = RunMoxlock({"-d", Dir(), "k", "--", "sh", "-c", "echo x; echo y; echo z >&2"},
                                       {.Stdout = Pipe[1]});
    EXPECT_EQ(Command.Code, 128 + SIGPIPE);
    EXPECT_EQ(Command.Err, "");
    ::close(Pipe[1]);
    ::close(Full);
}

// Only a key held elsewhere is a refusal (exit 1, or -E's code). A lock file
// that cannot be had at all is an error: exit 2 with the reason and the
// path, at once even with a wait, so that a job that skips its work while
// the key is busy does not skip it forever on a broken folder.
TEST_F(Moxlock, ALockFileThatCannotBeHadIsAnErrorThatNoWaitCures) {
    struct Case {
        std::string What;
        std::function<void()> Make;
        TMoxRefusalReason Reason;
        bool AsOtherUser;
    };
    std::vector<Case> Cases;
    std::ofstream(FFolder.File("notes.txt")) << "data";
    for (const Plant& Planted : PlantsAt(Path("k"), FFolder.File("notes.txt"), FFolder.File("nowhere"))) {
        Cases.push_back({Planted.What, Planted.Make, TMoxRefusalReason::PlantedObject, false});
    }
    Cases.push_back({"a folder this user may not write", [&] { ::chmod(Dir().c_str(), 0555); },
                     TMoxRefusalReason::NoPermission, true});
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        C.Make();
        const Outcome Got =
            RunMoxlock({"-d", Dir(), "-w", "20", "-E", "7", "K", "--", "echo", "ran"}, {.AsOtherUser = C.AsOtherUser});
        EXPECT_EQ(Got.Code, 2);
        EXPECT_EQ(Got.Out, "");
        const std::string Expected = "moxlock: cannot lock K: " + Path("k") + ": " + MoxRefusalText(C.Reason);
        EXPECT_EQ(Got.Err.rfind(Expected, 0), 0u) << Got.Err;
        EXPECT_EQ(Got.Err.find('\n'), Got.Err.size() - 1) << Got.Err;
        EXPECT_LT(Got.Took, 5s) << "waited for a key that cannot be had";
        ::chmod(Dir().c_str(), 0777);
        std::filesystem::remove_all(Path("k"));
    }
    EXPECT_EQ(ContentOf(FFolder.File("notes.txt")), "data");
}

TEST_F(Moxlock, CheckCallsALocalFolderUnfitAcrossMachinesAndLeavesNothingBehind) {
    const Outcome Got = RunMoxlock({"--check", Dir()});
    EXPECT_EQ(Got.Code, 1) << Got.Out;
    ASSERT_FALSE(Got.Out.empty());
    const std::string Verdict = Got.Out.substr(Got.Out.rfind('\n', Got.Out.size() - 2) + 1);
    EXPECT_EQ(Verdict.rfind("not fit across machines: ", 0), 0u) << Verdict;
    EXPECT_NE(Verdict.find(" is local; fit for locks among programs on this machine only"), std::string::npos)
        << Verdict;
    EXPECT_NE(Got.Out.find("two lockers:   exclude each other in one process"), std::string::npos) << Got.Out;
    EXPECT_NE(Got.Out.find("lock files:    deleted on release"), std::string::npos) << Got.Out;
    EXPECT_TRUE(FilesIn(Dir()).empty()) << "the check's scratch lock file was left behind";
}

TEST_F(Moxlock, RefusedWhileAnotherProcessHoldsAndRunsAfterRelease) {
    ChildProcess Holder({LOCK_HELPER, "hold", Dir(), "database"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    const std::string Refused = "Failed to lock Database (because it is in use).\nmoxlock: database is held by pid " +
                                std::to_string(Holder.Pid()) + " (lock_helper)";
    const auto FirstLines = [&](const std::string& Err) { return Err.substr(0, Refused.size()); };
    const Outcome Plain = RunMoxlock({"-d", Dir(), "Database", "--", "echo", "ran"});
    EXPECT_EQ(Plain.Code, 1);
    EXPECT_EQ(Plain.Out, "");
    EXPECT_EQ(FirstLines(Plain.Err), Refused);
    const Outcome WithCode = RunMoxlock({"-d", Dir(), "-E", "42", "Database", "--", "echo", "ran"});
    EXPECT_EQ(WithCode.Code, 42);
    EXPECT_EQ(FirstLines(WithCode.Err), Refused);

    const auto Start = Clock::now();
    const Outcome TimedOut = RunMoxlock({"-d", Dir(), "-w", "0.3", "Database", "--", "echo", "ran"});
    EXPECT_GE(Clock::now() - Start, 300ms);
    EXPECT_EQ(TimedOut.Code, 1);
    EXPECT_EQ(TimedOut.Out, "");
    EXPECT_EQ(FirstLines(TimedOut.Err), Refused);

    Holder.CloseInput();
    ASSERT_EQ(Holder.Wait(), 0);
    const Outcome After = RunMoxlock({"-d", Dir(), "Database", "--", "echo", "ran"});
    EXPECT_EQ(After.Code, 0);
    EXPECT_EQ(After.Out, "ran\n");
}

TEST_F(Moxlock, WaitGetsTheKeyWhenTheHolderLetsGoInTime) {
    for (const std::vector<std::string>& Wait : {std::vector<std::string>{"-w", "20"}, {"--wait"}}) {
        ChildProcess Holder(MoxlockArgv({"-d", Dir(), "k", "--", "sh", "-c", "echo held; sleep 0.3"}));
        ASSERT_EQ(Holder.ReadLine(), "held");
        std::vector<std::string> Args = {"-d", Dir()};
        Args.insert(Args.end(), Wait.begin(), Wait.end());
        Args.insert(Args.end(), {"k", "--", "echo", "ran"});
        const Outcome Waited = RunMoxlock(Args);
        EXPECT_EQ(Waited.Code, 0) << Wait[0];
        EXPECT_EQ(Waited.Out, "ran\n") << Wait[0];
        EXPECT_EQ(Holder.Wait(), 0);
    }
    EXPECT_TRUE(FilesIn(Dir()).empty());
}

// A leftover lock file's times say nothing of when its holder took the key:
// a holder of this host is named without a "since" from them.
TEST_F(Moxlock, AHoldersTimeIsNeverTheLockFilesModificationTime) {
    std::ofstream(Path("k")) << "";
    const timespec Old[2] = {{1590969600, 0}, {1590969600, 0}};  // 2020-06-01
    ASSERT_EQ(::utimensat(AT_FDCWD, Path("k").c_str(), Old, 0), 0);
    ChildProcess Holder({LockHelperPath(), "hold", Dir(), "k"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    const Outcome Refused = RunMoxlock({"-d", Dir(), "k", "--", "true"});
    EXPECT_EQ(Refused.Code, 1);
    EXPECT_NE(Refused.Err.find("moxlock: k is held by pid "), std::string::npos) << Refused.Err;
    EXPECT_EQ(Refused.Err.find("2020-"), std::string::npos) << Refused.Err;
}

// --status names who waits for a key of a local folder, as the kernel's lock
// table shows them (lslocks does too): beside the columns in text, a list
// in JSON.
TEST_F(Moxlock, StatusListsTheWaitersOfALocalFolder) {
    ChildProcess Holder({LockHelperPath(), "hold", Dir(), "k"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    ChildProcess Waiter(MoxlockArgv({"-d", Dir(), "--wait", "k", "--", "echo", "got"}));
    std::string Err;
    for (int Try = 0; Try < 100 && Err.find("waiting") == std::string::npos; ++Try) {
        std::this_thread::sleep_for(50ms);
        Err = RunMoxlock({"-d", Dir(), "--status"}).Err;
    }
    EXPECT_EQ(Err, "moxlock: k: waiting: " + std::to_string(Waiter.Pid()) + " (exclusive)\n");
    const Outcome Json = RunMoxlock({"-d", Dir(), "--status", "--json"});
    EXPECT_NE(Json.Out.find("\"waiters\": [{\"pid\": " + std::to_string(Waiter.Pid()) +
                            ", \"host\": null, \"mode\": \"exclusive\"}]"),
              std::string::npos)
        << Json.Out;
    Holder.CloseInput();
    EXPECT_EQ(Waiter.ReadLine(), "got");
    EXPECT_EQ(Waiter.Wait(), 0);
    EXPECT_EQ(Holder.Wait(), 0);
    EXPECT_EQ(RunMoxlock({"-d", Dir(), "--status"}).Err, "");
}

// --verbose says that it waits, and for whom, before the wait ends.
TEST_F(Moxlock, AVerboseWaitSaysThatItWaitsAndForWhom) {
    ChildProcess Holder(MoxlockArgv({"-d", Dir(), "k", "--", "sh", "-c", "echo held; sleep 0.4"}));
    ASSERT_EQ(Holder.ReadLine(), "held");
    const Outcome Waited = RunMoxlock({"--verbose", "-d", Dir(), "-w", "20", "k", "--", "echo", "ran"});
    EXPECT_EQ(Waited.Code, 0);
    EXPECT_EQ(Waited.Out, "ran\n");
    EXPECT_EQ(Waited.Err.rfind("moxlock: waiting for k\nmoxlock: k is held by pid ", 0), 0u) << Waited.Err;
    EXPECT_NE(Waited.Err.find("moxlock: getting lock took"), std::string::npos) << Waited.Err;
    EXPECT_EQ(Holder.Wait(), 0);
    // A free key: no wait to speak of.
    const Outcome Free = RunMoxlock({"--verbose", "-d", Dir(), "--wait", "k", "--", "true"});
    EXPECT_EQ(Free.Err.find("waiting"), std::string::npos) << Free.Err;
}

// On a terminal, a verbose wait shows how long it has waited, on one line
// rewritten in place and blanked when the wait ends - with the key, or
// stopped by a signal, which still ends it as before; a log or a pipe gets
// none of it.
TEST_F(Moxlock, AVerboseWaitOnATerminalShowsTheTimeSoFar) {
    enum class TEnd { Granted, Stopped };
    for (const TEnd End : {TEnd::Granted, TEnd::Stopped}) {
        SCOPED_TRACE(End == TEnd::Granted ? "granted" : "stopped by SIGTERM");
        ChildProcess Holder({LockHelperPath(), "hold", Dir(), "k"});
        ASSERT_EQ(Holder.ReadLine(), "held");
        const TPseudoTerminal Terminal;
        std::vector<std::string> Copy = MoxlockArgv({"--verbose", "-d", Dir(), "-w", "30", "k", "--", "true"});
        std::vector<char*> Pointers;
        for (std::string& Arg : Copy) Pointers.push_back(Arg.data());
        Pointers.push_back(nullptr);
        const pid_t Pid = ::fork();
        if (Pid == 0) {
            ::setsid();
            const int Slave = ::open(Terminal.SlaveName().c_str(), O_RDWR);
            ::dup2(Slave, 2);
            ::execvp(Pointers[0], Pointers.data());
            _exit(122);
        }
        std::string Err;
        char Buffer[256];
        const auto ReadUntil = [&](const std::string& Text, std::chrono::milliseconds Within) {
            const auto Deadline = Clock::now() + Within;
            while ((Text.empty() || Err.find(Text) == std::string::npos) && Clock::now() < Deadline) {
                pollfd Poll{Terminal.Master(), POLLIN, 0};
                if (::poll(&Poll, 1, 100) != 1) continue;
                const ssize_t Got = ::read(Terminal.Master(), Buffer, sizeof Buffer);
                if (Got <= 0) return;  // EIO: nobody has the terminal open any more
                Err.append(Buffer, static_cast<std::size_t>(Got));
            }
        };
        ReadUntil("waited 2s", 20s);
        if (End == TEnd::Granted) {
            Holder.CloseInput();
        } else {
            ::kill(Pid, SIGTERM);
        }
        ReadUntil("", 20s);
        int Status = 0;
        ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
        const int Code = WIFSIGNALED(Status) ? 128 + WTERMSIG(Status) : WEXITSTATUS(Status);
        EXPECT_EQ(Code, End == TEnd::Granted ? 0 : 128 + SIGTERM) << Err;
        EXPECT_NE(Err.find("\rmoxlock: waited 1s"), std::string::npos) << Err;
        EXPECT_NE(Err.find("\rmoxlock: waited 2s"), std::string::npos) << Err;
        // Blanks over the last count, and back to the line's start for what
        // follows (if anything does).
        const std::size_t LastCount = Err.rfind("\rmoxlock: waited ");
        ASSERT_NE(LastCount, std::string::npos) << Err;
        const std::size_t CountEnd = Err.find_first_of(" \r", LastCount + std::strlen("\rmoxlock: waited "));
        ASSERT_NE(CountEnd, std::string::npos) << Err;
        const std::size_t Next = Err.find_first_not_of(" \r", CountEnd);
        EXPECT_EQ(Err[(Next == std::string::npos ? Err.size() : Next) - 1], '\r') << Err;
        EXPECT_NE(Err.substr(CountEnd, Next == std::string::npos ? std::string::npos : Next - CountEnd)
                      .find(std::string(std::strlen("moxlock: waited 2s"), ' ')),
                  std::string::npos)
            << Err;
        if (End == TEnd::Granted) {
            EXPECT_EQ(Next, Err.find("moxlock: getting lock took")) << Err;
        } else {
            EXPECT_EQ(Next, std::string::npos) << Err;
            Holder.CloseInput();
        }
        EXPECT_EQ(Holder.Wait(), 0);
    }
    // stderr a pipe: the same wait, without the count.
    ChildProcess Holder({LockHelperPath(), "hold", Dir(), "k"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    std::thread Release([&Holder] {
        std::this_thread::sleep_for(2500ms);
        Holder.CloseInput();
    });
    const Outcome Waited = RunMoxlock({"--verbose", "-d", Dir(), "-w", "30", "k", "--", "true"});
    Release.join();
    EXPECT_EQ(Waited.Code, 0);
    EXPECT_EQ(Waited.Err.find_first_of("\r\x1b"), std::string::npos) << Waited.Err;
    EXPECT_EQ(Waited.Err.find("waited"), std::string::npos) << Waited.Err;
    EXPECT_NE(Waited.Err.find("moxlock: waiting for k\n"), std::string::npos) << Waited.Err;
    EXPECT_EQ(Holder.Wait(), 0);
}

TEST_F(Moxlock, ForwardsSignalsToTheCommandAndReportsItsStatus) {
    const std::string Command =
        "trap 'exit 40' INT; trap 'exit 41' TERM; trap 'exit 42' HUP; echo ready; "
        "while :; do sleep 0.05; done";
    const std::pair<int, int> Cases[] = {{SIGINT, 40}, {SIGTERM, 41}, {SIGHUP, 42}};
    for (const auto& [Signal, Code] : Cases) {
        ChildProcess Running(MoxlockArgv({"-d", Dir(), "k", "--", "sh", "-c", Command}));
        ASSERT_EQ(Running.ReadLine(), "ready");
        ::kill(Running.Pid(), Signal);
        EXPECT_EQ(Running.Wait(), Code) << "signal " << Signal;
        EXPECT_TRUE(FilesIn(Dir()).empty()) << "signal " << Signal;
    }
}

TEST_F(Moxlock, KeyStaysHeldWhileTheCommandRunsAfterMoxlockIsKilled) {
    ChildProcess Running(MoxlockArgv({"-d", Dir(), "k", "--", "sh", "-c", "echo $$; read line"}));
    const std::string CommandPid = Running.ReadLine();
    ASSERT_FALSE(CommandPid.empty());
    ::kill(Running.Pid(), SIGKILL);
    ASSERT_EQ(Running.Wait(), 128 + SIGKILL);

    EXPECT_EQ(RunMoxlock({"-d", Dir(), "k", "--", "true"}).Code, 1);
    EXPECT_EQ(RunProgram({LOCK_HELPER, "try", Dir(), "k"}), 1);
    EXPECT_EQ(RunMoxlock({"-d", Dir(), "--status"}).Out, kStatusHeader + "k\theld\t" + CommandPid + "\n");

    Running.CloseInput();  // the command ends; nobody deletes its file
    const Outcome Later = RunMoxlock({"-d", Dir(), "-w", "20", "k", "--", "echo", "ran"});
    EXPECT_EQ(Later.Code, 0);
    EXPECT_EQ(Later.Out, "ran\n");
}

TEST_F(Moxlock, StatusShowsHeldFreeAndUnusableFilesAndTouchesNone) {
    ChildProcess Holder({LockHelperPath(), "hold", Dir(), "busy"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    ChildProcess Flock({"/usr/bin/flock", "-n", "-o", Path("foreign"), "-c", "echo held; read line; exit 0"});
    ASSERT_EQ(Flock.ReadLine(), "held");
    TMoxLocker Here;
    Here.SetSharedDirectory(Dir());
    auto Mine = Here.Acquire("mine");
    for (const char* Leftover : {"stale.lck", "Upper.lck", "notes.txt", "other-key.lck"}) {
        std::ofstream(FFolder.File(Leftover)) << "x";
    }
    std::filesystem::create_directory(Path("planted"));

    const int Watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(Watch, Dir().c_str(), IN_OPEN | IN_MODIFY | IN_ATTRIB), 0);
    const Outcome Status = RunMoxlock({"-d", Dir(), "--status"});
    // Not one file in the folder was even opened (the folder itself is read).
    alignas(inotify_event) char Events[4096];
    const ssize_t Length = ::read(Watch, Events, sizeof Events);
    ::close(Watch);
    for (ssize_t At = 0; At < Length;) {
        const auto* Event = reinterpret_cast<const inotify_event*>(Events + At);
        EXPECT_EQ(Event->len, 0u) << "--status opened or changed " << Event->name;
        At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
    }
    EXPECT_EQ(Status.Code, 0);
    EXPECT_EQ(Status.Err, "moxlock: planted: not a regular file\n");
    EXPECT_EQ(Status.Out, kStatusHeader + "busy\theld\t" + std::to_string(Holder.Pid()) + "\n" +
                              "foreign\theld\t" + std::to_string(Flock.Pid()) + "\n" +
                              "mine\theld\t" + std::to_string(::getpid()) + "\n" +
                              "planted\tunusable\t-\n"
                              "stale\tfree\t-\n");
    // The holders still hold, and the leftover was not emptied.
    EXPECT_EQ(RunProgram({LOCK_HELPER, "try", Dir(), "busy"}), 1);
    EXPECT_EQ(RunProgram({"/usr/bin/flock", "-n", Path("foreign"), "true"}), 1);
    EXPECT_EQ(std::filesystem::file_size(Path("stale")), 1u);

    // A folder without a final '/' is a plain prefix, as in the library:
    // its lock files lie beside it, their names starting with its name.
    const std::string Prefix = Dir() + "pre";
    std::filesystem::create_directory(Prefix);
    std::ofstream(Prefix + "fix.lck");
    std::ofstream(Prefix + "/inside.lck");
    EXPECT_EQ(RunMoxlock({"-d", Prefix, "--status"}).Out, kStatusHeader + "fix\tfree\t-\n");
}

// --status never calls "free" a key that its user cannot take: it judges
// each file as the folder store would, from stat alone.
TEST_F(Moxlock, StatusCallsWhatThisUserCannotTakeUnusable) {
    TempFolder Sticky;
    ::chmod(Sticky.Dir().c_str(), 01777);
    const auto Leftover = [](const std::string& Path, mode_t Mode) {
        std::ofstream(Path) << "";
        ::chmod(Path.c_str(), Mode);
    };
    Leftover(Sticky.File("closed.lck"), 0);                 // nobody but root may open it
    Leftover(Sticky.File("readonly.lck"), 0444);            // a read-only descriptor locks as well
    Leftover(Sticky.File("plain.lck"), 0666);
    std::ofstream(Sticky.File("notes.txt")) << "data";
    std::filesystem::create_hard_link(Sticky.File("notes.txt"), Sticky.File("linked.lck"));
    std::filesystem::create_directory(Sticky.File("planted.lck"));
    ::mkfifo(Sticky.File("fifo.lck").c_str(), 0666);
    std::string Expected = kStatusHeader +
        "closed\tunusable\t-\n"
        "fifo\tunusable\t-\n"
        "linked\tunusable\t-\n"
        "plain\tfree\t-\n"
        "planted\tunusable\t-\n"
        "readonly\tfree\t-\n";
    if (RunningAsRoot()) {
        // Root's view of a sticky folder: another user's file there could be
        // deleted under its hold.
        Leftover(Sticky.File("foreign.lck"), 0666);
        ASSERT_EQ(::chown(Sticky.File("foreign.lck").c_str(), kNobody, kNobody), 0);
        const Outcome AsRoot = RunMoxlock({"-d", Sticky.Dir(), "--status"});
        EXPECT_EQ(AsRoot.Err, "moxlock: fifo: not a regular file\n"
                              "moxlock: foreign: a file of uid " + std::to_string(kNobody) + " in a sticky folder\n"
                              "moxlock: linked: a file with 2 names (hard links)\n"
                              "moxlock: planted: not a regular file\n");
        EXPECT_EQ(AsRoot.Out,
                  kStatusHeader +
                  "closed\tfree\t-\n"
                  "fifo\tunusable\t-\n"
                  "foreign\tunusable\t-\n"
                  "linked\tunusable\t-\n"
                  "plain\tfree\t-\n"
                  "planted\tunusable\t-\n"
                  "readonly\tfree\t-\n");
        Expected.insert(Expected.find("linked"), "foreign\tfree\t-\n");  // nobody's own file
    }
    const Outcome Status = RunMoxlock({"-d", Sticky.Dir(), "--status"}, {.AsOtherUser = true});
    EXPECT_EQ(Status.Code, 0) << Status.Err;
    EXPECT_EQ(Status.Out, Expected);
    // Why each is unusable goes beside the columns, not into them.
    EXPECT_EQ(Status.Err,
              "moxlock: closed: a file this user may not open\n"
              "moxlock: fifo: not a regular file\n"
              "moxlock: linked: a file with 2 names (hard links)\n"
              "moxlock: planted: not a regular file\n");
}

// One process takes and gives back keys as fast as it can while --status
// runs again and again: a status that probed with a try-lock would make some
// of those takes fail. One key is taken through the library, which deletes
// its file on release; the other, far more often, as flock(1) and Python's
// filelock take theirs, keeping the file, so that a probe would find it free
// and hold it just when the next take comes.
TEST_F(Moxlock, StatusNeverMakesAConcurrentTakeFail) {
    struct Counters {
        std::atomic<long> Holds, Refusals;
        std::atomic<bool> Stop;
    };
    void* Memory = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(Memory, MAP_FAILED);
    auto* Shared = new (Memory) Counters{};
    const pid_t Taker = ::fork();
    if (Taker == 0) {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(Dir());
        const int Kept = ::open(Path("kept").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        while (!Shared->Stop) {
            auto Lock = Locker.Acquire("busy");
            ++(Lock ? Shared->Holds : Shared->Refusals);
            Lock.reset();
            for (int Round = 0; Round < 100; ++Round) {
                const bool Taken = ::flock(Kept, LOCK_EX | LOCK_NB) == 0;
                ++(Taken ? Shared->Holds : Shared->Refusals);
                if (Taken) ::flock(Kept, LOCK_UN);
            }
        }
        ::close(Kept);
        _exit(0);
    }
    ASSERT_GT(Taker, 0);
    constexpr int kStatusRuns = 12;
    int SawHeld = 0;
    for (int Run = 0; Run < kStatusRuns; ++Run) {
        const Outcome Status = RunMoxlock({"-d", Dir(), "--status"});
        EXPECT_EQ(Status.Code, 0);
        SawHeld += Status.Out.find("\theld\t") != std::string::npos;
    }
    Shared->Stop = true;
    int ExitStatus = 0;
    ::waitpid(Taker, &ExitStatus, 0);
    EXPECT_EQ(Shared->Refusals.load(), 0);
    EXPECT_GT(Shared->Holds.load(), 1000);
    std::printf("%ld takes, %ld refusals, %d status runs (%d saw a key held)\n",
                Shared->Holds.load(), Shared->Refusals.load(), kStatusRuns, SawHeld);
    ::munmap(Memory, sizeof(Counters));
}

// Another program that flocks the same .lck file, holding it until its stdin
// ends (printing "held" once it holds), or trying once (exit 0 if it got it).
struct ForeignLocker {
    const char* Name;
    std::vector<std::string> (*Hold)(const std::string& Path);
    std::vector<std::string> (*Try)(const std::string& Path);
};

const char* const kPythonHold =
    "import filelock, sys\n"
    "lock = filelock.UnixFileLock(sys.argv[1])\n"
    "lock.acquire(timeout=0)\n"
    "print('held', flush=True)\n"
    "sys.stdin.read()\n"
    "lock.release()\n";
const char* const kPythonTry =
    "import filelock, sys\n"
    "try:\n"
    "    filelock.UnixFileLock(sys.argv[1]).acquire(timeout=0)\n"
    "except filelock.Timeout:\n"
    "    sys.exit(1)\n";

const ForeignLocker kForeign[] = {
    {"flock(1)",
     [](const std::string& Path) -> std::vector<std::string> {
         return {"/usr/bin/flock", "-n", Path, "-c", "echo held; read line; exit 0"};
     },
     [](const std::string& Path) -> std::vector<std::string> {
         return {"/usr/bin/flock", "-n", Path, "true"};
     }},
    {"python filelock",
     [](const std::string& Path) -> std::vector<std::string> {
         return {"/usr/bin/python3", "-c", kPythonHold, Path};
     },
     [](const std::string& Path) -> std::vector<std::string> {
         return {"/usr/bin/python3", "-c", kPythonTry, Path};
     }},
};

TEST_F(Moxlock, ExcludesAndWaitsForOtherFlockUsersBothWays) {
    for (const ForeignLocker& Foreign : kForeign) {
        // They hold: moxlock is refused, and a waiting moxlock runs once they let go.
        ChildProcess Holder(Foreign.Hold(Path("k")));
        ASSERT_EQ(Holder.ReadLine(), "held") << Foreign.Name;
        EXPECT_EQ(RunMoxlock({"-d", Dir(), "k", "--", "true"}).Code, 1) << Foreign.Name;
        ChildProcess Waiter(MoxlockArgv({"-d", Dir(), "-w", "20", "k", "--", "echo", "ran"}));
        // Held for a moment, so that the waiter finds the key held and waits.
        std::atomic<bool> LetGo{false};
        std::thread Release([&] {
            std::this_thread::sleep_for(300ms);
            LetGo = true;
            Holder.CloseInput();
        });
        EXPECT_EQ(Waiter.ReadLine(), "ran") << Foreign.Name;
        EXPECT_TRUE(LetGo) << Foreign.Name << ": ran while the key was held";
        Release.join();
        EXPECT_EQ(Waiter.Wait(), 0) << Foreign.Name;
        EXPECT_EQ(Holder.Wait(), 0) << Foreign.Name;

        // moxlock holds: they are refused until its command ends.
        ChildProcess Running(MoxlockArgv({"-d", Dir(), "k", "--", "sh", "-c", "echo held; read line; exit 0"}));
        ASSERT_EQ(Running.ReadLine(), "held") << Foreign.Name;
        EXPECT_EQ(RunProgram(Foreign.Try(Path("k"))), 1) << Foreign.Name;
        Running.CloseInput();
        EXPECT_EQ(Running.Wait(), 0) << Foreign.Name;
        EXPECT_EQ(RunProgram(Foreign.Try(Path("k"))), 0) << Foreign.Name;
        std::filesystem::remove(Path("k"));  // what the foreign try left behind
    }
}

// -s holds the key shared, as flock -s: beside other readers, never beside
// a writer; --status tells the mode.
TEST_F(Moxlock, SharedHoldsShareWithReadersAndExcludeWriters) {
    ChildProcess Reader({LockHelperPath(), "hold-shared", Dir(), "k"});
    ASSERT_EQ(Reader.ReadLine(), "held");
    for (const char* Spelling : {"-s", "--shared"}) {
        EXPECT_EQ(RunMoxlock({"-d", Dir(), Spelling, "k", "--", "true"}).Code, 0) << Spelling;
    }
    // A writer is refused, and told that readers hold the key.
    const Outcome Refused = RunMoxlock({"-d", Dir(), "k", "--", "true"});
    EXPECT_EQ(Refused.Code, 1);
    EXPECT_NE(Refused.Err.find("moxlock: k is held shared by pid " + std::to_string(Reader.Pid())), std::string::npos)
        << Refused.Err;
    EXPECT_EQ(RunMoxlock({"-d", Dir(), "--status"}).Out.rfind(kStatusHeader + "k\tshared\t", 0), 0u)
        << RunMoxlock({"-d", Dir(), "--status"}).Out;
    EXPECT_EQ(RunMoxlock({"-d", Dir(), "-s", "--status"}).Code, 2) << "-s is for running a command";
    Reader.CloseInput();
    EXPECT_EQ(Reader.Wait(), 0);
    ChildProcess Writer({LockHelperPath(), "hold", Dir(), "k"});
    ASSERT_EQ(Writer.ReadLine(), "held");
    const Outcome ReaderRefused = RunMoxlock({"-d", Dir(), "-s", "k", "--", "true"});
    EXPECT_EQ(ReaderRefused.Code, 1);
    EXPECT_NE(ReaderRefused.Err.find("moxlock: k is held by pid " + std::to_string(Writer.Pid())), std::string::npos)
        << ReaderRefused.Err;
    Writer.CloseInput();
    EXPECT_EQ(Writer.Wait(), 0);
}

TEST_F(Moxlock, ARefusalNamesTheHolder) {
    ChildProcess Holder({LockHelperPath(), "hold", Dir(), "database"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    const Outcome Refused = RunMoxlock({"-d", Dir(), "Database", "--", "true"});
    EXPECT_EQ(Refused.Code, 1);
    EXPECT_NE(Refused.Err.find("Failed to lock Database (because it is in use).\nmoxlock: database is held by pid " +
                               std::to_string(Holder.Pid()) + " (lock_helper) of "),
              std::string::npos)
        << Refused.Err;
    EXPECT_EQ(RunMoxlock({"-q", "-d", Dir(), "Database", "--", "true"}).Err, "");
    Holder.CloseInput();
    EXPECT_EQ(Holder.Wait(), 0);
}

// flock(1)'s habits, against a key that another process holds and one that
// is free: what each spelling does, and the usage errors of their mixes.
TEST_F(Moxlock, TakesFlockHabits) {
    ChildProcess Holder({LockHelperPath(), "hold", Dir(), "busy"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    const std::string D = Dir();
    const std::string Refused = "Failed to lock busy (because it is in use).\n";
    struct Case {
        std::vector<std::string> Args;
        int Code;
        std::string Out;
        std::string Err;  // "*": anything; a leading '^': starts with the rest
    };
    const Case Cases[] = {
        {{"-d", D, "-n", "free", "--", "echo", "ran"}, 0, "ran\n", ""},
        {{"-d", D, "--nonblock", "busy", "--", "echo", "ran"}, 1, "", "^" + Refused},
        {{"-d", D, "--nb", "-q", "busy", "--", "echo", "ran"}, 1, "", ""},
        {{"-d", D, "-x", "free", "--", "echo", "ran"}, 0, "ran\n", ""},
        {{"-d", D, "-e", "busy", "--", "echo", "ran"}, 1, "", "^" + Refused},
        {{"-d", D, "--exclusive", "free", "--", "echo", "ran"}, 0, "ran\n", ""},
        // -c: one word, run by /bin/sh -c; after the key as flock takes it,
        // or before it.
        {{"-d", D, "free", "-c", "echo ran; exit 4"}, 4, "ran\n", ""},
        {{"-d", D, "free", "--command", "echo \"$0\""}, 0, "/bin/sh\n", ""},
        {{"-d", D, "free", "--command=echo ran"}, 0, "ran\n", ""},
        {{"-d", D, "-c", "echo ran", "free"}, 0, "ran\n", ""},
        {{"-d", D, "-q", "busy", "-c", "echo ran"}, 1, "", ""},
        {{"-d", D, "free", "-c", "echo", "ran"}, 2, "", "moxlock: -c takes the whole command line as one word\n" + kTryHelp},
        {{"-d", D, "-c", "true", "-c", "true", "free"}, 2, "", "moxlock: give -c once\n" + kTryHelp},
        {{"-d", D, "-s", "-x", "free", "--", "true"}, 2, "", "moxlock: give -s or -x, not both\n" + kTryHelp},
        {{"-d", D, "-n", "-w", "1", "free", "--", "true"}, 2, "", "moxlock: give -n, -w or --wait once\n" + kTryHelp},
        {{"-d", D, "--lost-exit-code", "0", "free", "--", "true"}, 2, "",
         "moxlock: invalid exit code: '0' (1-255)\n" + kTryHelp},
        {{"-d", D, "--lost-exit-code", "9", "free", "--", "true"}, 0, "", ""},
        {{"-d", D, "--json", "free", "--", "true"}, 2, "", "moxlock: --json goes with --status\n" + kTryHelp},
        {{"-d", D, "-F", "--status"}, 2, "", "moxlock: --status takes only -d DIR and --json\n" + kTryHelp},
        {{"--verbose", "--check", D}, 2, "", "moxlock: --check takes only its folder\n" + kTryHelp},
        // --verbose: how long the wait took, what runs - or that it waits,
        // for whom, and that it failed.
        {{"-d", D, "--verbose", "free", "--", "true"}, 0, "", "^moxlock: getting lock took 0."},
        {{"-d", D, "--verbose", "-n", "busy", "--", "true"}, 1, "", "^moxlock: failed to get lock after 0."},
        {{"-d", D, "--verbose", "-w", "0.3", "busy", "--", "true"}, 1, "",
         "^moxlock: waiting for busy\nmoxlock: busy is held by pid "},
    };
    for (const Case& C : Cases) {
        std::string Shown;
        for (const std::string& Arg : C.Args) Shown += " " + Arg;
        const Outcome Got = RunMoxlock(C.Args);
        EXPECT_EQ(Got.Code, C.Code) << Shown;
        EXPECT_EQ(Got.Out, C.Out) << Shown;
        if (C.Err.starts_with("^")) {
            EXPECT_EQ(Got.Err.rfind(C.Err.substr(1), 0), 0u) << Shown << ": " << Got.Err;
        } else {
            EXPECT_EQ(Got.Err, C.Err) << Shown;
        }
    }
    const Outcome Verbose = RunMoxlock({"-d", D, "--verbose", "free", "--", "true"});
    EXPECT_NE(Verbose.Err.find(" seconds\nmoxlock: executing true\n"), std::string::npos) << Verbose.Err;
    EXPECT_EQ(FilesIn(D), std::vector<std::string>{"busy.lck"});
}

// -F: the command replaces moxlock - same process, the key's descriptor
// inherited - and holds the key until it ends; the file stays behind, free.
TEST_F(Moxlock, NoForkHandsTheHoldToTheCommandInPlace) {
    ChildProcess Running(MoxlockArgv({"-F", "-d", Dir(), "k", "--", "/bin/sh", "-c", "echo $$; read line; exit 0"}));
    EXPECT_EQ(Running.ReadLine(), std::to_string(Running.Pid()));
    EXPECT_EQ(RunProgram({LOCK_HELPER, "try", Dir(), "k"}), 1);
    EXPECT_EQ(RunMoxlock({"-d", Dir(), "k", "--", "true"}).Code, 1);
    Running.CloseInput();
    EXPECT_EQ(Running.Wait(), 0);
    EXPECT_EQ(RunMoxlock({"-d", Dir(), "--status"}).Out, kStatusHeader + "k\tfree\t-\n");
    EXPECT_EQ(RunMoxlock({"-d", Dir(), "k", "--", "true"}).Code, 0);
    // Not found, as without -F.
    EXPECT_EQ(RunMoxlock({"-F", "-d", Dir(), "k", "--", "no-such-command-anywhere"}).Code, 127);
}

// The descriptor form, for the rest of a script: the shell opens the key's
// lock file, moxlock locks that descriptor and exits, and the key is held
// until the shell closes it. A descriptor on a file that a holder has since
// deleted (the library deletes its file on the way out) would exclude
// nobody: refused, as is anything that is no lock file.
TEST_F(Moxlock, ADescriptorHoldsTheKeyForTheRestOfAScript) {
    const std::string Program = MOXLOCK;
    ChildProcess Script({"/bin/sh", "-c", "exec 9>>" + Path("k") + "; " + Program +
                                         " -n 9 || exit 9; echo locked; read line; echo done"});
    ASSERT_EQ(Script.ReadLine(), "locked");
    EXPECT_EQ(RunProgram({LOCK_HELPER, "try", Dir(), "k"}), 1);
    const Outcome Refused = RunMoxlock({"-d", Dir(), "k", "--", "true"});
    EXPECT_EQ(Refused.Code, 1);
    // A second script waits for it, up to its time.
    const Outcome Waited = RunCapturing({"sh", "-c", "exec 9>>" + Path("k") + "; " + Program + " -w 0.3 -E 7 9"});
    EXPECT_EQ(Waited.Code, 7);
    EXPECT_EQ(Waited.Err, "") << "silent, as flock(1) is";
    Script.CloseInput();
    EXPECT_EQ(Script.ReadLine(), "done");
    EXPECT_EQ(Script.Wait(), 0);
    EXPECT_EQ(RunMoxlock({"-d", Dir(), "k", "--", "true"}).Code, 0);

    std::ofstream(FFolder.File("notes.txt")) << "";
    struct Case {
        std::string Script;
        int Code;
        std::string Err;  // how it starts
    };
    const Case Cases[] = {
        {"exec 9>>" + Path("gone") + "; rm " + Path("gone") + "; " + Program + " 9", 2,
         "moxlock: descriptor 9: " + Path("gone") + " was deleted or replaced"},
        {"exec 9>>" + Path("swapped") + "; rm " + Path("swapped") + "; : >" + Path("swapped") + "; " + Program + " 9", 2,
         "moxlock: descriptor 9: " + Path("swapped") + " was deleted or replaced"},
        // Any other file is locked as flock(1) locks it.
        {"exec 9>>" + FFolder.File("notes.txt") + "; " + Program + " 9 && flock -n 9 true", 0, ""},
        {"exec 9>>" + FFolder.File("notes.txt") + "; " + Program + " 9 && flock -n " + FFolder.File("notes.txt") +
             " true", 1, ""},
        {"exec 9</dev/null; " + Program + " 9", 0, ""},
        {Program + " 9", 65, "moxlock: 9: Bad file descriptor"},
        {"exec 9>>" + Path("k") + "; " + Program + " -d " + Dir() + " 9", 2,
         "moxlock: a descriptor takes no -d, -F or --verbose"},
        {"exec 9>>" + Path("k") + "; " + Program + " -s 9 && " + Program + " -d " + Dir() + " -s k -- true", 0, ""},
    };
    for (const Case& C : Cases) {
        const Outcome Got = RunCapturing({"sh", "-c", C.Script});
        EXPECT_EQ(Got.Code, C.Code) << C.Script;
        EXPECT_EQ(Got.Err.rfind(C.Err, 0), 0u) << C.Script << ": " << Got.Err;
    }
}

// moxlock reads the etcd credentials itself; the command it runs (or execs)
// does not get them, and keeps the rest of the environment.
TEST_F(Moxlock, TheCommandGetsNoEtcdCredentials) {
    for (const bool NoFork : {false, true}) {
        std::vector<std::string> Argv = {"env", "MOXLOCK_ETCD_USER=alice", "MOXLOCK_ETCD_PASSWORD=s3cr3t",
                                         "MOXLOCK_ETCD_PASSWORD_FILE=/etc/pw", "MOXLOCK_ETCD_PASSWORDS=kept",
                                         MOXLOCK, "-d", Dir(), "k", "--", "env"};
        if (NoFork) Argv.insert(Argv.begin() + 6, "-F");
        const Outcome Got = RunCapturing(Argv);
        EXPECT_EQ(Got.Code, 0) << Got.Err;
        EXPECT_EQ(Got.Out.find("MOXLOCK_ETCD_USER"), std::string::npos) << NoFork;
        EXPECT_EQ(Got.Out.find("s3cr3t"), std::string::npos) << NoFork;
        EXPECT_EQ(Got.Out.find("MOXLOCK_ETCD_PASSWORD_FILE"), std::string::npos) << NoFork;
        EXPECT_NE(Got.Out.find("\nMOXLOCK_ETCD_PASSWORDS=kept\n"), std::string::npos) << NoFork;
        EXPECT_NE(Got.Out.find("\nMOXLOCK_TOKEN=0\n"), std::string::npos) << NoFork;
    }
}

// --status --json: the same rows as the text, as one JSON object that a
// JSON reader takes.
TEST_F(Moxlock, StatusAsJson) {
    ChildProcess Holder({LockHelperPath(), "hold", Dir(), "busy"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    std::ofstream(Path("stale")) << "";
    std::ofstream(FFolder.File("data.txt")) << "data";
    std::filesystem::create_hard_link(FFolder.File("data.txt"), Path("twice"));
    const Outcome Json = RunMoxlock({"-d", Dir(), "--status", "--json"});
    EXPECT_EQ(Json.Code, 0);
    EXPECT_EQ(Json.Out, "{\"locks\": [\n"
                        "  {\"key\": \"busy\", \"state\": \"held\", \"holders\": [{\"pid\": " +
                            std::to_string(Holder.Pid()) + ", \"host\": null, \"record\": false}], \"waiters\": [], \"note\": null},\n"
                            "  {\"key\": \"stale\", \"state\": \"free\", \"holders\": [], \"waiters\": [], \"note\": null},\n"
                            "  {\"key\": \"twice\", \"state\": \"unusable\", \"holders\": [], \"waiters\": [], \"note\": \"a file with 2 names (hard links)\"}\n"
                            "]}\n");
    const std::string Saved = FFolder.File("status.json");
    std::ofstream(Saved) << Json.Out;
    EXPECT_EQ(RunCapturing({"python3", "-m", "json.tool", Saved}).Code, 0);
    std::filesystem::remove(Saved);
    Holder.CloseInput();
    EXPECT_EQ(Holder.Wait(), 0);
    std::filesystem::remove(Path("stale"));
    std::filesystem::remove(Path("twice"));
    std::filesystem::remove(FFolder.File("data.txt"));
    EXPECT_EQ(RunMoxlock({"-d", Dir(), "--status", "--json"}).Out, "{\"locks\": []}\n");
}

// -d names a folder that exists but lacks its trailing '/': the lock files
// go beside it, as the plain-prefix rule says - and moxlock says so, as
// --check does; with the '/', or for a prefix that is no folder, nothing.
TEST_F(Moxlock, WarnsOfAFolderGivenWithoutItsSeparator) {
    const std::string Folder = Dir() + "locks";
    std::filesystem::create_directory(Folder);
    const Outcome Beside = RunMoxlock({"-d", Folder, "k", "--", "true"});
    EXPECT_EQ(Beside.Code, 0);
    EXPECT_EQ(Beside.Err, "moxlock: warning: " + Folder + " is a folder, but without a trailing '/' the lock files are " +
                              Folder + "KEY.lck beside it; give " + Folder + "/ for lock files inside it\n");
    EXPECT_EQ(RunMoxlock({"-q", "-d", Folder, "k", "--", "true"}).Err, "");
    EXPECT_EQ(RunMoxlock({"-d", Folder + "/", "k", "--", "true"}).Err, "");
    const Outcome Check = RunMoxlock({"--check", Folder});
    EXPECT_EQ(Check.Out.rfind("note:          -d " + Folder + " would put lock files beside this folder (" + Folder +
                                  "KEY.lck): DIR is a plain prefix; give -d " + Folder + "/ for lock files inside it\n",
                              0),
              0u)
        << Check.Out;
    EXPECT_EQ(RunMoxlock({"--check", Folder + "/"}).Out.find("note:"), std::string::npos);
}

#ifdef MOXLOCK_HAS_STORE_HELPER
// moxlock runs its etcd helper from beside itself only where nobody but root
// or the caller could have put it there; else only the installed one.
TEST_F(Moxlock, RunsTheEtcdHelperOnlyFromATrustedPlace) {
    struct Case {
        const char* What;
        mode_t Bin, Helper;
        bool Runs;
    };
    const Case Cases[] = {
        {"a private prefix", 0755, 0755, true},
        {"bin writable by others", 0777, 0755, false},
        {"bin writable by its group", 0775, 0755, false},
        {"a helper writable by others", 0755, 0777, false},
    };
    for (const Case& C : Cases) {
        TempFolder Prefix;
        std::filesystem::create_directories(Prefix.File("bin"));
        std::filesystem::create_directories(Prefix.File("libexec/moxlock"));
        std::filesystem::copy_file(MOXLOCK, Prefix.File("bin/moxlock"));
        const std::string Helper = Prefix.File("libexec/moxlock/moxlock-etcd");
        std::ofstream(Helper) << "#!/bin/sh\necho helper ran \"$@\"\n";
        ::chmod(Helper.c_str(), C.Helper);
        ::chmod(Prefix.File("bin").c_str(), C.Bin);
        const Outcome Got = RunCapturing({Prefix.File("bin/moxlock"), "-d", "etcd://127.0.0.1:1/x/", "k", "--", "true"});
        if (C.Runs) {
            EXPECT_EQ(Got.Out, "helper ran -d etcd://127.0.0.1:1/x/ k -- true\n") << C.What;
        } else {
            // The installed one, if this machine has it, finds no member there.
            EXPECT_EQ(Got.Out, "") << C.What;
            EXPECT_EQ(Got.Code, 2) << C.What;
            EXPECT_EQ(Got.Err.find(Prefix.Dir()), std::string::npos) << C.What << ": " << Got.Err;
        }
    }
}
#endif

}  // namespace
