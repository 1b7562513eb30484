// POSIX only: a take against a folder that works against it - files of other
// users in sticky folders, folders moved under their holders, calls that
// fail for reasons other than a holder, allocations that fail mid-take - and
// waiters that must not cost what they wait for.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoxLocker.h"
#include "TestSupport.h"
#include "TwoLockers.h"
#include "SysCalls.h"

// Allocation failure on demand: the n-th allocation from now throws.
namespace {
std::atomic<long> gFailAllocationIn{-1};
}  // namespace

void* operator new(std::size_t Size) {
    if (gFailAllocationIn.load(std::memory_order_relaxed) >= 0 &&
        gFailAllocationIn.fetch_sub(1, std::memory_order_relaxed) == 0) {
        throw std::bad_alloc();
    }
    if (void* Memory = std::malloc(Size == 0 ? 1 : Size)) {
        return Memory;
    }
    throw std::bad_alloc();
}
// Never inlined: g++ 12 would see free() on a pointer from operator new, not
// knowing that this operator new is malloc, and warn (-Wmismatched-new-delete).
[[gnu::noinline]] void operator delete(void* Memory) noexcept { std::free(Memory); }
[[gnu::noinline]] void operator delete(void* Memory, std::size_t) noexcept { std::free(Memory); }
// The nothrow form too (the standard library's temporary buffers use it), or
// it would stay the runtime's - AddressSanitizer's own allocator under ASan -
// while its memory comes back through the free() above: a mismatch that ASan
// reports.
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(Size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
[[gnu::noinline]] void operator delete(void* Memory, const std::nothrow_t&) noexcept { std::free(Memory); }

namespace {

using moxlocker_detail::gFolderSysCalls;
using moxlocker_detail::kRealFolderSysCalls;

class HostileFolder : public TwoLockers {
protected:
    void TearDown() override { gFolderSysCalls = kRealFolderSysCalls; }
};

bool RunningAsRoot() { return ::geteuid() == 0; }

constexpr uid_t kNobody = 65534;

// A file of another user, in a folder with or without the sticky bit: only a
// sticky folder lets that user delete the file under our hold - and so split
// the key between us and whoever creates the next file.
TEST_F(HostileFolder, StickyFoldersTrustOnlyFilesTheirOwnersCannotPullAway) {
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root to make files of another user";
    struct Case {
        mode_t FolderMode;
        uid_t FileOwner;
        bool HeldByOwner;
        TMoxRefusalReason Expected;
    };
    const Case Cases[] = {
        {01777, kNobody, false, TMoxRefusalReason::ForeignFileInSharedFolder},
        {01777, kNobody, true, TMoxRefusalReason::HeldElsewhere},  // busy is busy, whoever's
        {01777, 0, false, TMoxRefusalReason::None},                // root's (and ours)
        {00777, kNobody, false, TMoxRefusalReason::None},          // anyone may delete anyway
    };
    const std::string Path = FFolder.File("job.lck");
    for (const Case& C : Cases) {
        ASSERT_EQ(::chmod(FFolder.Dir().c_str(), C.FolderMode), 0);
        WriteFile(Path, "");
        ASSERT_EQ(::chown(Path.c_str(), C.FileOwner, C.FileOwner), 0);
        const int Owner = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(Owner, 0);
        if (C.HeldByOwner) {
            ASSERT_EQ(::flock(Owner, LOCK_EX), 0);
        }
        auto Lock = FFirst.Acquire("job");
        EXPECT_EQ(Lock != nullptr, C.Expected == TMoxRefusalReason::None) << std::oct << C.FolderMode;
        EXPECT_EQ(FFirst.LastRefusal().Reason, C.Expected) << std::oct << C.FolderMode;
        Lock.reset();
        ::close(Owner);
        std::filesystem::remove(Path);
    }
}

// A waiting writer's turnstile (<key>.lck.w) holds readers back (its writer
// marks the lock file with one byte, so that readers look). One of another
// user, held by that user for ever, would hold every reader back for ever:
// in a sticky folder, where that user could not even delete our lock files,
// it is ignored; elsewhere it counts, as the lock file itself would.
TEST_F(HostileFolder, ATurnstileOfAnotherUserHoldsReadersBackOnlyWhereThatUserIsTrusted) {
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root to make files of another user";
    struct Case {
        mode_t FolderMode;
        uid_t Owner;
        bool ReaderGetsIn;
    };
    const Case Cases[] = {
        {01777, kNobody, true},
        {01777, 0, false},
        {00777, kNobody, false},
    };
    const std::string Path = FFolder.File("job.lck.w");
    for (const Case& C : Cases) {
        ASSERT_EQ(::chmod(FFolder.Dir().c_str(), C.FolderMode), 0);
        WriteFile(Path, "");
        ASSERT_EQ(::chown(Path.c_str(), C.Owner, C.Owner), 0);
        const int Writer = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(Writer, 0);
        ASSERT_EQ(::flock(Writer, LOCK_EX), 0);
        WriteFile(FFolder.File("job.lck"), std::string(1, '\0'));
        auto Read = FFirst.AcquireShared("job");
        EXPECT_EQ(Read != nullptr, C.ReaderGetsIn) << std::oct << C.FolderMode << " " << std::dec << C.Owner;
        if (!C.ReaderGetsIn) {
            EXPECT_EQ(FFirst.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
        }
        Read.reset();
        ::close(Writer);
        EXPECT_TRUE(FileExists(Path)) << "another user's turnstile was deleted";
        std::filesystem::remove(Path);
        std::filesystem::remove(FFolder.File("job.lck"));
    }
}

// Whatever sits at the turnstile's name is never followed, written, waited
// on or deleted: a writer that cannot have its turnstile waits without one,
// so readers still get in beside the plant, and the writer gets the key once
// they leave.
TEST_F(HostileFolder, ObjectsPlantedAtTheTurnstilesNameAreLeftAloneAndHoldNobodyBack) {
    const std::string Path = FFolder.File("job.lck.w");
    const std::string Precious = FFolder.File("precious");
    const std::string Nowhere = FFolder.File("nowhere");
    TMoxLocker Writer;
    Writer.SetSharedDirectory(FFolder.Dir());
    for (const Plant& Planted : PlantsAt(Path, Precious, Nowhere)) {
        WriteFile(Precious, "do not truncate");
        Planted.Make();
        auto Read = FFirst.AcquireShared("job");
        ASSERT_TRUE(Read) << Planted.What;
        std::thread Releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            Read.reset();
        });
        std::thread Reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(FSecond.AcquireShared("job")) << Planted.What << ": held back by a plant";
        });
        EXPECT_TRUE(Writer.AcquireWithin("job", std::chrono::seconds(20))) << Planted.What;
        Reader.join();
        Releaser.join();
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(Path))) << Planted.What;
        EXPECT_EQ(ContentOf(Precious), "do not truncate") << Planted.What;
        std::filesystem::remove(Path);
    }
    EXPECT_FALSE(FileExists(Nowhere));
}

