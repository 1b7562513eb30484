// moxlock in flock(1)'s place: the same invocations, run against both, end
// with the same exit codes, output and lock files.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MoxlockRun.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Who already holds the file when the tool starts. The test process takes this lock itself,
// through its own open of the file, so the tool meets it as a stranger's.
enum class THolder { None, Exclusive, Shared, ExclusiveFor300ms };

// One row of the table. RunAs runs it once for each tool, filling the placeholders in afresh, so
// the same arguments serve both.
struct FlockCase {
    std::vector<std::string> Args;  // "@F": a plain file, "@DIR": a folder, "@TOOL": the program under test
    THolder Holder;
    // A command killed by a signal counts as 128 plus the signal's number: kill -TERM $$ gives 128
    // + 15 = 143.
    int Code;         // flock(1)'s exit code
    std::string Out;  // what the command printed
};

// The search goes on behind the text just put in, so a With that contains What is not replaced
// again and the loop ends. What must not be empty: an empty one is found at every position.
std::string Replaced(std::string Text, const std::string& What, const std::string& With) {
    for (std::size_t At = Text.find(What); At != std::string::npos; At = Text.find(What, At + With.size())) {
        Text.replace(At, What.size(), With);
    }
    return Text;
}

// Runs one case to its end inside Folder: fills in the placeholders, takes the lock the case asks
// for, starts the tool and lets go of whatever is still held. Folder should be new for each call,
// since a lock file left by an earlier run would show in the listing compared afterwards.
Outcome RunAs(const std::string& Tool, const FlockCase& Case, const TempFolder& Folder) {
    const std::string File = Folder.File("f");
    const std::string Program = Tool == "flock" ? "flock" : MOXLOCK;
    // A script runs the tool itself.
    std::vector<std::string> Argv;
    // A case without arguments runs the bare program; testing for empty first keeps Args[0] from
    // being read there.
    if (Case.Args.empty() || Case.Args[0] != "sh") Argv.push_back(Program);
    for (const std::string& Arg : Case.Args) {
        // Placeholders are replaced anywhere in an argument, so they work inside a script too:
        // "flock -n @F true; echo $?" gets the real path.
        Argv.push_back(Replaced(Replaced(Replaced(Arg, "@TOOL", Program), "@DIR", Folder.File("dir")), "@F", File));
    }
    ::mkdir(Folder.File("dir").c_str(), 0755);
    int Held = -1;
    if (Case.Holder != THolder::None) {
        // Close-on-exec matters: a flock lock lasts until every copy of its descriptor is closed,
        // so a copy inherited by the tool would keep the file locked after the close here, and a
        // waiting tool would never get it.
        Held = ::open(File.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_EQ(::flock(Held, Case.Holder == THolder::Shared ? LOCK_SH : LOCK_EX), 0);
    }
    std::thread Giver;
    // RunCapturing returns only when the tool has ended, so the lock must be given up from another
    // thread while the tool waits.
    if (Case.Holder == THolder::ExclusiveFor300ms) {
        Giver = std::thread([&] {
            std::this_thread::sleep_for(300ms);
            ::close(Held);
            // Marks the descriptor as closed, so that the close after the join does not hit a
            // number that may since belong to another file.
            Held = -1;
        });
    }
    Outcome Result = RunCapturing(Argv);
    // Joined before Held is read: the thread writes it, and refers to this function's locals.
    if (Giver.joinable()) Giver.join();
    if (Held >= 0) ::close(Held);
    return Result;
}

// Each row is checked twice: flock(1) against the table, then moxlock against what flock(1) just
// did.
TEST(FlockDropIn, EveryInvocationEndsAsWithFlock) {
    const std::vector<FlockCase> Cases = {
        {{"@F", "true"}, THolder::None, 0, ""},
        {{"@F", "sh", "-c", "echo ran; exit 5"}, THolder::None, 5, "ran\n"},
        {{"@F", "-c", "echo $0; exit 7"}, THolder::None, 7, "*"},
        {{"@F", "--command", "exit 3"}, THolder::None, 3, ""},
        {{"@F", "sh", "-c", "kill -TERM $$"}, THolder::None, 143, ""},
        {{"@F", "no-such-command-here"}, THolder::None, 69, ""},
        {{"-n", "@F", "true"}, THolder::None, 0, ""},
        {{"--nb", "-s", "@F", "true"}, THolder::None, 0, ""},
        {{"-x", "-s", "@F", "true"}, THolder::None, 0, ""},
        {{"-e", "@F", "true"}, THolder::None, 0, ""},
        {{"-o", "@F", "true"}, THolder::None, 0, ""},
        {{"-u", "@F", "true"}, THolder::None, 0, ""},
        {{"-F", "@F", "sh", "-c", "echo $PPID >/dev/null; exit 4"}, THolder::None, 4, ""},
        {{"@DIR", "true"}, THolder::None, 0, ""},
        {{"/nonexistent-folder-of-moxlock/f", "true"}, THolder::None, 66, ""},
        // The command runs while the file is locked, with or without -o.
        {{"@F", "sh", "-c", "flock -n @F true; echo $?"}, THolder::None, 0, "1\n"},
        {{"-o", "@F", "sh", "-c", "flock -n @F true; echo $?"}, THolder::None, 0, "1\n"},
        // Held by another: refused at once, after a time, or waited for.
        {{"-n", "@F", "true"}, THolder::Exclusive, 1, ""},
        {{"--nonblock", "-E", "7", "@F", "true"}, THolder::Exclusive, 7, ""},
        {{"--conflict-exit-code", "0", "-n", "@F", "true"}, THolder::Exclusive, 0, ""},
        {{"-w", "0.2", "@F", "echo ran"}, THolder::Exclusive, 1, ""},
        {{"--timeout", "0", "@F", "true"}, THolder::Exclusive, 1, ""},
        {{"-s", "-n", "@F", "true"}, THolder::Exclusive, 1, ""},
        {{"-s", "-n", "@F", "true"}, THolder::Shared, 0, ""},
        {{"-n", "@F", "true"}, THolder::Shared, 1, ""},
        {{"@F", "echo", "waited"}, THolder::ExclusiveFor300ms, 0, "waited\n"},
        {{"--wait", "10", "@F", "echo", "waited"}, THolder::ExclusiveFor300ms, 0, "waited\n"},
        // The descriptor form.
        {{"sh", "-c", "exec 9>>@F; @TOOL -n 9 && @TOOL -u 9 && @TOOL -s 9 && echo locked"}, THolder::None, 0, "locked\n"},
        {{"sh", "-c", "exec 9>>@F; @TOOL -n 9; echo $?"}, THolder::Exclusive, 0, "1\n"},
        {{"sh", "-c", "@TOOL 9"}, THolder::None, 65, ""},
        // Usage errors.
        {{"@F"}, THolder::None, 64, ""},
        {{"@F", "-c"}, THolder::None, 64, ""},
        {{"@F", "-c", "true", "extra"}, THolder::None, 64, ""},
        {{"-F", "-o", "@F", "true"}, THolder::None, 64, ""},
        {{"-E", "256", "@F", "true"}, THolder::None, 64, ""},
        {{"-w", "soon", "@F", "true"}, THolder::None, 64, ""},
        // ...and those found while the options are read.
        {{}, THolder::None, 64, ""},
        {{"-n"}, THolder::None, 64, ""},
        {{"-y", "@F", "true"}, THolder::None, 64, ""},
        {{"-sy", "@F", "true"}, THolder::None, 64, ""},
        {{"--bogus", "@F", "true"}, THolder::None, 64, ""},
        {{"--nb=1", "@F", "true"}, THolder::None, 64, ""},
        {{"--n", "@F", "true"}, THolder::None, 64, ""},
        {{"-w"}, THolder::None, 64, ""},
        {{"-y", "--help"}, THolder::None, 64, ""},
    };
    for (const FlockCase& Case : Cases) {
        std::string Shown;
        for (const std::string& Arg : Case.Args) Shown += " " + Arg;
        SCOPED_TRACE(Shown);
        // A folder for each tool, so that neither finds the other's lock file and the two listings
        // can be compared.
        TempFolder ForFlock, ForMoxlock;
        const Outcome Flock = RunAs("flock", Case, ForFlock);
        // A mismatch here ends the whole test, leaving the later rows untried: the row does not
        // describe the installed flock(1), so comparing moxlock with it would mean little.
        ASSERT_EQ(Flock.Code, Case.Code) << "flock(1) itself: " << Flock.Err;
        const Outcome Moxlock = RunAs("moxlock", Case, ForMoxlock);
        EXPECT_EQ(Moxlock.Code, Flock.Code) << Moxlock.Err;
        // "*" stands for output that depends on the machine, such as the shell's name from echo
        // $0; the two tools need only agree on it.
        if (Case.Out != "*") {
            EXPECT_EQ(Flock.Out, Case.Out);
            EXPECT_EQ(Moxlock.Out, Flock.Out);
        } else {
            EXPECT_EQ(Moxlock.Out, Flock.Out);
        }
        EXPECT_EQ(FilesIn(ForMoxlock.Dir()), FilesIn(ForFlock.Dir())) << "the lock file is never deleted";
    }
}

}  // namespace

