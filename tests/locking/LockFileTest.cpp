// The lock-file mechanism, the same on every platform: who is refused, what a
// leftover file does, and what a child program inherits.
#include <filesystem>

#include <gtest/gtest.h>

#include "MoxLocker.h"
#include "TestSupport.h"
#include "TwoLockers.h"

namespace {

class LockFile : public TwoLockers {};

TEST_F(LockFile, TwoLockersInOneProcessRefuseEachOtherUntilRelease) {
    auto Lock = FFirst.Acquire("Database");
    ASSERT_NE(Lock, nullptr);
    EXPECT_EQ(FSecond.Acquire("Database"), nullptr);
    EXPECT_EQ(FSecond.Acquire("DATABASE"), nullptr);
    EXPECT_TRUE(HeldCounts(FSecond).empty());
    Lock.reset();
    EXPECT_NE(FSecond.Acquire("database"), nullptr);
}

TEST_F(LockFile, AnotherProcessIsRefusedBothWays) {
    {
        auto Lock = FFirst.Acquire("Database");
        EXPECT_FALSE(HelperCanTake("Database"));
    }
    EXPECT_TRUE(HelperCanTake("Database"));

    ChildProcess Holder({LockHelperPath(), "hold", FFolder.Dir(), "database"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    EXPECT_EQ(FFirst.Acquire("Database"), nullptr);
    Holder.CloseInput();
    EXPECT_EQ(Holder.Wait(), 0);
    EXPECT_NE(FFirst.Acquire("Database"), nullptr);
}

TEST_F(LockFile, HolderKilledFreesItsKeyAtOnce) {
    ChildProcess Holder({LockHelperPath(), "hold", FFolder.Dir(), "database"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    ASSERT_EQ(FFirst.Acquire("database"), nullptr);
    Holder.Kill();
    EXPECT_EQ(Holder.Wait(), kKilledExitCode);
    // It died without deleting its file: the leftover blocks nobody.
    EXPECT_TRUE(FileExists(FFolder.File("database.lck")));
    EXPECT_NE(FFirst.Acquire("database"), nullptr);
}

TEST_F(LockFile, LeftoverFilesAreTakenAsTheyAreAndDeleted) {
    // Nothing is ever written into a file the take found: it may be somebody
    // else's data under a lock file's name.
    for (const std::string& Content : {std::string(), std::string("stale pid 4711\n")}) {
        const std::string Path = FFolder.File("database.lck");
        WriteFile(Path, Content);
        auto Lock = FFirst.Acquire("Database");
        ASSERT_NE(Lock, nullptr) << "leftover of " << Content.size() << " bytes";
        // (Its size, since on Windows nobody may read a held file.)
        EXPECT_EQ(std::filesystem::file_size(Path), Content.size());
        Lock.reset();
        EXPECT_FALSE(FileExists(Path));
    }
}

TEST_F(LockFile, LockFilesAreNotInheritedByChildPrograms) {
    // A child that inherited the lock file would hold the key after we let go.
    auto Lock = FFirst.Acquire("database");
    ChildProcess Child({LockHelperPath(), "hold", FFolder.Dir(), "other"});
    ASSERT_EQ(Child.ReadLine(), "held");
#ifndef _WIN32
    // Here the release deletes the file, so an inherited descriptor would go
    // unnoticed below; look at the child's descriptors instead.
    const std::string ChildFds = "/proc/" + std::to_string(Child.Pid()) + "/fd";
    for (const auto& Fd : std::filesystem::directory_iterator(ChildFds)) {
        std::error_code Ignored;
        EXPECT_NE(std::filesystem::read_symlink(Fd.path(), Ignored).filename(), "database.lck")
            << "child holds the lock file";
    }
#endif
    Lock.reset();
    EXPECT_NE(FSecond.Acquire("database"), nullptr) << "the child still holds the lock file";
    Child.CloseInput();
    EXPECT_EQ(Child.Wait(), 0);
}

}  // namespace
