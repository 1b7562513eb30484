// The moxlock tool, driven as a script would drive it: exit codes and
// messages, refusal and waiting, signals, a killed moxlock, --status, and
// other flock users on the same lock files.
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoxLocker.h"
#include "TestSupport.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
    int Code = -1;
    std::string Out;
    std::string Err;
};

std::string ReadAll(int Fd) {
    std::string Text;
    char Buffer[4096];
    ssize_t Got;
    while ((Got = ::pread(Fd, Buffer, sizeof Buffer, static_cast<off_t>(Text.size()))) > 0) {
        Text.append(Buffer, static_cast<std::size_t>(Got));
    }
    return Text;
}

// Runs moxlock with Args to its end, capturing what it writes.
Outcome RunMoxlock(const std::vector<std::string>& Args) {
    std::vector<std::string> Argv = {MOXLOCK};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    std::vector<char*> Pointers;
    for (const std::string& Arg : Argv) Pointers.push_back(const_cast<char*>(Arg.c_str()));
    Pointers.push_back(nullptr);
    const int Out = ::memfd_create("out", MFD_CLOEXEC);
    const int Err = ::memfd_create("err", MFD_CLOEXEC);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Out, 1);
    posix_spawn_file_actions_adddup2(&Actions, Err, 2);
    pid_t Pid;
    Outcome Result;
    if (::posix_spawn(&Pid, MOXLOCK, &Actions, nullptr, Pointers.data(), environ) == 0) {
        int Status = 0;
        while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
        }
        Result.Code = DecodeStatus(Status);
        Result.Out = ReadAll(Out);
        Result.Err = ReadAll(Err);
    }
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Out);
    ::close(Err);
    return Result;
}

std::vector<std::string> MoxlockArgv(const std::vector<std::string>& Args) {
    std::vector<std::string> Argv = {MOXLOCK};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    return Argv;
}

const std::string kTryHelp = "Try 'moxlock --help' for more information.\n";

class Moxlock : public ::testing::Test {
protected:
    const std::string& Dir() const { return FFolder.Dir(); }
    std::string Path(const std::string& Key) const { return FFolder.File(Key + ".lck"); }
    TempFolder FFolder;
};