namespace {

// A FILE that is a key's lock file is that key: it excludes the key form,
// its holder is named, it goes with the last hold - and it is waited for
// unless told otherwise, as flock(1) waits.
TEST(FlockDropIn, AKeysLockFileIsThatKey) {
    TempFolder Folder;
    const std::string File = Folder.File("k.lck");
    // The exit code 0 comes from test -e, run while the lock is held: the file is there then, and
    // the next check finds it gone.
    EXPECT_EQ(RunMoxlock({File, "sh", "-c", "test -e " + File}).Code, 0);
    EXPECT_TRUE(FilesIn(Folder.Dir()).empty()) << "given back with the last hold";

    // The key form holds k while two runs of the FILE form try it from inside. The first one's
    // code is printed by echo; the second's is the script's last status, so it comes back as
    // Holder.Code, and its --verbose message lands in Holder.Err.
    const Outcome Holder = RunMoxlock(
        {"-d", Folder.Dir(), "k", "--", "sh", "-c",
         std::string(MOXLOCK) + " -n " + File + " true; echo $?; " + MOXLOCK + " --verbose -n " + File + " true"});
    EXPECT_EQ(Holder.Code, 1);
    EXPECT_EQ(Holder.Out, "1\n");

    EXPECT_NE(Holder.Err.find("moxlock: k is held by pid"), std::string::npos) << Holder.Err;

    const std::string Mox = MOXLOCK;
    // The other way round: the FILE form holds and the key form asks. The single quotes leave $?
    // to the inner shell, which prints the key form's code.
    const Outcome Refused =
        RunCapturing({"sh", "-c", Mox + " " + File + " sh -c '" + Mox + " -d " + Folder.Dir() + " -q k -- true; echo $?'"});
    EXPECT_EQ(Refused.Out, "1\n") << "the key form was not refused: " << Refused.Err;
    // The background run holds k for 0.5 s; the 0.2 s pause lets it take the key first, so the
    // FILE form has about 0.3 s to wait. The closing wait lets the background run finish before
    // the folder is listed below.
    const Outcome Waited = RunCapturing(
        {"sh", "-c", Mox + " -d " + Folder.Dir() + " k -- sleep 0.5 & sleep 0.2; " + Mox + " " + File + " echo got; wait"});
    EXPECT_EQ(Waited.Code, 0) << Waited.Err;
    // This is what shows that the second run got the lock: a plain wait returns 0 whatever came
    // before it, so the code above does not tell.
    EXPECT_EQ(Waited.Out, "got\n");
    EXPECT_TRUE(FilesIn(Folder.Dir()).empty());

    // As flock(1): 66 for a lock file that cannot be opened, with the reason.
    const Outcome Missing = RunMoxlock({"/nonexistent-folder-of-moxlock/k.lck", "true"});
    EXPECT_EQ(Missing.Code, 66);
    EXPECT_NE(Missing.Err.find("moxlock: /nonexistent-folder-of-moxlock/: No such file or directory: create the "
                               "folder (mkdir -p /nonexistent-folder-of-moxlock/) or name a file in an existing one"),
              std::string::npos)
        << Missing.Err;
}

}  // namespace