// A waiting writer's mark on the lock file is one byte on an empty file, and
// goes with the wait: a lock file with content (somebody else's leftover) is
// never written, and an empty one is empty again once the writer gave up.
TEST_F(HostileFolder, AWaitingWriterWritesNothingIntoALockFileThatIsNotEmptyAndLeavesAnEmptyOneEmpty) {
    const std::string Path = FFolder.File("job.lck");
    for (const std::string Content : {"", "keep this"}) {
        WriteFile(Path, Content);
        auto Read = FFirst.AcquireShared("job");
        ASSERT_TRUE(Read);
        EXPECT_FALSE(FSecond.AcquireWithin("job", std::chrono::milliseconds(300)));
        EXPECT_EQ(ContentOf(Path), Content);
        Read.reset();
        std::filesystem::remove(Path);
    }
}

// The folder moves while A holds a key, and B takes the key in the folder
// the path now leads to. A's give-up must not delete B's file, and a third
// locker must still be refused beside B.
TEST_F(HostileFolder, AFolderMovedUnderAHolderNeverSplitsAKey) {
    namespace fs = std::filesystem;
    const std::string Root = FFolder.Dir();
    struct Case {
        const char* What;
        std::string SetTo;           // the folder as the lockers are given it
        std::function<void()> Move;  // done while A holds the key
        std::string NowAt;           // where B takes the key afterwards
        std::string OldAt;           // where A's file was
        bool AFollows;               // A's path leads to NowAt now
    };
    const fs::path OldCwd = fs::current_path();
    const Case Cases[] = {
        {"renamed and made anew", Root + "locks/",
         [&] { fs::rename(Root + "locks", Root + "old"); fs::create_directory(Root + "locks"); },
         Root + "locks/", Root + "old/", true},
        {"link re-pointed", Root + "current/",
         [&] { fs::remove(Root + "current"); fs::create_directory_symlink(Root + "release2", Root + "current"); },
         Root + "release2/", Root + "release1/", true},
        // A relative folder is resolved when it is set: a chdir moves nothing.
        {"relative folder after chdir", "locks/", [&] { fs::current_path(Root + "elsewhere"); },
         Root + "elsewhere/locks/", Root + "locks/", false},
    };
    for (const Case& C : Cases) {
        fs::create_directory(Root + "locks");
        fs::create_directory(Root + "release1");
        fs::create_directory(Root + "release2");
        fs::create_directories(Root + "elsewhere/locks");
        fs::create_directory_symlink(Root + "release1", Root + "current");
        fs::current_path(Root);

        TMoxLocker A, B, Third;
        A.SetSharedDirectory(C.SetTo);
        auto HeldByA = A.Acquire("report");
        ASSERT_NE(HeldByA, nullptr) << C.What;
        C.Move();
        B.SetSharedDirectory(C.NowAt);
        auto HeldByB = B.Acquire("report");
        ASSERT_NE(HeldByB, nullptr) << C.What;
        HeldByA.reset();
        EXPECT_TRUE(FileExists(C.NowAt + "report.lck")) << C.What << ": A deleted B's file";
        EXPECT_FALSE(FileExists(C.OldAt + "report.lck")) << C.What << ": A left its own file";
        Third.SetSharedDirectory(C.NowAt);
        EXPECT_EQ(Third.Acquire("report"), nullptr) << C.What << ": a third holder beside B";
        EXPECT_EQ(A.Acquire("report") != nullptr, !C.AFollows) << C.What;

        fs::current_path(OldCwd);
        HeldByB.reset();
        for (const auto& Entry : fs::directory_iterator(Root)) fs::remove_all(Entry.path());
    }
}

