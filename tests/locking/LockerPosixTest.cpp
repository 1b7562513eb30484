// POSIX only: the order of deletions seen through inotify, and a folder
// renamed away under an open lock file (Windows refuses such a rename).
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "MoxLocker.h"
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

TEST_F(LockerPosix, HeldKeyIsRetakenEvenWhenItsFolderWentAway) {
    // The descriptor still holds the key; only new keys need the folder.
    TempFolder Moving;
    TMoxLocker Mover;
    Mover.SetSharedDirectory(Moving.Dir());
    auto Lock = Mover.Acquire("a");
    const std::string Moved = FFolder.File("moved");
    std::filesystem::rename(Moving.Dir(), Moved);
    EXPECT_NE(Mover.Acquire("a"), nullptr);
    EXPECT_THROW(Mover.Acquire("b"), EMoxLockerException);
    std::filesystem::rename(Moved, Moving.Dir());
}

}  // namespace