TEST_F(Moxlock, ExitCodesAndMessagesOfEveryPath) {
    const std::string Missing = Dir() + "missing/";
    struct Case {
        std::vector<std::string> Args;
        int Code;
        std::string Out;  // "*" means: anything
        std::string Err;
    };
    const Case Cases[] = {
        {{"--help"}, 0, "*", ""},
        {{"--version"}, 0, "moxlock " MOXLOCK_VERSION "\n", ""},
        {{}, 2, "", "moxlock: no key given\n" + kTryHelp},
        {{"-d", Dir(), "key"}, 2, "", "moxlock: expected -- and a command after the key\n" + kTryHelp},
        {{"-d", Dir(), "key", "true"}, 2, "", "moxlock: expected -- and a command after the key\n" + kTryHelp},
        {{"-d", Dir(), "key", "--"}, 2, "", "moxlock: no command given after --\n" + kTryHelp},
        {{"-x", "key", "--", "true"}, 2, "", "moxlock: unknown option '-x'\n" + kTryHelp},
        {{"-d"}, 2, "", "moxlock: option -d needs a value\n" + kTryHelp},
        {{"-w", "soon", "key", "--", "true"}, 2, "", "moxlock: invalid number of seconds: 'soon'\n" + kTryHelp},
        {{"-w", "-1", "key", "--", "true"}, 2, "", "moxlock: invalid number of seconds: '-1'\n" + kTryHelp},
        {{"-w", "1", "--wait", "key", "--", "true"}, 2, "", "moxlock: give -w or --wait once\n" + kTryHelp},
        {{"-E", "256", "key", "--", "true"}, 2, "", "moxlock: invalid exit code: '256' (0-255)\n" + kTryHelp},
        {{"-d", Dir(), "--status", "key"}, 2, "", "moxlock: --status takes only -d DIR\n" + kTryHelp},
        {{"--check"}, 2, "", "moxlock: option --check needs a value\n" + kTryHelp},
        {{"--check", Dir(), "key"}, 2, "", "moxlock: --check takes only its folder\n" + kTryHelp},
        {{"-d", Dir(), "--check", Dir()}, 2, "", "moxlock: --check takes only its folder\n" + kTryHelp},
        {{"-d", Dir(), "Data Base", "--", "true"}, 2, "", "The keyname is invalid: data base\n"},
        {{"-d", Missing, "key", "--", "true"}, 2, "",
         "TMoxLocker.SetSharedDirectory:SharedDirectory: " + Missing + " is not accessable.\n"},
        {{"-d", Missing, "Bad Key", "--", "true"}, 2, "", "The keyname is invalid: bad key\n"},
        {{"-d", Missing, "--status"}, 2, "",
         "TMoxLocker.SetSharedDirectory:SharedDirectory: " + Missing + " is not accessable.\n"},
        {{"-d", Dir(), "key", "--", "no-such-command-anywhere"}, 127, "",
         "moxlock: no-such-command-anywhere: No such file or directory\n"},
        {{"-d", Dir(), "key", "--", Dir()}, 126, "", "moxlock: " + Dir() + ": Permission denied\n"},
        {{"-d", Dir(), "key", "--", "sh", "-c", "exit 7"}, 7, "", ""},
        {{"-d", Dir(), "key", "--", "sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
        {{"-d", Dir(), "-w", "0.5", "-E", "3", "Key", "--", "sh", "-c", "test -f " + Path("key") + " && echo held"},
         0, "held\n", ""},
        {{"-d", Dir(), "--status"}, 0, "", ""},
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
    EXPECT_EQ(RunMoxlock({"--check", Dir() + "missing/"}).Code, 1);
}

TEST_F(Moxlock, RefusedWhileAnotherProcessHoldsAndRunsAfterRelease) {
    ChildProcess Holder({LockHelperPath(), "hold", Dir(), "database"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    const std::string Refused = "Failed to lock Database (because it is in use).\n";
    const Outcome Plain = RunMoxlock({"-d", Dir(), "Database", "--", "echo", "ran"});
    EXPECT_EQ(Plain.Code, 1);
    EXPECT_EQ(Plain.Out, "");
    EXPECT_EQ(Plain.Err, Refused);
    const Outcome WithCode = RunMoxlock({"-d", Dir(), "-E", "42", "Database", "--", "echo", "ran"});
    EXPECT_EQ(WithCode.Code, 42);
    EXPECT_EQ(WithCode.Err, Refused);

    const auto Start = Clock::now();
    const Outcome TimedOut = RunMoxlock({"-d", Dir(), "-w", "0.3", "Database", "--", "echo", "ran"});
    EXPECT_GE(Clock::now() - Start, 300ms);
    EXPECT_EQ(TimedOut.Code, 1);
    EXPECT_EQ(TimedOut.Out, "");
    EXPECT_EQ(TimedOut.Err, Refused);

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
    EXPECT_EQ(RunProgram({LockHelperPath(), "try", Dir(), "k"}), 1);
    EXPECT_EQ(RunMoxlock({"-d", Dir(), "--status"}).Out, "k\theld\t" + CommandPid + "\n");

    Running.CloseInput();  // the command ends; nobody deletes its file
    const Outcome Later = RunMoxlock({"-d", Dir(), "-w", "20", "k", "--", "echo", "ran"});
    EXPECT_EQ(Later.Code, 0);
    EXPECT_EQ(Later.Out, "ran\n");
}

TEST_F(Moxlock, StatusShowsHeldFreeAndUnknownFilesAndTouchesNone) {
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
    EXPECT_EQ(Status.Err, "");
    EXPECT_EQ(Status.Out, "busy\theld\t" + std::to_string(Holder.Pid()) + "\n" +
                              "foreign\theld\t" + std::to_string(Flock.Pid()) + "\n" +
                              "mine\theld\t" + std::to_string(::getpid()) + "\n" +
                              "planted\tunknown\t-\n"
                              "stale\tfree\t-\n");
    // The holders still hold, and the leftover was not emptied.
    EXPECT_EQ(RunProgram({LockHelperPath(), "try", Dir(), "busy"}), 1);
    EXPECT_EQ(RunProgram({"/usr/bin/flock", "-n", Path("foreign"), "true"}), 1);
    EXPECT_EQ(std::filesystem::file_size(Path("stale")), 1u);

    // A folder without a final '/' is a plain prefix, as in the library:
    // its lock files lie beside it, their names starting with its name.
    const std::string Prefix = Dir() + "pre";
    std::filesystem::create_directory(Prefix);
    std::ofstream(Prefix + "fix.lck");
    std::ofstream(Prefix + "/inside.lck");
    EXPECT_EQ(RunMoxlock({"-d", Prefix, "--status"}).Out, "fix\tfree\t-\n");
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

}  // namespace
