// POSIX only: the order of deletions seen through inotify, a folder
// renamed away under an open lock file (Windows refuses such a rename), and
// the signals of the library's threads.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "MoxLocker.h"
#ifdef MOXLOCKER_FOLDER_TABLE
#include "SysCalls.h"
#endif
#include "TestSupport.h"

namespace {

class LockerPosix : public ::testing::Test {
protected:
    TempFolder FFolder;
};

TEST_F(LockerPosix, DestructionGivesBackEveryFileLastTakenFirst) {
    const int Watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(Watch, 0);
    ASSERT_GE(::inotify_add_watch(Watch, FFolder.Dir().c_str(), IN_DELETE), 0);
    std::vector<std::unique_ptr<TMoxLock>> Outliving;
    {
        TMoxLocker Owner;
        Owner.SetSharedDirectory(FFolder.Dir());
        for (const char* Key : {"a", "a", "a", "b"}) Outliving.push_back(Owner.Acquire(Key));
    }
    // The handles outlive their locker: destroying them must touch nothing
    // (AddressSanitizer reports any use of the freed locker).
    for (const auto& Lock : Outliving) EXPECT_FALSE(Lock->IsHeld());
    Outliving.clear();
    alignas(inotify_event) char Buffer[4096];
    const ssize_t Length = ::read(Watch, Buffer, sizeof Buffer);
    ::close(Watch);
    std::vector<std::string> Deleted;
    for (ssize_t At = 0; At < Length;) {
        auto* Event = reinterpret_cast<inotify_event*>(Buffer + At);
        Deleted.emplace_back(Event->name);
        At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
    }
    EXPECT_EQ(Deleted, (std::vector<std::string>{"b.lck", "a.lck"}));
}

// With no descriptor left the take is refused as such, whichever open runs
// out first: it is no broken folder.
TEST_F(LockerPosix, NoDescriptorLeftIsTooManyOpenFilesNotAnInaccessibleFolder) {
#ifdef MOXLOCKER_UBSAN
    GTEST_SKIP() << "UndefinedBehaviorSanitizer checks a virtual call through a pipe, which it cannot open "
                    "with no descriptor left (it then reports the object as invalid)";
#endif
    TMoxLocker Locker;
    Locker.SetSharedDirectory(FFolder.Dir());
    rlimit Before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &Before), 0);
    std::vector<int> Filled;
    for (int Fd; (Fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        Filled.push_back(Fd);
        if (Filled.size() > 100000) break;
    }
    // Now none is left: cap the limit at what is open, so it stays so.
    const rlimit Capped{static_cast<rlim_t>(Filled.empty() ? 0 : Filled.back() + 1), Before.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &Capped);
    std::unique_ptr<TMoxLock> Lock;
    std::string Thrown;
    try {
        Lock = Locker.Acquire("k");
    } catch (const EMoxLockerException& Error) {
        Thrown = Error.what();
    }
    const TMoxRefusal Refusal = Locker.LastRefusal();
    for (const int Fd : Filled) ::close(Fd);
    ::setrlimit(RLIMIT_NOFILE, &Before);
    EXPECT_EQ(Thrown, "");
    EXPECT_EQ(Lock, nullptr);
    EXPECT_EQ(Refusal.Reason, TMoxRefusalReason::TooManyOpenFiles);
    EXPECT_NE(Locker.Acquire("k"), nullptr) << "a descriptor again: the key is had";
}

TEST_F(LockerPosix, HeldKeyIsRetakenEvenWhenItsFolderWentAway) {
    // The descriptor still holds the key; only new keys need the folder.
    TempFolder Moving;
    TMoxLocker Mover;
    Mover.SetSharedDirectory(Moving.Dir());
    auto Lock = Mover.Acquire("a");
    const std::string Moved = FFolder.File("moved");
    std::filesystem::rename(Moving.Dir(), Moved);
    EXPECT_NE(Mover.Acquire("a"), nullptr);
    EXPECT_THROW((void)Mover.Acquire("b"), EMoxLockerException);
    std::filesystem::rename(Moved, Moving.Dir());
}

#ifdef MOXLOCKER_FOLDER_TABLE  // a shared library keeps the table to itself
// A program that waits for its child with sigwaitinfo (as moxlock does)
// blocks SIGCHLD in its own threads; a thread of the library that did not
// would take the signal and throw it away, and the program would wait
// forever. So would a SIGTERM the program means to pass on end it instead.
TEST_F(LockerPosix, TheLibrarysThreadsTakeNoSignalOfTheProgram) {
    TMoxLocker Holder, Waiter;
    Holder.SetSharedDirectory(FFolder.Dir());
    Waiter.SetSharedDirectory(FFolder.Dir());
    auto Held = Holder.Acquire("k");
    ASSERT_TRUE(Held);
    // A wait starts the library's watch thread where it cannot block in a
    // task of its own (here: too many processes).
    moxlocker_detail::gFolderSysCalls.StartFlockTask = [](moxlocker_detail::TFlockTask*, void*, int*) -> pid_t {
        errno = EAGAIN;
        return -1;
    };
    EXPECT_FALSE(Waiter.AcquireWithin("k", std::chrono::milliseconds(100)));
    moxlocker_detail::gFolderSysCalls = moxlocker_detail::kRealFolderSysCalls;

    int Others = 0;
    for (const auto& Task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (Task.path().filename() == std::to_string(::gettid())) continue;
        std::ifstream Status(Task.path() / "status");
        for (std::string Line; std::getline(Status, Line);) {
            if (Line.rfind("SigBlk:", 0) != 0) continue;
            const unsigned long long Blocked = std::stoull(Line.substr(7), nullptr, 16);
            for (const int Signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
                EXPECT_NE(Blocked & (1ULL << (Signal - 1)), 0u) << "signal " << Signal << ", " << Line;
            }
            ++Others;
        }
    }
    ASSERT_GE(Others, 1) << "no thread of the library to look at";
}
#endif

}  // namespace
