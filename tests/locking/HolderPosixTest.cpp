// Who holds a key: holder records (their format, written and read), Holder()
// on local and network folders, fencing tokens, and the notice of a lost
// hold. Network folders are local ones that the store's system-call table
// makes answer as NFS.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoxLocker.h"
#include "TestSupport.h"
#include "TwoLockers.h"
#include "HolderRecord.h"
#include "SysCalls.h"

namespace {

using moxlocker_detail::FormatFreeRecord;
using moxlocker_detail::FormatHolderRecord;
using moxlocker_detail::gFolderSysCalls;
using moxlocker_detail::kRealFolderSysCalls;
using moxlocker_detail::ParseHolderRecord;

TEST(HolderRecord, ReadersNeverTrustWhatTheyCannotParse) {
    TMoxHolder Holder;
    Holder.Host = "build-7";
    Holder.BootId = "8c2e6f1a-0b1c-4d2e-9f00-123456789abc";
    Holder.Pid = 4242;
    Holder.ProcessStart = 81723;
    Holder.User = "alice smith";
    Holder.Program = "rsync=\x1b[31m %";  // spaces, '=', an escape, '%'
    Holder.Since = 1765794725;
    Holder.FencingToken = 7;
    const std::string Written = FormatHolderRecord(Holder);
    const auto Read = ParseHolderRecord(Written);
    ASSERT_TRUE(Read.has_value()) << Written;
    EXPECT_TRUE(Read->Held);
    EXPECT_EQ(Read->Token, 7u);
    EXPECT_EQ(Read->Holder.Program, Holder.Program);
    EXPECT_EQ(Read->Holder.User, Holder.User);
    EXPECT_EQ(Read->Holder.Pid, 4242);
    EXPECT_EQ(Read->Holder.Since, 1765794725);
    EXPECT_EQ(Written.find('\x1b'), std::string::npos) << "a control byte written raw";

    // A record that reserves a block of tokens: its token is the block's
    // last, and its holder's own token a field of its own.
    const auto Block = ParseHolderRecord(FormatHolderRecord(Holder, 70));
    ASSERT_TRUE(Block.has_value());
    EXPECT_EQ(Block->Token, 70u) << "every later writer continues above the block";
    EXPECT_EQ(Block->Holder.FencingToken, 7u);

    const auto Free = ParseHolderRecord(FormatFreeRecord(9));
    ASSERT_TRUE(Free.has_value());
    EXPECT_FALSE(Free->Held);
    EXPECT_EQ(Free->Token, 9u);

    const std::string Valid = "moxlock-holder/1 token=3 host=h pid=5\n";
    ASSERT_TRUE(ParseHolderRecord(Valid).has_value());
    EXPECT_TRUE(ParseHolderRecord("moxlock-holder/1 token=3 host=h pid=5 color=blue\n").has_value())
        << "a later version's extra field";
    const char* const Malformed[] = {
        "",
        "moxlock-holder/1 token=3 host=h pid=5",        // cut short: no line end
        "moxlock-holder/2 token=3 host=h pid=5\n",      // another version
        "moxlock-holder/10 token=3 host=h pid=5\n",
        "moxlock-holder/1 host=h pid=5\n",              // no token
        "moxlock-holder/1 token=3 token=4 host=h pid=5\n",
        "moxlock-holder/1 token=-3 host=h pid=5\n",
        "moxlock-holder/1 token=+3 host=h pid=5\n",
        "moxlock-holder/1 token=99999999999999999999999 host=h pid=5\n",
        "moxlock-holder/1 token=3 host=h pid=0\n",
        "moxlock-holder/1 token=3 host=h pid=5x\n",
        "moxlock-holder/1 token=3 host=h%2 pid=5\n",    // a broken escape
        "moxlock-holder/1 token=3 host=h%zz pid=5\n",
        "moxlock-holder/1 token=3 host=h\tx pid=5\n",   // a raw control byte
        "moxlock-holder/1 token=3  host=h pid=5\n",     // an empty field
        "moxlock-holder/1 token=3 host=h pid=5\nmore\n",
        "moxlock-holder/1 token=3 pid=5\n",             // held, but by whom?
        "moxlock-holder/1 token=3 held=4 host=h pid=5\n",  // a holder's token above its block
        "moxlock-holder/1 token=3 held=0 host=h pid=5\n",
        "moxlock-holder/1 token=3 state=busy\n",
        "moxlock-holder/1token=3 host=h pid=5\n",
        "\x7f\x45\x4c\x46\x02\x01\x01\n",
        "pid 4711\n",                                   // another program's idea of a lock file
    };
    for (const char* Text : Malformed) {
        EXPECT_FALSE(ParseHolderRecord(Text).has_value()) << Text;
    }
    EXPECT_FALSE(ParseHolderRecord(std::string(5000, 'x') + "\n").has_value());
}

// The calling process's start time as the kernel tells it to the caller
// itself: the test's own reading, to hold the library's against.
std::uint64_t OwnStartTime() {
    std::ifstream In("/proc/self/stat");
    const std::string Stat((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    std::istringstream Fields(Stat.substr(Stat.rfind(')') + 2));
    std::string Field;
    for (int At = 3; At <= 22; ++At) Fields >> Field;  // the 22nd field
    return std::stoull(Field);
}

// Body run in a forked child; what it says ("" when all is well) comes back.
std::string InChild(const std::function<std::string()>& Body) {
    int Pipe[2];
    if (::pipe(Pipe) != 0) return "no pipe";
    const pid_t Pid = ::fork();
    if (Pid < 0) return std::string("no fork: ") + std::strerror(errno);
    if (Pid == 0) {
        ::close(Pipe[0]);
        const std::string Said = Body();
        (void)!::write(Pipe[1], Said.data(), Said.size());
        ::_exit(0);
    }
    ::close(Pipe[1]);
    std::string Said;
    char Buffer[512];
    ssize_t Got;
    while ((Got = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0) Said.append(Buffer, static_cast<std::size_t>(Got));
    ::close(Pipe[0]);
    int Status = 0;
    while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) Said += " (the child did not exit cleanly)";
    return Said;
}

// What ThisProcess() says of the caller, against the kernel; after it has
// been asked once, and a start-time tick has passed, so that the process
// forked next starts at another time.
std::string NamesItself(const std::string& Who) {
    const TMoxHolder Me = moxlocker_detail::ThisProcess();
    if (Me.Pid != ::getpid()) return Who + ": pid " + std::to_string(Me.Pid) + ", not " + std::to_string(::getpid());
    if (Me.ProcessStart != OwnStartTime()) {
        return Who + ": start " + std::to_string(Me.ProcessStart) + ", the kernel says " + std::to_string(OwnStartTime());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return "";
}

// The process forked next is pid 1 of a new pid namespace (with a user
// namespace when not root); /proc stays the host's.
std::string NewPidNamespace() {
    if (::unshare(CLONE_NEWPID) == 0) return "";
    const int Plain = errno;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0) return "";
    return std::string("skip: no new pid namespace here: ") + std::strerror(Plain) + ", with a user namespace " +
           std::strerror(errno);
}

// A holder's start time tells its process from a later one with its pid:
// it must be the caller's own, in a forked child, and in a pid namespace
// whose /proc is the host's, where /proc/<getpid()> is another process.
TEST(ThisProcess, NamesTheCallerAfterAForkAndInAPidNamespace) {
    ASSERT_EQ(NamesItself("the test"), "");
    EXPECT_EQ(InChild([] { return NamesItself("a forked child"); }), "");

    const std::string Said = InChild([]() -> std::string {
        if (std::string Refused = NewPidNamespace(); !Refused.empty()) return Refused;
        return InChild([]() -> std::string {
            if (std::string Wrong = NamesItself("pid 1 of a new pid namespace"); !Wrong.empty()) return Wrong;
            if (std::string Refused = NewPidNamespace(); !Refused.empty()) return Refused;
            // Pid 1 again, in a child that inherits its parent's memory.
            return InChild([] { return NamesItself("pid 1 forked from pid 1"); });
        });
    });
    if (Said.rfind("skip: ", 0) == 0) GTEST_SKIP() << Said.substr(6);
    EXPECT_EQ(Said, "");
}

TEST_F(TwoLockers, HolderOfALocalKeyIsTheProcessThatHoldsIt) {
    EXPECT_FALSE(FFirst.Holder("Database").has_value()) << "a key nobody holds";
    ChildProcess Helper({LockHelperPath(), "hold", FFolder.Dir(), "database"});
    ASSERT_EQ(Helper.ReadLine(), "held");
    const std::optional<TMoxHolder> Holder = FFirst.Holder("Database");
    ASSERT_TRUE(Holder.has_value());
    EXPECT_EQ(Holder->Pid, Helper.Pid());
    EXPECT_EQ(Holder->Program, "lock_helper");
    EXPECT_TRUE(Holder->Verified);
    EXPECT_EQ(Holder->FencingToken, 0u) << "local holds carry no token";
    EXPECT_THROW(FFirst.Holder("no such key"), EMoxLockerException);
    Helper.CloseInput();
    EXPECT_EQ(Helper.Wait(), 0);
    EXPECT_FALSE(FFirst.Holder("database").has_value());
}

// A query must never be what makes somebody's take fail.
TEST_F(TwoLockers, AskingWhoHoldsAKeyNeverRefusesATake) {
    std::atomic<bool> Stop{false};
    std::thread Asker([&] {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(FFolder.Dir());
        while (!Stop) (void)Locker.Holder("database");
    });
    int Refused = 0;
    for (int I = 0; I < 2000; ++I) Refused += FFirst.Acquire("database") == nullptr;
    Stop = true;
    Asker.join();
    EXPECT_EQ(Refused, 0);
}

constexpr long kNfsMagic = 0x6969;

std::atomic<int> gProbeAnswer{0};
// What the server says of a lock test; kRealAnswer: whatever the real call says.
constexpr int kRealAnswer = -2;
std::atomic<int> gLockAnswer{kRealAnswer};

class NetworkHolder : public TwoLockers {
protected:
    void SetUp() override {
        gProbeAnswer = 0;
        gFolderSysCalls.Fstatfs = [](int Fd, struct statfs* Info) {
            const int Result = kRealFolderSysCalls.Fstatfs(Fd, Info);
            Info->f_type = kNfsMagic;
            return Result;
        };
        gFolderSysCalls.ProbeHeld = [](int) { return gProbeAnswer.load(); };
        gLockAnswer = kRealAnswer;
        gFolderSysCalls.TestLock = [](int Fd) {
            return gLockAnswer == kRealAnswer ? kRealFolderSysCalls.TestLock(Fd) : gLockAnswer.load();
        };
        TwoLockers::SetUp();
    }
    void TearDown() override { gFolderSysCalls = kRealFolderSysCalls; }
};

// The first take writes a record that reserves a block of tokens for its
// process; later takes of that process, finding that record still in the
// file, write nothing and hand out the block's next tokens; a take of
// another process continues above the whole block.
TEST_F(NetworkHolder, RecordsCarryTheHolderAndATokenThatGrows) {
    const std::string Path = FFolder.File("database.lck");
    std::uint64_t Last = 0;
    std::string First;
    for (int Round = 0; Round < 3; ++Round) {
        auto Lock = (Round % 2 ? FSecond : FFirst).Acquire("database");
        ASSERT_NE(Lock, nullptr);
        EXPECT_GT(Lock->FencingToken(), Last);
        Last = Lock->FencingToken();
        const auto Written = ParseHolderRecord(ContentOf(Path));
        ASSERT_TRUE(Written.has_value()) << ContentOf(Path);
        EXPECT_TRUE(Written->Held);
        EXPECT_EQ(Written->Holder.Pid, ::getpid());
        if (Round == 0) {
            First = ContentOf(Path);
            EXPECT_EQ(Written->Holder.FencingToken, Last);
            EXPECT_GT(Written->Token, Last + 1) << "no block reserved";
        } else {
            EXPECT_EQ(ContentOf(Path), First) << "a take within the block wrote";
            EXPECT_LE(Last, Written->Token) << "a token handed out beyond the block";
        }
        const std::optional<TMoxHolder> Holder = (Round % 2 ? FFirst : FSecond).Holder("database");
        ASSERT_TRUE(Holder.has_value());
        EXPECT_TRUE(Holder->Verified);
        EXPECT_EQ(Holder->FencingToken, Last);
    }
    // The give-up writes nothing (a round trip to the server saved): the
    // record stays, with its block for the next holder, and a reader finds
    // that its holder - alive, but no longer holding - is not the holder.
    EXPECT_EQ(ContentOf(Path), First);
    EXPECT_FALSE(FFirst.Holder("database").has_value());
    EXPECT_FALSE(FSecond.Holder("database").has_value());

    // Another process - a forked child, which inherits the block - takes
    // above the whole block and writes a record of its own; this process
    // then finds a record not its own, and continues above the child's.
    const std::uint64_t Through = ParseHolderRecord(First)->Token;
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    const pid_t Child = ::fork();
    if (Child == 0) {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(FFolder.Dir());
        auto Lock = Locker.Acquire("database");
        const std::uint64_t Token = Lock ? Lock->FencingToken() : 0;
        (void)!::write(Pipe[1], &Token, sizeof Token);
        _exit(0);
    }
    ASSERT_GT(Child, 0);
    ::close(Pipe[1]);
    std::uint64_t ChildToken = 0;
    EXPECT_EQ(::read(Pipe[0], &ChildToken, sizeof ChildToken), static_cast<ssize_t>(sizeof ChildToken));
    ::close(Pipe[0]);
    ::waitpid(Child, nullptr, 0);
    EXPECT_EQ(ChildToken, Through + 1) << "the child used its parent's block";
    const auto Childs = ParseHolderRecord(ContentOf(Path));
    ASSERT_TRUE(Childs.has_value());
    EXPECT_EQ(Childs->Holder.Pid, Child);
    auto Lock = FFirst.Acquire("database");
    ASSERT_NE(Lock, nullptr);
    EXPECT_EQ(Lock->FencingToken(), Childs->Token + 1);
    const auto Now = ParseHolderRecord(ContentOf(Path));
    ASSERT_TRUE(Now.has_value());
    EXPECT_EQ(Now->Holder.Pid, ::getpid());
    EXPECT_EQ(Now->Holder.FencingToken, Lock->FencingToken());
}

// A record outlives a holder that died. On its own host a reader can tell
// (process id, start time, boot id); a record of another host it cannot
// check, and says so.
TEST_F(NetworkHolder, StaleRecordsOfThisHostAreNotBelievedOthersAreUnverified) {
    const std::string Path = FFolder.File("database.lck");
    TMoxHolder Gone = moxlocker_detail::ThisProcess();
    Gone.ProcessStart += 1;  // this pid, but another process's start: a reused pid
    Gone.FencingToken = 4;
    WriteFile(Path, FormatHolderRecord(Gone));
    EXPECT_FALSE(FFirst.Holder("database").has_value());

    // Another host's record is believed only while the server says that
    // somebody holds the file exclusively: records stay after the give-up.
    TMoxHolder Elsewhere = Gone;
    Elsewhere.Host = "another-host";
    WriteFile(Path, FormatHolderRecord(Elsewhere));
    const struct {
        int Server;
        bool Named;
    } Answers[] = {{F_WRLCK, true}, {F_UNLCK, false}, {F_RDLCK, false}, {-1, false}};
    for (const auto& Answer : Answers) {
        gLockAnswer = Answer.Server;
        const std::optional<TMoxHolder> Holder = FFirst.Holder("database");
        ASSERT_EQ(Holder.has_value(), Answer.Named) << "the server answers " << Answer.Server;
        if (Holder) {
            EXPECT_FALSE(Holder->Verified);
            EXPECT_EQ(Holder->Host, "another-host");
        }
    }
    gLockAnswer = kRealAnswer;
    // A take after it continues its tokens.
    auto Lock = FFirst.Acquire("database");
    ASSERT_NE(Lock, nullptr);
    EXPECT_EQ(Lock->FencingToken(), 5u);
}

TEST_F(NetworkHolder, TokensGrowStrictlyFromHolderToHolderAcrossProcesses) {
    struct Shared {
        std::atomic<unsigned long long> Last;
        std::atomic<long> Holds;
        std::atomic<long> Backwards;
    };
    auto* State = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(State, MAP_FAILED);
    new (State) Shared{};
    std::vector<pid_t> Children;
    for (int Process = 0; Process < 3; ++Process) {
        const pid_t Pid = ::fork();
        if (Pid == 0) {
            TMoxLocker Locker;  // the overridden table is inherited
            Locker.SetSharedDirectory(FFolder.Dir());
            // Churn until the three together have made enough holds, not for
            // a fixed time: under ThreadSanitizer on a busy machine 800 ms
            // gave 5. The deadline only ends a run that cannot get there.
            const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (State->Holds.load() < 60 && std::chrono::steady_clock::now() < End) {
                if (auto Lock = Locker.Acquire("database")) {
                    const unsigned long long Token = Lock->FencingToken();
                    if (Token <= State->Last.exchange(Token)) State->Backwards.fetch_add(1);
                    State->Holds.fetch_add(1);
                }
            }
            _exit(0);
        }
        Children.push_back(Pid);
    }
    for (const pid_t Pid : Children) ::waitpid(Pid, nullptr, 0);
    EXPECT_EQ(State->Backwards.load(), 0);
    EXPECT_GT(State->Holds.load(), 20);
    ::munmap(State, sizeof(Shared));
}

// Whatever a crash, an older writer or another program left in the file,
// the next token is larger than the last one that can be read there; where
// none can be read, or the largest was issued, the take is refused with a
// reason rather than starting again at 1 or wrapping to 0.
TEST_F(NetworkHolder, TokensNeverGoBackWhateverTheFileHolds) {
    const std::string Held = "moxlock-holder/1 token=42 host=h pid=5 since=1765794725\n";
    const std::string Max = "18446744073709551615";
    struct Case {
        const char* What;
        std::string Content;
        std::uint64_t Next;  // 0: refused
    };
    const Case Cases[] = {
        {"a free record", "moxlock-holder/1 token=42 state=free\n", 43},
        {"a free record over the tail of a longer one",
         "moxlock-holder/1 token=42 state=free\n" + Held.substr(37), 43},
        {"a second line", Held + "second line\n", 43},
        {"NULs after the line", Held + std::string(40, '\0'), 43},
        {"NULs in the line", "moxlock-holder/1 token=42 host" + std::string(40, '\0'), 43},
        {"cut short after the token", "moxlock-holder/1 token=42 host=h pi", 43},
        {"5,000 bytes in one line", "moxlock-holder/1 token=42 host=h pid=5 program=" + std::string(5000, 'x') + "\n", 43},
        {"cut short in the token", "moxlock-holder/1 token=4", 0},
        {"NULs only", std::string(64, '\0'), 0},
        {"5,000 bytes of something else", std::string(5000, 'x'), 0},
        {"another program's lock file", "pid 4711\n", 0},
        {"the token before the largest", "moxlock-holder/1 token=18446744073709551614 state=free\n", 0xffffffffffffffffULL},
        {"the largest token", "moxlock-holder/1 token=" + Max + " state=free\n", 0},
    };
    const std::string Path = FFolder.File("database.lck");
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        WriteFile(Path, C.Content);
        auto Lock = FFirst.Acquire("database");
        if (C.Next == 0) {
            EXPECT_EQ(Lock, nullptr);
            EXPECT_EQ(FFirst.LastRefusal().Reason, TMoxRefusalReason::Other);
            EXPECT_FALSE(FFirst.LastRefusal().Detail.empty()) << "the refusal says why";
            EXPECT_EQ(ContentOf(Path), C.Content) << "a file whose token is unknown is left as it was";
            continue;
        }
        ASSERT_NE(Lock, nullptr) << MoxRefusalText(FFirst.LastRefusal().Reason);
        EXPECT_EQ(Lock->FencingToken(), C.Next);
        const std::optional<TMoxHolder> Holder = FSecond.Holder("database");
        ASSERT_TRUE(Holder.has_value()) << "the record written is trusted whole";
        EXPECT_EQ(Holder->FencingToken, C.Next);
        Lock.reset();
        const auto Left = ParseHolderRecord(ContentOf(Path));
        ASSERT_TRUE(Left.has_value()) << "a record trusted whole stays after the give-up: " << ContentOf(Path);
        EXPECT_EQ(Left->Holder.FencingToken, C.Next);
        EXPECT_GE(Left->Token, C.Next);
        EXPECT_FALSE(FSecond.Holder("database").has_value()) << "but names no holder once given up";
        if (C.Next == 0xffffffffffffffffULL) {
            EXPECT_EQ(FFirst.Acquire("database"), nullptr) << "a token past the largest, or 0";
            EXPECT_EQ(FFirst.LastRefusal().Reason, TMoxRefusalReason::Other);
        }
    }
}

// A holder that dies at any system call of its take or give-up - before the
// call or just after it - leaves a file from which the next take continues
// the tokens: never below the last one handed out, never back at 1.
std::atomic<int> gCallsLeft{-1};
std::atomic<bool> gDieAfter{false};
constexpr int kDied = 99;

void MaybeDie(bool After) {
    if (After == gDieAfter.load() && gCallsLeft.fetch_sub(1) == 0) _exit(kDied);
}

TEST_F(NetworkHolder, AHolderThatDiesAtAnyCallNeverSendsTokensBack) {
    const std::string Path = FFolder.File("database.lck");
    WriteFile(Path, "moxlock-holder/1 token=41 state=free\n");
    std::uint64_t Last = 41;
    int Deaths = 0;
    bool Finished = false;
    for (int Call = 0; Call < 40 && !Finished; ++Call) {
        for (const bool After : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "death " << (After ? "after" : "before") << " call " << Call);
            int Pipe[2];
            ASSERT_EQ(::pipe(Pipe), 0);
            const pid_t Pid = ::fork();
            if (Pid == 0) {
                ::close(Pipe[0]);
                gCallsLeft = Call;
                gDieAfter = After;
                gFolderSysCalls.Flock = [](int Fd, int Operation) {
                    MaybeDie(false);
                    const int Result = kRealFolderSysCalls.Flock(Fd, Operation);
                    MaybeDie(true);
                    return Result;
                };
                gFolderSysCalls.Pread = [](int Fd, void* Buffer, size_t Size, off_t Offset, bool Direct) {
                    MaybeDie(false);
                    const ssize_t Result = kRealFolderSysCalls.Pread(Fd, Buffer, Size, Offset, Direct);
                    MaybeDie(true);
                    return Result;
                };
                gFolderSysCalls.Pwrite = [](int Fd, const void* Data, size_t Size, off_t Offset, bool Sync) {
                    MaybeDie(false);
                    const ssize_t Result = kRealFolderSysCalls.Pwrite(Fd, Data, Size, Offset, Sync);
                    MaybeDie(true);
                    return Result;
                };
                gFolderSysCalls.Ftruncate = [](int Fd, off_t Length) {
                    MaybeDie(false);
                    const int Result = kRealFolderSysCalls.Ftruncate(Fd, Length);
                    MaybeDie(true);
                    return Result;
                };
                TMoxLocker Locker;
                Locker.SetSharedDirectory(FFolder.Dir());
                if (auto Lock = Locker.Acquire("database")) {
                    const std::uint64_t Token = Lock->FencingToken();
                    (void)!::write(Pipe[1], &Token, sizeof Token);
                }
                _exit(0);
            }
            ASSERT_GT(Pid, 0);
            ::close(Pipe[1]);
            std::uint64_t Handed = 0;
            const bool Told = ::read(Pipe[0], &Handed, sizeof Handed) == sizeof Handed;
            ::close(Pipe[0]);
            int Status = 0;
            ::waitpid(Pid, &Status, 0);
            ASSERT_TRUE(WIFEXITED(Status));
            const int Code = WEXITSTATUS(Status);
            ASSERT_TRUE(Code == 0 || Code == kDied) << Code;
            if (Told) {
                EXPECT_GT(Handed, Last);
                Last = std::max(Last, Handed);
            }
            Deaths += Code == kDied;
            Finished = Finished || Code == 0;

            auto Lock = FFirst.Acquire("database");
            ASSERT_NE(Lock, nullptr) << MoxRefusalText(FFirst.LastRefusal().Reason);
            EXPECT_GT(Lock->FencingToken(), Last) << ContentOf(Path);
            Last = std::max(Last, Lock->FencingToken());
            EXPECT_FALSE(FSecond.Holder("database").has_value() &&
                         FSecond.Holder("database")->Pid == Pid) << "a dead holder named as holding";
        }
    }
    EXPECT_TRUE(Finished) << "the take and give-up never got through";
    EXPECT_GE(Deaths, 6) << "too few calls to mean anything";
}

TEST_F(NetworkHolder, ALostHoldIsAnnouncedAndNoLongerHeld) {
    std::mutex Mutex;
    std::condition_variable Told;
    std::string LostKey;
    FFirst.SetLostHandler([&](const std::string& Key) {
        std::lock_guard Guard(Mutex);
        LostKey = Key;
        Told.notify_all();
    });
    auto Lock = FFirst.Acquire("Database");
    ASSERT_NE(Lock, nullptr);
    EXPECT_TRUE(Lock->IsHeld());
    gProbeAnswer = EIO;  // what an NFSv4 client answers once its lease was lost
    {
        std::unique_lock Guard(Mutex);
        ASSERT_TRUE(Told.wait_for(Guard, std::chrono::seconds(30), [&] { return !LostKey.empty(); }));
    }
    EXPECT_EQ(LostKey, "database");
    EXPECT_FALSE(Lock->IsHeld());
}

}  // namespace