// Errors that are not a holder must never read as "in use": each has its
// reason, and a waiting take does not wait for it.
TEST_F(HostileFolder, EveryRefusalSaysWhyAndOnlyAHolderIsWaitedFor) {
    static int Injected = 0;
    struct Case {
        const char* What;
        std::function<void()> Arrange;
        TMoxRefusalReason Expected;
    };
    const auto FailWritableOpens = [](int Error) {
        Injected = Error;
        gFolderSysCalls.OpenAt = [](int Dir, const char* Name, int Flags, mode_t Mode) {
            if ((Flags & O_ACCMODE) != O_RDONLY) {
                errno = Injected;
                return -1;
            }
            return kRealFolderSysCalls.OpenAt(Dir, Name, Flags, Mode);
        };
    };
    const auto FailEveryOpen = [](int Error) {
        Injected = Error;
        gFolderSysCalls.OpenAt = [](int, const char*, int, mode_t) {
            errno = Injected;
            return -1;
        };
    };
    const Case Cases[] = {
        {"disk full", [&] { FailWritableOpens(ENOSPC); }, TMoxRefusalReason::NoSpace},
        {"quota", [&] { FailWritableOpens(EDQUOT); }, TMoxRefusalReason::NoSpace},
        {"read-only, no file", [&] { FailWritableOpens(EROFS); }, TMoxRefusalReason::ReadOnlyFileSystem},
        {"no permission", [&] { FailEveryOpen(EACCES); }, TMoxRefusalReason::NoPermission},
        {"out of descriptors", [&] { FailEveryOpen(EMFILE); }, TMoxRefusalReason::TooManyOpenFiles},
        {"system out of descriptors", [&] { FailEveryOpen(ENFILE); }, TMoxRefusalReason::TooManyOpenFiles},
        {"name too long here", [&] { FailEveryOpen(ENAMETOOLONG); }, TMoxRefusalReason::Other},
        {"held by another locker", [&] {}, TMoxRefusalReason::HeldElsewhere},
    };
    for (const Case& C : Cases) {
        auto Holder = FSecond.Acquire("report");
        if (C.Expected != TMoxRefusalReason::HeldElsewhere) Holder.reset();
        C.Arrange();
        const auto Start = std::chrono::steady_clock::now();
        EXPECT_EQ(FFirst.AcquireWithin("report", std::chrono::milliseconds(
                                                     C.Expected == TMoxRefusalReason::HeldElsewhere ? 50 : 60000)),
                  nullptr)
            << C.What;
        EXPECT_EQ(FFirst.LastRefusal().Reason, C.Expected) << C.What;
        if (C.Expected != TMoxRefusalReason::HeldElsewhere) {
            EXPECT_EQ(FFirst.LastRefusal().Error, Injected) << C.What;
            EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(30)) << C.What << " was waited for";
        }
        gFolderSysCalls = kRealFolderSysCalls;
    }
}

