// What is installed beside moxlock: its manual page and its bash completion,
// tried as man and bash use them, and held against moxlock --help so that
// none of the three forgets an option.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MoxlockRun.h"
#include "TestSupport.h"

namespace {

std::string Quoted(const std::string& Word) {
    std::string Out = "'";
    for (const char Char : Word) {
        Out += Char == '\'' ? std::string("'\\''") : std::string(1, Char);
    }
    return Out + "'";
}

// What the completion offers for the command line Words, the last word being
// the one under the cursor - as bash calls it on TAB.
std::vector<std::string> Complete(const std::vector<std::string>& Words) {
    const std::string MoxlockFolder = std::filesystem::path(MOXLOCK).parent_path().string();
    std::string Script = "PATH=" + Quoted(MoxlockFolder) + ":$PATH; source " + Quoted(COMPLETION) + " || exit 9; COMP_WORDS=(";
    for (const std::string& Word : Words) Script += Quoted(Word) + " ";
    Script += "); COMP_CWORD=" + std::to_string(Words.size() - 1) + "; COMPREPLY=(); " +
              "_moxlock moxlock \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"; " +
              "printf '%s\\n' \"${COMPREPLY[@]}\"";
    const Outcome Got = RunCapturing({"bash", "--norc", "--noprofile", "-c", Script});
    EXPECT_EQ(Got.Code, 0) << Got.Err;
    EXPECT_EQ(Got.Err, "");
    std::vector<std::string> Offered;
    std::istringstream Lines(Got.Out);
    for (std::string Line; std::getline(Lines, Line);) {
        if (!Line.empty()) Offered.push_back(Line);
    }
    std::sort(Offered.begin(), Offered.end());
    return Offered;
}

std::set<std::string> LongOptionsIn(const std::string& Text) {
    std::set<std::string> Found;
    const std::regex LongOption("--[a-z][a-z-]*[a-z]");
    for (auto It = std::sregex_iterator(Text.begin(), Text.end(), LongOption); It != std::sregex_iterator(); ++It) {
        Found.insert(It->str());
    }
    return Found;
}

std::string ContentOfFile(const char* Path) {
    std::ifstream In(Path);
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

TEST(MoxlockManual, RendersWithoutWarningsAndNamesEveryOption) {
    const Outcome Groff = RunCapturing({"groff", "-ww", "-man", "-z", MANUAL});
    EXPECT_EQ(Groff.Code, 0);
    EXPECT_EQ(Groff.Err, "") << "groff warns";
    const Outcome Man = RunCapturing({"man", "-l", MANUAL});
    EXPECT_EQ(Man.Code, 0) << Man.Err;
    for (const char* Section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
                                "EXAMPLES", "SEE ALSO"}) {
        EXPECT_NE(Man.Out.find(std::string("\n") + Section + "\n"), std::string::npos) << Section;
    }
    // What a user of the etcd store sets, and the limits beside flock(1) and
    // etcdctl lock.
    for (const char* Named : {"flock(1)", "lslocks(8)", "MOXLOCK_TOKEN", "MOXLOCK_ETCD_PASSWORD_FILE",
                              "MOXLOCK_ETCD_CACERT", "MOXLOCK_ETCD_CERT", "MOXLOCK_ETCD_KEY", "Limit of interoperation",
                              "etcdctl lock", "1 (or -E's code)"}) {
        EXPECT_NE(Man.Out.find(Named), std::string::npos) << Named;
    }
    // Every long option of --help is in the manual.
    std::string Source = ContentOfFile(MANUAL);
    Source = std::regex_replace(Source, std::regex(R"(\\-)"), "-");
    for (const std::string& Option : LongOptionsIn(RunMoxlock({"--help"}).Out)) {
        EXPECT_NE(Source.find(Option), std::string::npos) << Option;
    }
}

TEST(MoxlockCompletion, OffersEveryLongOptionOfHelp) {
    const std::set<std::string> InHelp = LongOptionsIn(RunMoxlock({"--help"}).Out);
    ASSERT_GE(InHelp.size(), 9u);
    const std::vector<std::string> Offered = Complete({"moxlock", "--"});
    EXPECT_EQ(std::set<std::string>(Offered.begin(), Offered.end()), InHelp);
    const std::vector<std::string> Short = Complete({"moxlock", "-"});
    for (const char* Option : {"-d", "-c", "-n", "-w", "-E", "-s", "-x", "-e", "-F", "-o", "-u", "-q", "-h", "-V"}) {
        EXPECT_NE(std::find(Short.begin(), Short.end(), Option), Short.end()) << Option;
    }
}

TEST(MoxlockCompletion, OffersFoldersKeysAndTheCommand) {
    TempFolder Folder;
    const std::string D = Folder.Dir();
    for (const char* Name : {"alpha.lck", "beta.lck", "bravo.lck", "Gamma.lck", "notes.txt", "subfile"}) {
        std::ofstream(Folder.File(Name)) << "";
    }
    std::filesystem::create_directory(Folder.File("sub"));
    using Words = std::vector<std::string>;
    struct Case {
        Words Line;
        Words Offered;
    };
    const Words Keys = {"alpha", "beta", "bravo"};
    const Case Cases[] = {
        // The keys of the folder given so far, however it was given.
        {{"moxlock", "-d", D, ""}, Keys},
        {{"moxlock", "-d", D, "b"}, {"beta", "bravo"}},
        {{"moxlock", "-d" + D, ""}, Keys},
        {{"moxlock", "--directory=" + D, ""}, Keys},
        {{"moxlock", "--dir", D, "-E7", ""}, Keys},
        {{"moxlock", "-qd", D, "-w", "5", ""}, Keys},
        {{"moxlock", "-qd" + D, "--wait", "2", "al"}, {"alpha"}},
        // Without -d the word may also be flock(1)'s FILE.
        {{"moxlock", D + "no"}, {D + "notes.txt"}},
        {{"moxlock", "-n", D + "su"}, {D + "sub", D + "subfile"}},
        // Folders only where a folder is wanted.
        {{"moxlock", "-d", D + "su"}, {D + "sub"}},
        {{"moxlock", "-qd", D + "su"}, {D + "sub"}},
        {{"moxlock", "--check", D + "su"}, {D + "sub"}},
        // Nothing to offer for a number.
        {{"moxlock", "-d", D, "-w", ""}, {}},
        {{"moxlock", "-E", ""}, {}},
        // After the key, "--" or -c; after "--", a program moxlock can run:
        // no shell keyword, alias or function (bash's "while", "if"), and
        // a builtin only where PATH has it as a file too ("true" does).
        {{"moxlock", "-d", D, "alpha", ""}, {"--", "--command", "-c"}},
        {{"moxlock", "-d", D, "alpha", "-c", ""}, {}},
        {{"moxlock", "-d", D, "alpha", "--", "moxloc"}, {"moxlock"}},
        {{"moxlock", "alpha", "--", "whil"}, {}},
        {{"moxlock", "alpha", "--", "functio"}, {}},
        {{"moxlock", "alpha", "--", "times"}, {}},  // a builtin, and no file
        {{"moxlock", "alpha", "--", "tru"}, {"true", "truncate"}},
    };
    for (const Case& C : Cases) {
        std::string Shown;
        for (const std::string& Word : C.Line) Shown += " '" + Word + "'";
        EXPECT_EQ(Complete(C.Line), C.Offered) << Shown;
    }
}

}  // namespace
