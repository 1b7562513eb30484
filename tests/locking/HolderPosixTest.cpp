// Who holds a key: holder records (their format, written and read), Holder()
// on local and network folders, fencing tokens, and the notice of a lost
// hold. Network folders are local ones that the store's system-call table
// makes answer as NFS.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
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
        TwoLockers::SetUp();
    }
    void TearDown() override { gFolderSysCalls = kRealFolderSysCalls; }
};

TEST_F(NetworkHolder, RecordsCarryTheHolderAndATokenThatGrows) {
    const std::string Path = FFolder.File("database.lck");
    std::uint64_t Last = 0;
    for (int Round = 0; Round < 3; ++Round) {
        auto Lock = (Round % 2 ? FSecond : FFirst).Acquire("database");
        ASSERT_NE(Lock, nullptr);
        EXPECT_GT(Lock->FencingToken(), Last);
        Last = Lock->FencingToken();
        const auto Written = ParseHolderRecord(ContentOf(Path));
        ASSERT_TRUE(Written.has_value()) << ContentOf(Path);
        EXPECT_TRUE(Written->Held);
        EXPECT_EQ(Written->Token, Last);
        EXPECT_EQ(Written->Holder.Pid, ::getpid());
        const std::optional<TMoxHolder> Holder = (Round % 2 ? FFirst : FSecond).Holder("database");
        ASSERT_TRUE(Holder.has_value());
        EXPECT_TRUE(Holder->Verified);
        EXPECT_EQ(Holder->FencingToken, Last);
    }
    const auto Left = ParseHolderRecord(ContentOf(Path));
    ASSERT_TRUE(Left.has_value());
    EXPECT_FALSE(Left->Held) << "the give-up says the key is free";
    EXPECT_EQ(Left->Token, Last) << "and keeps the token for the next holder";
    EXPECT_FALSE(FFirst.Holder("database").has_value());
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

    TMoxHolder Elsewhere = Gone;
    Elsewhere.Host = "another-host";
    WriteFile(Path, FormatHolderRecord(Elsewhere));
    const std::optional<TMoxHolder> Holder = FFirst.Holder("database");
    ASSERT_TRUE(Holder.has_value());
    EXPECT_FALSE(Holder->Verified);
    EXPECT_EQ(Holder->Host, "another-host");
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