TEST_F(HostileFolder, AReadOnlyFileSystemStillLocksALeftoverThroughAReadOnlyDescriptor) {
    WriteFile(FFolder.File("report.lck"), "");
    gFolderSysCalls.OpenAt = [](int Dir, const char* Name, int Flags, mode_t Mode) {
        if ((Flags & O_ACCMODE) != O_RDONLY) {
            errno = EROFS;
            return -1;
        }
        return kRealFolderSysCalls.OpenAt(Dir, Name, Flags, Mode);
    };
    auto Lock = FFirst.Acquire("report");
    ASSERT_NE(Lock, nullptr);
    EXPECT_EQ(::fcntl(Lock->NativeHandle(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(FSecond.Acquire("report"), nullptr);
    EXPECT_EQ(FSecond.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
}

TEST_F(HostileFolder, KeysTooLongForAFileNameAreInvalidBeforeTheFolderIsLookedAt) {
    TMoxLocker Locker;
    Locker.SetSharedDirectory(FFolder.Dir());
    std::filesystem::remove_all(FFolder.Dir());  // a folder error would come second
    for (const std::size_t Length : {kMoxMaxKeyLength + 1, std::size_t{4096}}) {
        try {
            (void)Locker.Acquire(std::string(Length, 'k'));
            ADD_FAILURE() << "no error for a key of " << Length;
        } catch (const EMoxLockerException& Error) {
            EXPECT_EQ(std::string(Error.what()).rfind("The keyname is invalid: ", 0), 0u) << Error.what();
        }
    }
    EXPECT_FALSE(TMoxLocker::IsValidKeyName(std::string(kMoxMaxKeyLength + 1, 'k')));
    EXPECT_TRUE(TMoxLocker::IsValidKeyName(std::string(kMoxMaxKeyLength, 'k')));
    std::filesystem::create_directory(FFolder.Dir());
    EXPECT_NE(Locker.Acquire(std::string(kMoxMaxKeyLength, 'k')), nullptr);
}

TEST_F(HostileFolder, AFolderThatGoesAwayWhileWaitingEndsTheWaitWithTheFolderError) {
    auto Held = FSecond.Acquire("report");
    std::atomic<bool> Threw{false};
    std::thread Waiter([&] {
        try {
            (void)FFirst.AcquireWithin("report", std::chrono::seconds(20));
        } catch (const EMoxLockerException& Error) {
            Threw = std::string(Error.what()).find("is not accessable") != std::string::npos;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The folder leaves its path before the key is given back: given back
    // first, the key could go to the waiter before the folder went.
    TempFolder Elsewhere;
    const std::string Folder = FFolder.Dir().substr(0, FFolder.Dir().size() - 1);
    std::filesystem::rename(Folder, Elsewhere.File("gone"));
    Held.reset();
    Waiter.join();
    EXPECT_TRUE(Threw);
}

// Every allocation of a take may fail; none may leave the key taken.
TEST_F(HostileFolder, AFailedAllocationAnywhereInATakeGivesTheFileBack) {
    for (long FailAt = 0;; ++FailAt) {
        std::unique_ptr<TMoxLock> Lock;
        gFailAllocationIn = FailAt;
        bool Failed = false;
        try {
            Lock = FFirst.Acquire("report");
        } catch (const std::bad_alloc&) {
            Failed = true;
        }
        gFailAllocationIn = -1;
        if (!Failed) {
            ASSERT_NE(Lock, nullptr);
            break;
        }
        EXPECT_TRUE(HeldCounts(FFirst).empty()) << "allocation " << FailAt;
        EXPECT_NE(FSecond.Acquire("report"), nullptr) << "key left taken after allocation " << FailAt;
        ASSERT_LT(FailAt, 100);
    }
}

int InotifyInstancesOpen() {
    int Count = 0;
    for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code Error;
        const auto Target = std::filesystem::read_symlink(Entry.path(), Error);
        Count += !Error && Target.string() == "anon_inode:inotify";
    }
    return Count;
}

// A wait sleeps on inotify where it cannot block in a task of its own
// (here: too many processes).
void WaitOnInotify() {
    gFolderSysCalls.StartFlockTask = [](moxlocker_detail::TFlockTask*, void*, int*) -> pid_t {
        errno = EAGAIN;
        return -1;
    };
}

// A pool of threads that each waited once must not keep an inotify instance
// each: they are a per-user resource (128 by default).
TEST_F(HostileFolder, ManyWaitingThreadsShareOneInotifyInstance) {
    WaitOnInotify();
    auto Held = FSecond.Acquire("report");
    const int Before = InotifyInstancesOpen();
    std::atomic<int> MostSeen{0};
    std::vector<std::thread> Pool;
    for (int I = 0; I < 40; ++I) {
        Pool.emplace_back([&] {
            TMoxLocker Locker;
            Locker.SetSharedDirectory(FFolder.Dir());
            EXPECT_EQ(Locker.AcquireWithin("report", std::chrono::milliseconds(300)), nullptr);
            int Seen = InotifyInstancesOpen();
            int Most = MostSeen.load();
            while (Seen > Most && !MostSeen.compare_exchange_weak(Most, Seen)) {}
        });
    }
    for (std::thread& Thread : Pool) Thread.join();
    EXPECT_LE(MostSeen.load() - Before, 1);
}

// A waiter left without an inotify instance (its user's are used up) can
// only poll; it must back off as a waiter on a network folder does, not try
// every few milliseconds for as long as it waits.
std::atomic<int> gTries{0};

TEST_F(HostileFolder, AWaiterWithoutInotifyBacksOff) {
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root to use up the inotify instances of a user of its own";
    ASSERT_EQ(::chmod(FFolder.Dir().c_str(), 0777), 0);
    auto Held = FSecond.Acquire("report");
    ASSERT_NE(Held, nullptr);
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        // A user of its own, so that using up its instances harms nobody.
        constexpr uid_t kLoner = 54321;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kLoner, kLoner, kLoner) != 0 ||
            ::setresuid(kLoner, kLoner, kLoner) != 0) {
            ::_exit(3);
        }
        int Used = 0;
        while (Used < 100000 && ::inotify_init1(IN_CLOEXEC) >= 0) ++Used;
        if (errno != EMFILE) ::_exit(4);
        WaitOnInotify();
        gFolderSysCalls.Flock = [](int Fd, int Operation) {
            if ((Operation & LOCK_NB) != 0) ++gTries;
            return kRealFolderSysCalls.Flock(Fd, Operation);
        };
        TMoxLocker Locker;
        Locker.SetSharedDirectory(FFolder.Dir());
        const bool Got = Locker.AcquireWithin("report", std::chrono::milliseconds(1500)) != nullptr;
        std::printf("tries over 1.5 s without inotify: %d\n", gTries.load());
        std::fflush(stdout);
        ::_exit(Got ? 5 : gTries.load() <= 30 ? 0 : 6);
    }
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    EXPECT_EQ(DecodeStatus(Status), 0) << "3-4: set-up failed, 5: took a held key, 6: tried too often";
}

// A waiter alone in its process tries the key at any event of its file,
// before it reads what came; a program that opens and closes the file in a
// loop must still wake it about once per 50 ms, not at every close.
TEST_F(HostileFolder, AStormOfClosesWakesALoneWaiterOnlyNowAndThen) {
    auto Held = FSecond.Acquire("report");
    ASSERT_NE(Held, nullptr);
    std::atomic<bool> Stop{false};
    std::atomic<long> Closes{0};
    std::thread Storm([&] {
        const std::string Path = FFolder.File("report.lck");
        while (!Stop) {
            const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
            if (Fd >= 0) {
                ::close(Fd);
                ++Closes;
            }
        }
    });
    gTries = 0;
    WaitOnInotify();
    gFolderSysCalls.Flock = [](int Fd, int Operation) {
        if ((Operation & LOCK_NB) != 0) ++gTries;
        return kRealFolderSysCalls.Flock(Fd, Operation);
    };
    EXPECT_EQ(FFirst.AcquireWithin("report", std::chrono::seconds(1)), nullptr);
    gFolderSysCalls = kRealFolderSysCalls;
    Stop = true;
    Storm.join();
    EXPECT_GT(Closes.load(), 1000) << "no storm to speak of";
    // 20 wake-ups a second, a try or two each.
    EXPECT_LE(gTries.load(), 60) << "tries in 1 s among " << Closes.load() << " closes";
}

// A child forked from a program that waited has none of its waiting thread;
// it must wait on its own and be woken by the release.
TEST_F(HostileFolder, AForkedChildWaitsOnItsOwn) {
    auto Held = FSecond.Acquire("report");
    EXPECT_EQ(FFirst.AcquireWithin("report", std::chrono::milliseconds(20)), nullptr);
    int Ready[2];
    ASSERT_EQ(::pipe(Ready), 0);
    const pid_t Child = ::fork();
    if (Child == 0) {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(FFolder.Dir());
        (void)!::write(Ready[1], "w", 1);
        _exit(Locker.AcquireWithin("report", std::chrono::seconds(20)) ? 0 : 1);
    }
    char Byte;
    ASSERT_EQ(::read(Ready[0], &Byte, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Held.reset();
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    ::close(Ready[0]);
    ::close(Ready[1]);
}

}  // namespace
