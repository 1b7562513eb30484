// The SMB paths of the folder store, on a local folder that the store's
// system-call table makes answer as a cifs mount. The fault they guard
// against needs a real cifs client (a refused taker's close on the holder's
// machine drops the holder's lock on the server); what can be checked here is
// the rule that prevents it: no second descriptor of a held lock file on this
// machine, except readers' descriptors opened with open flags of their own.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoxLocker.h"
#include "TestSupport.h"
#include "TwoLockers.h"
#include "FolderAdmin.h"
#include "HolderRecord.h"
#include "smb/HostGate.h"
#include "SysCalls.h"

namespace {

using moxlocker_detail::gFolderSysCalls;
using moxlocker_detail::kMoxGateReaderSlots;
using moxlocker_detail::kRealFolderSysCalls;

constexpr long kSmb2Magic = 0xFE534D42;

std::atomic<int> gLockFileOpens{0};
std::atomic<bool> gMayNotWrite{false};  // the lock file refuses every writable open
std::mutex gOpenFlagsMutex;
std::set<int> gOpenFlags;  // of every open of the lock file that got a descriptor
std::atomic<int> gTurnOpens{0};           // opens of the turnstile for writing
std::atomic<int> gTurnOpensReadable{0};   // of them, readable too
thread_local bool tServerRefuses = false;  // this thread's takes: another machine holds the key

class SmbFolder : public TwoLockers {
protected:
    void SetUp() override {
        gLockFileOpens = 0;
        gMayNotWrite = false;
        gOpenFlags.clear();
        gTurnOpens = 0;
        gTurnOpensReadable = 0;
        // A space of gate names of this test's own: tests that run at the
        // same time never see each other's gates.
        static int Tests = 0;
        FNamespace = "moxlocker-gate-test/" + std::to_string(::getpid()) + "." + std::to_string(++Tests) + "/";
        gFolderSysCalls.GateNamespace = FNamespace.c_str();
        gFolderSysCalls.Fstatfs = [](int Fd, struct statfs* Info) {
            const int Result = kRealFolderSysCalls.Fstatfs(Fd, Info);
            Info->f_type = kSmb2Magic;
            return Result;
        };
        gFolderSysCalls.OpenAt = [](int Dir, const char* Name, int Flags, mode_t Mode) {
            if (std::strcmp(Name, "database.lck.w") == 0 && (Flags & O_ACCMODE) != O_RDONLY) {
                ++gTurnOpens;
                gTurnOpensReadable += (Flags & O_ACCMODE) == O_RDWR ? 1 : 0;
            }
            if (std::strcmp(Name, "database.lck") == 0) {
                if (gMayNotWrite && (Flags & O_ACCMODE) != O_RDONLY) {
                    errno = EACCES;  // refused: no descriptor, no handle
                    return -1;
                }
                ++gLockFileOpens;
                std::lock_guard Guard(gOpenFlagsMutex);
                gOpenFlags.insert(Flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC));  // as the kernel keeps them
            }
            return kRealFolderSysCalls.OpenAt(Dir, Name, Flags, Mode);
        };
        gFolderSysCalls.Flock = [](int Fd, int Operation) {
            if ((Operation & LOCK_UN) == 0 && tServerRefuses) {
                errno = EACCES;  // the server's answer
                return -1;
            }
            return kRealFolderSysCalls.Flock(Fd, Operation);
        };
        TwoLockers::SetUp();
    }
    void TearDown() override { gFolderSysCalls = kRealFolderSysCalls; }

    std::unique_ptr<TMoxLock> Take(TMoxLocker& Locker, TMoxLockMode Mode, const std::string& Key = "database") {
        return Mode == TMoxLockMode::Shared ? Locker.AcquireShared(Key) : Locker.Acquire(Key);
    }

    std::string FNamespace;
};

// A taker of this machine that is in the way is refused before it opens the
// file, in every pairing of modes that must refuse; other keys are not in
// the way, and the key is free again after the holder gives it up.
TEST_F(SmbFolder, ATakerRefusedOnThisMachineNeverOpensTheHeldFile) {
    struct Case {
        TMoxLockMode Holder;
        TMoxLockMode Contender;
    };
    for (const Case& C : {Case{TMoxLockMode::Exclusive, TMoxLockMode::Exclusive},
                          Case{TMoxLockMode::Exclusive, TMoxLockMode::Shared},
                          Case{TMoxLockMode::Shared, TMoxLockMode::Exclusive}}) {
        SCOPED_TRACE(testing::Message() << "holder shared " << (C.Holder == TMoxLockMode::Shared)
                                        << ", contender shared " << (C.Contender == TMoxLockMode::Shared));
        auto Held = Take(FFirst, C.Holder);
        ASSERT_NE(Held, nullptr);
        const int OpensBefore = gLockFileOpens;
        EXPECT_EQ(Take(FSecond, C.Contender), nullptr);
        EXPECT_EQ(FSecond.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
        EXPECT_EQ(gLockFileOpens - OpensBefore, 0) << "a refused taker opened the held file";
        EXPECT_NE(Take(FSecond, C.Contender, "journal"), nullptr) << "another key was in the way";
        Held.reset();
        EXPECT_NE(Take(FSecond, C.Contender), nullptr);
    }
}

// Readers of one machine share, each through a write-only descriptor, which
// the cifs client never hands another open's handle: as many as come, none
// of them counted against the places of readers that may not write.
TEST_F(SmbFolder, ReadersShareThroughWriteOnlyDescriptorsOfTheirOwn) {
    std::vector<std::unique_ptr<TMoxLocker>> Lockers;
    std::vector<std::unique_ptr<TMoxLock>> Readers;
    for (int Reader = 0; Reader < 2 * kMoxGateReaderSlots + 1; ++Reader) {
        Lockers.push_back(std::make_unique<TMoxLocker>());
        Lockers.back()->SetSharedDirectory(FFolder.Dir());
        Readers.push_back(Lockers.back()->AcquireShared("database"));
        ASSERT_NE(Readers.back(), nullptr) << "reader " << Reader << ": " << Lockers.back()->LastRefusal().Detail;
        EXPECT_EQ(::fcntl(Readers.back()->NativeHandle(), F_GETFL) & O_ACCMODE, O_WRONLY) << "reader " << Reader;
    }
    gMayNotWrite = true;
    auto ReadOnly = FFirst.AcquireShared("database");
    ASSERT_NE(ReadOnly, nullptr) << "a reader that may not write found no place: " << FFirst.LastRefusal().Detail;
    EXPECT_EQ(::fcntl(ReadOnly->NativeHandle(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(FSecond.Acquire("database"), nullptr);
}

// Writers that wait on one machine take the writers' turnstile through
// write-only descriptors, as readers take lock files: two of them would
// otherwise share one handle of it, and one's close would drop the other's
// turn.
TEST_F(SmbFolder, WaitingWritersTakeTheirTurnThroughWriteOnlyDescriptors) {
    auto Reader = FFirst.AcquireShared("database");
    ASSERT_NE(Reader, nullptr);
    TMoxLocker Other;
    Other.SetSharedDirectory(FFolder.Dir());
    auto Waiter = std::async(std::launch::async, [&] { return Other.AcquireWithin("database", std::chrono::milliseconds(400)); });
    EXPECT_EQ(FSecond.AcquireWithin("database", std::chrono::milliseconds(400)), nullptr);
    EXPECT_EQ(Waiter.get(), nullptr);
    EXPECT_GT(gTurnOpens.load(), 0) << "no writer took the turnstile";
    EXPECT_EQ(gTurnOpensReadable.load(), 0) << "a turnstile opened read-write";
}

// Who holds a key is read from the lock file through an open whose flags no
// taker's open has: the cifs client would hand it a taker's handle, and its
// close would drop that taker's lock.
TEST_F(SmbFolder, AskingWhoHoldsAKeyOpensTheFileWithFlagsNoTakerUses) {
    std::vector<std::unique_ptr<TMoxLocker>> Lockers;
    std::vector<std::unique_ptr<TMoxLock>> Held;
    const auto Take = [&](bool Shared) {
        Lockers.push_back(std::make_unique<TMoxLocker>());
        Lockers.back()->SetSharedDirectory(FFolder.Dir());
        Held.push_back(Shared ? Lockers.back()->AcquireShared("database") : Lockers.back()->Acquire("database"));
        ASSERT_NE(Held.back(), nullptr) << Lockers.back()->LastRefusal().Detail;
    };
    Take(false);
    Held.clear();
    Take(true);
    gMayNotWrite = true;
    for (int Reader = 0; Reader < kMoxGateReaderSlots; ++Reader) Take(true);
    std::set<int> Takers;
    {
        std::lock_guard Guard(gOpenFlagsMutex);
        Takers = std::exchange(gOpenFlags, {});
    }
    ASSERT_GE(Takers.size(), static_cast<std::size_t>(kMoxGateReaderSlots + 2));
    (void)FSecond.Holder("database");
    std::lock_guard Guard(gOpenFlagsMutex);
    ASSERT_FALSE(gOpenFlags.empty()) << "the record was not read";
    for (const int Flags : gOpenFlags) EXPECT_EQ(Takers.count(Flags), 0u) << "a taker's open flags: " << std::hex << Flags;
}

// A holder of another machine that dies holding the key (SIGKILL, a crash)
// never marks its record free; the server drops its lock all the same. Its
// record names a holder only while the server still refuses the file to
// others, in the store's answer and in the folder's listing alike.
TEST_F(SmbFolder, ARecordOfAnotherMachineNamesAHolderOnlyWhileTheServerRefusesTheFile) {
    TMoxHolder Elsewhere;
    Elsewhere.Host = "elsewhere";
    Elsewhere.BootId = "0123456789abcdef0123456789abcdef";
    Elsewhere.Pid = 4242;
    Elsewhere.ProcessStart = 7;
    Elsewhere.Since = 1'700'000'000;
    Elsewhere.FencingToken = 3;
    {
        auto Held = FFirst.Acquire("database");  // the lock file, as a take makes it
        ASSERT_NE(Held, nullptr);
    }
    {
        std::ofstream Record(FFolder.Dir() + "database.lck", std::ios::binary | std::ios::trunc);
        Record << moxlocker_detail::FormatHolderRecord(Elsewhere);
    }
    for (const bool ServerRefuses : {true, false}) {
        SCOPED_TRACE(testing::Message() << "the server refuses the file: " << ServerRefuses);
        tServerRefuses = ServerRefuses;
        const std::optional<TMoxHolder> Holder = FSecond.Holder("database");
        const std::vector<TMoxKeyState> Keys = moxlocker_detail::ListFolderKeys(FFolder.Dir(), "database");
        tServerRefuses = false;
        ASSERT_EQ(Keys.size(), 1u);
        EXPECT_EQ(Holder.has_value(), ServerRefuses);
        EXPECT_EQ(Keys[0].Condition == TMoxKeyCondition::Held, ServerRefuses);
        EXPECT_EQ(Keys[0].Holders.size(), ServerRefuses ? 1u : 0u);
        if (Holder) {
            EXPECT_EQ(Holder->Host, "elsewhere");
        }
        if (!Keys[0].Holders.empty()) {
            EXPECT_EQ(Keys[0].Holders[0].Holder.Pid, 4242);
        }
    }
    EXPECT_NE(FSecond.Acquire("database"), nullptr) << FSecond.LastRefusal().Detail;
}

std::set<std::string> GateNamesInUse(const std::string& Namespace);
bool BecomeNobody();
pid_t SquatAsNobody(const std::set<std::string>& Names, bool (*Become)() = BecomeNobody);

// The read-only readers of the places, each on a locker of its own.
struct TPlaceReaders {
    std::vector<std::unique_ptr<TMoxLocker>> Lockers;
    std::vector<std::unique_ptr<TMoxLock>> Readers;
};

// Readers that may not write the lock file (which exists) in every place of
// the gate of Dir's "database"; the case fails where one is refused.
TPlaceReaders FillThePlaces(const std::string& Dir) {
    gMayNotWrite = true;
    TPlaceReaders Places;
    for (int Slot = 0; Slot < kMoxGateReaderSlots; ++Slot) {
        Places.Lockers.push_back(std::make_unique<TMoxLocker>());
        Places.Lockers.back()->SetSharedDirectory(Dir);
        Places.Readers.push_back(Places.Lockers.back()->AcquireShared("database"));
        if (!Places.Readers.back()) {
            ADD_FAILURE() << "reader " << Slot << " refused";
            break;
        }
    }
    return Places;
}

// Gives Path the access list user::rwx user:<User>:<Bits> group::---
// mask::rwx other::---, as the kernel keeps it (little-endian tag,
// permissions, id): what setfacl would.
bool SetAccessList(const std::string& Path, std::uint32_t User, std::uint16_t Bits) {
    const std::uint16_t Entries[][4] = {{1, 7, 0xFFFF, 0xFFFF},
                                        {2, Bits, static_cast<std::uint16_t>(User & 0xFFFF), static_cast<std::uint16_t>(User >> 16)},
                                        {4, 0, 0xFFFF, 0xFFFF}, {0x10, 7, 0xFFFF, 0xFFFF}, {0x20, 0, 0xFFFF, 0xFFFF}};
    std::vector<char> List(4 + sizeof Entries);
    const std::uint32_t Version = 2;
    std::memcpy(List.data(), &Version, 4);
    std::memcpy(List.data() + 4, Entries, sizeof Entries);
    return ::setxattr(Path.c_str(), "system.posix_acl_access", List.data(), List.size(), 0) == 0;
}

// A child process that runs Ready and, if Ready says it got what it came
// for, keeps it until killed; -1 (the child reaped) when it did not.
template <class TReady>
pid_t KeepInAChild(TReady&& Ready) {
    int Told[2];
    if (::pipe(Told) != 0) return -1;
    const pid_t Child = ::fork();
    if (Child == 0) {
        ::close(Told[0]);
        const char Answer = Ready() ? 'y' : 'n';
        (void)!::write(Told[1], &Answer, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(Told[1]);
    char Answer = 'n';
    const bool Answered = Child > 0 && ::read(Told[0], &Answer, 1) == 1;
    ::close(Told[0]);
    if (Child > 0 && (!Answered || Answer != 'y')) {
        ::kill(Child, SIGKILL);
        ::waitpid(Child, nullptr, 0);
    }
    return Answered && Answer == 'y' ? Child : -1;
}

// A child process that takes Dir's "database" as Mode and holds it until
// killed; -1 when it could not take it.
pid_t HoldInAChild(const std::string& Dir, TMoxLockMode Mode) {
    return KeepInAChild([&] {
        static TMoxLocker Locker;
        Locker.SetSharedDirectory(Dir);
        static std::unique_ptr<TMoxLock> Hold =
            Mode == TMoxLockMode::Shared ? Locker.AcquireShared("database") : Locker.Acquire("database");
        return Hold != nullptr;
    });
}

// A child process, whose credentials Become sets from root's to another
// user's, that takes Dir's "database" for writing and holds it until killed;
// -1 when it could not become so or take.
pid_t HoldAs(const std::string& Dir, bool (*Become)()) {
    return KeepInAChild([&] {
        if (!Become() || ::geteuid() == 0) return false;
        // Kept until the child is killed.
        static TMoxLocker Locker;
        Locker.SetSharedDirectory(Dir);
        static std::unique_ptr<TMoxLock> Hold = Locker.Acquire("database");
        return Hold != nullptr;
    });
}

// A holder may open the lock file by credentials that the user database does
// not list for its user: its real group, a supplementary group set by its
// parent, a capability kept across setuid, an access list. It is a taker all
// the same: while it holds, no other taker of this machine opens the file
// beside it. So is a process with those credentials that has bound its gate
// name and not locked the file yet - unless it may not open the file.
TEST_F(SmbFolder, AHolderCountsByTheCredentialsItRunsWith) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another user";
    // daemon: in the user database, which lists no group 4242 for it. Not
    // nobody, whom other cases run as: a process of the holder's user
    // elsewhere may count for a taker that cannot look into processes.
    constexpr uid_t kUser = 1;
    constexpr gid_t kGroup = 4242;  // in no entry of the user database
    struct Case {
        const char* What;
        gid_t Group;      // of the folder and the lock file
        mode_t FolderMode;
        mode_t FileMode;
        bool (*Become)();
        mode_t FileModeOnceHeld = 0;  // a new mode that shuts the holder out, or 0
        bool Listed = false;  // the folder and the file let nobody in by an access list
    };
    const auto InGroup = [] {
        const gid_t Groups[] = {kGroup};
        return ::setgroups(1, Groups) == 0 && ::setresgid(kUser, kUser, kUser) == 0 &&
               ::setresuid(kUser, kUser, kUser) == 0;
    };
    const Case Cases[] = {
        {"real group", kGroup, 0750, 0660,
         [] { return ::setgroups(0, nullptr) == 0 && ::setresgid(kGroup, kGroup, kGroup) == 0 &&
                     ::setresuid(kUser, kUser, kUser) == 0; }},
        {"supplementary group", kGroup, 0750, 0660, InGroup},
        {"a file closed to the holder while it holds", kGroup, 0750, 0660, InGroup, 0600},
        {"access lists", 0, 0700, 0600, InGroup, 0, true},
        {"CAP_DAC_OVERRIDE", 0, 0700, 0600,
         [] {
             if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
                 ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresuid(kUser, kUser, kUser) != 0) {
                 return false;
             }
             struct __user_cap_header_struct Header {_LINUX_CAPABILITY_VERSION_3, 0};
             struct __user_cap_data_struct Data[2] {};
             Data[0].effective = Data[0].permitted = 1U << CAP_DAC_OVERRIDE;
             return ::syscall(SYS_capset, &Header, Data) == 0;
         }},
    };
    const std::string File = FFolder.File("database.lck");
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.What);
        ::close(::open(File.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(::chown(FFolder.Dir().c_str(), 0, C.Group), 0);
        ASSERT_EQ(::chown(File.c_str(), 0, C.Group), 0);
        ASSERT_EQ(::chmod(FFolder.Dir().c_str(), C.FolderMode), 0);
        ASSERT_EQ(::chmod(File.c_str(), C.FileMode), 0);
        if (C.Listed) {
            ASSERT_TRUE(SetAccessList(FFolder.Dir(), kUser, 5) && SetAccessList(File, kUser, 6)) << std::strerror(errno);
        }
        const pid_t Holder = HoldAs(FFolder.Dir(), C.Become);
        ASSERT_GT(Holder, 0) << "the child did not take the key";
        if (C.FileModeOnceHeld != 0) {
            ASSERT_EQ(::chmod(File.c_str(), C.FileModeOnceHeld), 0);
        }
        const std::set<std::string> Names = GateNamesInUse(FNamespace);
        // Refused before opening the file, with the name's user told.
        const auto KeptOut = [&](const char* By) {
            const int Opens = gLockFileOpens;
            for (const TMoxLockMode Mode : {TMoxLockMode::Exclusive, TMoxLockMode::Shared}) {
                EXPECT_EQ(Take(FFirst, Mode), nullptr) << By << ", shared " << (Mode == TMoxLockMode::Shared);
                EXPECT_TRUE(FFirst.LastRefusal().Detail.ends_with(" uid " + std::to_string(kUser)))
                    << By << ": " << FFirst.LastRefusal().Detail;
            }
            EXPECT_EQ(gLockFileOpens, Opens) << By << ": the file was opened beside a taker";
        };
        KeptOut("the holder");
        ::kill(Holder, SIGKILL);
        ::waitpid(Holder, nullptr, 0);
        const pid_t Binder = SquatAsNobody(Names, C.Become);
        ASSERT_GT(Binder, 0);
        if (C.FileModeOnceHeld == 0) {
            KeptOut("a taker inside the gate");
        } else {
            EXPECT_NE(Take(FFirst, TMoxLockMode::Exclusive), nullptr) << FFirst.LastRefusal().Detail;
        }
        ::kill(Binder, SIGKILL);
        ::waitpid(Binder, nullptr, 0);
        EXPECT_NE(Take(FFirst, TMoxLockMode::Exclusive), nullptr) << FFirst.LastRefusal().Detail;
        if (C.Listed) {
            ASSERT_EQ(::removexattr(FFolder.Dir().c_str(), "system.posix_acl_access"), 0);
        }
    }
    ::chown(FFolder.Dir().c_str(), 0, 0);
    ::chmod(FFolder.Dir().c_str(), 0700);
}

// Readers that may not write the file each need a place (open flags no
// other descriptor here has). A reader beyond the places opens nothing and
// is handed nothing: one that does not wait is told why, soon; one that
// waits waits within its deadline, and gets the place that is freed.
TEST_F(SmbFolder, ReadOnlyReadersBeyondThePlacesWaitForOne) {
    ::close(::open(FFolder.File("database.lck").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // The names the places' readers bind, then bound by plain sockets.
    std::set<std::string> Names;
    {
        TPlaceReaders Places = FillThePlaces(FFolder.Dir());
        ASSERT_FALSE(HasFailure());
        Names = GateNamesInUse(FNamespace);
    }
    ASSERT_EQ(Names.size(), static_cast<std::size_t>(kMoxGateReaderSlots));
    std::vector<int> Silent;
    for (const std::string& Name : Names) {
        struct sockaddr_un Address {};
        Address.sun_family = AF_UNIX;
        std::memcpy(Address.sun_path + 1, Name.data(), Name.size());
        Silent.push_back(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::bind(Silent.back(), reinterpret_cast<const struct sockaddr*>(&Address),
                         static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + Name.size())),
                  0);
    }

    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(FFirst.AcquireShared("database"), nullptr) << "one reader too many got in";
    EXPECT_EQ(FFirst.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    EXPECT_NE(FFirst.LastRefusal().Detail.find("places of this machine for readers that may not write"),
              std::string::npos)
        << FFirst.LastRefusal().Detail;
    EXPECT_EQ(FFirst.AcquireSharedWithin("database", std::chrono::milliseconds(300)), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(3)) << "a wait for a place outlived its deadline";

    auto Late = std::async(std::launch::async, [&] { return FFirst.AcquireSharedWithin("database", std::chrono::seconds(20)); });
    ASSERT_EQ(Late.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout)
        << "one reader too many was answered at once: " << MoxRefusalText(FFirst.LastRefusal().Reason);
    ::close(Silent[2]);
    ASSERT_EQ(Late.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the place that was freed stayed empty";
    const auto Held = Late.get();
    ASSERT_NE(Held, nullptr) << MoxRefusalText(FFirst.LastRefusal().Reason);
    const std::set<std::string> Now = GateNamesInUse(FNamespace);
    const std::string Freed = *std::next(Names.begin(), 2);
    const std::string Place = Freed.substr(0, Freed.rfind('.') + 1);
    EXPECT_EQ(std::count_if(Now.begin(), Now.end(), [&](const std::string& Name) { return Name.rfind(Place, 0) == 0; }), 1)
        << "the waiter did not take the place that was freed";
    for (const int Fd : Silent) ::close(Fd);
}

// A take that the server refuses (another machine holds the key) keeps
// neither its descriptor nor its place in the gate between tries: while one
// locker waits, refused by the server again and again, another taker of this
// machine still gets through the gate.
TEST_F(SmbFolder, AWaiterRefusedByTheServerKeepsNoPlaceInTheGate) {
    for (const TMoxLockMode Mode : {TMoxLockMode::Exclusive, TMoxLockMode::Shared}) {
        std::atomic<bool> Waiting{true};
        std::thread Waiter([&] {
            tServerRefuses = true;
            EXPECT_EQ(Mode == TMoxLockMode::Shared
                          ? FFirst.AcquireSharedWithin("database", std::chrono::milliseconds(600))
                          : FFirst.AcquireWithin("database", std::chrono::milliseconds(600)),
                      nullptr);
            Waiting = false;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int Passed = 0;
        while (Waiting) {
            Passed += Take(FSecond, TMoxLockMode::Exclusive) != nullptr ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Waiter.join();
        EXPECT_GT(Passed, 0) << "the waiter kept this machine's other takers out";
    }
}

// The gate spans processes and goes with a holder that dies.
TEST_F(SmbFolder, TheGateSpansProcessesAndGoesWithADeadHolder) {
    const pid_t Child = HoldInAChild(FFolder.Dir(), TMoxLockMode::Exclusive);
    ASSERT_GT(Child, 0) << "the other process did not get the key";
    const int OpensBefore = gLockFileOpens;
    EXPECT_EQ(FFirst.AcquireShared("database"), nullptr);
    EXPECT_EQ(gLockFileOpens - OpensBefore, 0) << "the other process's gate was not seen";
    ::kill(Child, SIGKILL);
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    EXPECT_NE(FFirst.Acquire("database"), nullptr);
}

// Takers that enter the gate at the same moment: never a writer beside
// anybody, never two read-only readers with the same open flags, however
// their binds and looks interleave; write-only readers beside any reader.
TEST_F(SmbFolder, TakersThatChurnThroughTheGateAtOnceNeverMeetInside) {
    const int Folder = ::open(FFolder.Dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(Folder, 0);
    struct stat Info;
    ASSERT_EQ(::fstat(Folder, &Info), 0);
    std::atomic<int> Writers{0};
    std::array<std::atomic<int>, 32> ByFlags{};  // read-only readers inside, by their open flags
    std::atomic<int> WriteOnlyReaders{0};
    const auto Index = [](int Flags) {
        return static_cast<std::size_t>(((Flags & O_APPEND) != 0 ? 1 : 0) + ((Flags & O_DSYNC) != 0 ? 2 : 0) +
                                        ((Flags & O_SYNC) == O_SYNC ? 4 : 0) + ((Flags & O_DIRECT) != 0 ? 8 : 0) +
                                        ((Flags & O_ASYNC) != 0 ? 16 : 0));
    };
    std::atomic<int> Overlaps{0};
    std::array<std::atomic<int>, 6> Entered{};
    std::vector<std::thread> Takers;
    for (int Taker = 0; Taker < 6; ++Taker) {
        Takers.emplace_back([&, Taker] {
            const TMoxLockMode Mode = Taker % 3 == 0 ? TMoxLockMode::Exclusive : TMoxLockMode::Shared;
            const bool WriteOnly = Taker % 3 == 2;
            for (int Round = 0; Round < 300; ++Round) {
                std::unique_ptr<moxlocker_detail::THostGate> Gate;
                if (moxlocker_detail::THostGate::Enter(Folder, Info, "database.lck", Mode, WriteOnly, Gate).Reason ==
                    TMoxRefusalReason::None) {
                    ++Entered[static_cast<std::size_t>(Taker)];
                    if (Mode == TMoxLockMode::Exclusive) {
                        Overlaps += Writers++ != 0 ? 1 : 0;
                        for (const auto& Readers : ByFlags) Overlaps += Readers.load() != 0 ? 1 : 0;
                        Overlaps += WriteOnlyReaders.load() != 0 ? 1 : 0;
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                        --Writers;
                    } else if (WriteOnly) {
                        EXPECT_TRUE(Gate->WriteOnly());
                        ++WriteOnlyReaders;
                        Overlaps += Writers.load() != 0 ? 1 : 0;
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                        --WriteOnlyReaders;
                    } else {
                        auto& Mine = ByFlags[Index(Gate->OpenFlags())];
                        Overlaps += (Mine++ != 0 ? 1 : 0) + (Writers.load() != 0 ? 1 : 0);
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                        --Mine;
                    }
                }
                Gate.reset();
                std::this_thread::sleep_for(std::chrono::microseconds(100 + 50 * Taker));
            }
        });
    }
    for (std::thread& Taker : Takers) Taker.join();
    ::close(Folder);
    EXPECT_EQ(Overlaps, 0);
    for (int Taker = 0; Taker < 6; ++Taker) {
        EXPECT_GT(Entered[static_cast<std::size_t>(Taker)], 0) << "taker " << Taker << " never got in";
    }
}

// The full names of the host gate in use under Namespace, as any user can
// list them.
std::set<std::string> GateNamesInUse(const std::string& Namespace) {
    std::set<std::string> Names;
    std::ifstream Table("/proc/net/unix");
    for (std::string Line; std::getline(Table, Line);) {
        const std::size_t At = Line.find("@" + Namespace);
        if (At != std::string::npos) {
            Names.insert(Line.substr(At + 1));
        }
    }
    return Names;
}

bool BecomeNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
           ::setresuid(65534, 65534, 65534) == 0;
}

// A process of user nobody (or the user, groups and capabilities Become
// gives it from root's) that binds the abstract names Names and keeps them
// until it is killed.
pid_t SquatAsNobody(const std::set<std::string>& Names, bool (*Become)()) {
    return KeepInAChild([&] {
        if (!Become()) return false;
        bool Bound = true;
        for (const std::string& Name : Names) {
            struct sockaddr_un Address {};
            Address.sun_family = AF_UNIX;
            std::memcpy(Address.sun_path + 1, Name.data(), std::min(Name.size(), sizeof Address.sun_path - 1));
            const int Fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
            if (::bind(Fd, reinterpret_cast<const struct sockaddr*>(&Address),
                       static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + Name.size())) != 0) {
                Bound = false;
            }
        }
        return Bound;
    });
}

// Whether a process of user Uid (and its group of the same number) takes
// Dir's "database" as Mode at once. It may not look into other users'
// processes, as root may.
bool TakesAs(uid_t Uid, const std::string& Dir, TMoxLockMode Mode) {
    const pid_t Child = ::fork();
    if (Child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(Uid, Uid, Uid) != 0 || ::setresuid(Uid, Uid, Uid) != 0) {
            ::_exit(2);
        }
        TMoxLocker Locker;
        Locker.SetSharedDirectory(Dir);
        const bool Held = (Mode == TMoxLockMode::Shared ? Locker.AcquireShared("database") : Locker.Acquire("database")) != nullptr;
        ::_exit(Held ? 0 : 1);
    }
    int Status = 0;
    return Child > 0 && ::waitpid(Child, &Status, 0) == Child && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

// Anybody on the machine can bind abstract names, and /proc/net/unix lists
// the gate's names while the key is taken. A user whom the modes forbid to
// open the lock file (a folder only its owner may enter) binds every name it
// saw and every name a taker might use: the key's takers are not kept out,
// and still exclude each other. A user who might open the file is a taker
// like any other: its names keep the key's takers out, the refusal names it,
// and the key's status shows it as a holder.
TEST_F(SmbFolder, AUserWhoMayNotOpenTheLockFileCannotBlockItsKey) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process of another user";
    struct Case {
        const char* What;
        mode_t FolderMode;
        bool AccessList;  // the folder's: its owner and another user may enter, nobody not
        bool Blocks;
        bool (*Become)() = BecomeNobody;
        bool ListUnreadable = false;  // reading an access list fails (EIO): who may open cannot be told
    };
    // Every capability, in a user namespace of its own where nobody is root
    // (unshare -r): none of them reaches root's files.
    const auto Unshared = [] {
        const auto Write = [](const char* Path, const char* Text) {
            std::ofstream File(Path);
            return static_cast<bool>(File << Text << std::flush);
        };
        // Dumpable again after setuid, or its /proc files stay root's.
        return BecomeNobody() && ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 && ::unshare(CLONE_NEWUSER) == 0 &&
               Write("/proc/self/setgroups", "deny") &&
               Write("/proc/self/uid_map", "0 65534 1") && Write("/proc/self/gid_map", "0 65534 1") &&
               ::geteuid() == 0;
    };
    for (const Case& C : {Case{"closed folder", 0700, false, false}, Case{"open folder", 0777, false, true},
                          Case{"folder with an access list", 0700, true, false},
                          Case{"closed folder, a squatter with a user namespace of its own", 0700, false, false, Unshared},
                          Case{"folder with an access list that cannot be read", 0700, true, true, BecomeNobody, true}}) {
        SCOPED_TRACE(C.What);
        gFolderSysCalls.Lgetxattr = C.ListUnreadable ? [](const char*, const char*, void*, size_t) -> ssize_t {
            errno = EIO;
            return -1;
        } : kRealFolderSysCalls.Lgetxattr;
        ASSERT_EQ(::chmod(FFolder.Dir().c_str(), C.FolderMode), 0);
        if (C.AccessList) {
            ASSERT_TRUE(SetAccessList(FFolder.Dir(), 4343, 7)) << std::strerror(errno);
        }
        std::set<std::string> Seen;
        for (const TMoxLockMode Mode : {TMoxLockMode::Exclusive, TMoxLockMode::Shared}) {
            auto Held = Take(FFirst, Mode);
            ASSERT_NE(Held, nullptr);
            const std::set<std::string> Now = GateNamesInUse(FNamespace);
            Seen.insert(Now.begin(), Now.end());
        }
        ASSERT_FALSE(Seen.empty()) << "the key's gate was not seen in /proc/net/unix";
        const std::string Prefix = Seen.begin()->substr(0, Seen.begin()->rfind('/') + 1);
        std::set<std::string> Squatted = Seen;
        for (const char* Role : {"e", "w", "w.0", "r", "r0.0", "s", "s.0"}) Squatted.insert(Prefix + Role);
        for (int Slot = 0; Slot < kMoxGateReaderSlots; ++Slot) Squatted.insert(Prefix + "r" + std::to_string(Slot));
        const pid_t Squatter = SquatAsNobody(Squatted, C.Become);
        ASSERT_GT(Squatter, 0);
        struct TReaped {  // also when an assertion ends the case early
            explicit TReaped(pid_t Child) : Pid(Child) {}
            TReaped(const TReaped&) = delete;
            ~TReaped() {
                ::kill(Pid, SIGKILL);
                ::waitpid(Pid, nullptr, 0);
            }
            pid_t Pid;
        };
        std::optional<TReaped> Reaped(std::in_place, Squatter);

        std::vector<long long> Shown;
        for (const TMoxKeyState& State : moxlocker_detail::ListFolderKeys(FFolder.Dir(), "database")) {
            for (const TMoxKeyHolder& Holder : State.Holders) Shown.push_back(Holder.Holder.Pid);
        }
        EXPECT_EQ(std::count(Shown.begin(), Shown.end(), Squatter) != 0, C.Blocks) << "as the key's holder";

        for (const TMoxLockMode Mode : {TMoxLockMode::Exclusive, TMoxLockMode::Shared}) {
            const bool Shared = Mode == TMoxLockMode::Shared;
            auto Held = Take(FFirst, Mode);
            if (C.Blocks) {
                EXPECT_EQ(Held, nullptr) << "shared " << Shared;
                EXPECT_EQ(FFirst.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere) << "shared " << Shared;
                EXPECT_NE(FFirst.LastRefusal().Detail.find("uid 65534"), std::string::npos)
                    << FFirst.LastRefusal().Detail;
                continue;
            }
            ASSERT_NE(Held, nullptr) << "shared " << Shared << ": " << FFirst.LastRefusal().Detail;
            // Still one writer at a time among those who may open the file.
            EXPECT_EQ(Take(FSecond, TMoxLockMode::Exclusive), nullptr) << "shared " << Shared;
            EXPECT_EQ(Take(FSecond, TMoxLockMode::Shared) != nullptr, Shared);
        }
        if (C.AccessList && !C.Blocks) {
            // A user the list lets in, who cannot look into the squatter's
            // descriptors, reads the key too (the file lets it read only).
            EXPECT_TRUE(TakesAs(4343, FFolder.Dir(), TMoxLockMode::Shared));
        }
        Reaped.reset();
        EXPECT_NE(Take(FSecond, TMoxLockMode::Exclusive), nullptr) << "the key was not free once the names were let go";
        if (C.AccessList) {
            ASSERT_EQ(::removexattr(FFolder.Dir().c_str(), "system.posix_acl_access"), 0);
        }
    }
    ::chmod(FFolder.Dir().c_str(), 0700);
}

}  // namespace
