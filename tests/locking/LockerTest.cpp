// The locker's table: counts, handles, first-take order and folder changes.
#include <filesystem>

#include <gtest/gtest.h>

#include "MoxLocker.h"
#include "TestSupport.h"

namespace {

using Held = std::vector<std::pair<std::string, int>>;

// Members are destroyed in reverse order, so the locker goes before the folder that holds its lock
// files; swapping the two fields would remove the folder under a live locker.
class Locker : public ::testing::Test {
protected:
    void SetUp() override { FLocker.SetSharedDirectory(FFolder.Dir()); }
    TempFolder FFolder;
    TMoxLocker FLocker;
};

TEST_F(Locker, RetakesCountOnOneFileAndTheLastHoldDeletesIt) {
    auto First = FLocker.Acquire("Database");
    // The two spellings differ only in case and fold to one key, so this take raises the count
    // from 1 to 2 on a single file.
    auto Second = FLocker.Acquire("DATABASE");
    ASSERT_NE(First, nullptr);
    ASSERT_NE(Second, nullptr);
    EXPECT_NE(First.get(), Second.get());
    EXPECT_EQ(HeldCounts(FLocker), (Held{{"database", 2}}));
    EXPECT_EQ(FilesIn(FFolder.Dir()), std::vector<std::string>{"database.lck"});

    First.reset();
    // The first handle to go only lowers the count from 2 to 1, so the file has to survive until
    // the second one is reset.
    EXPECT_EQ(HeldCounts(FLocker), (Held{{"database", 1}}));
    EXPECT_TRUE(FileExists(FFolder.File("database.lck")));

    Second.reset();
    EXPECT_TRUE(HeldCounts(FLocker).empty());
    EXPECT_FALSE(FileExists(FFolder.File("database.lck")));
}

TEST_F(Locker, KeepsFirstTakeOrder) {
    auto B = FLocker.Acquire("b");
    auto A = FLocker.Acquire("a");
    auto C = FLocker.Acquire("c");
    // "B" counts on the entry of "b" and leaves it in first place; a separate entry would show up
    // as a fourth.
    auto B2 = FLocker.Acquire("B");
    EXPECT_EQ(HeldCounts(FLocker), (Held{{"b", 2}, {"a", 1}, {"c", 1}}));
    A.reset();
    // Giving back the only hold on a removed its entry, so this take counts as a first take and
    // goes to the end: b, a, c becomes b, c, a.
    auto A2 = FLocker.Acquire("a");
    EXPECT_EQ(HeldCounts(FLocker), (Held{{"b", 2}, {"c", 1}, {"a", 1}}));
    // The first taken goes: the others keep their order, and ReleaseAll
    // still reaches every one of them.
    B.reset();
    B2.reset();
    EXPECT_EQ(HeldCounts(FLocker), (Held{{"c", 1}, {"a", 1}}));
    FLocker.ReleaseAll();
    EXPECT_FALSE(C->IsHeld());
    EXPECT_FALSE(A2->IsHeld());
    EXPECT_EQ(HeldCounts(FLocker), Held{});
}

TEST_F(Locker, HandlesOutlivingTheirLockerOrReleaseAllAreInert) {
    std::unique_ptr<TMoxLock> Orphan;
    {
        TMoxLocker Other;
        Other.SetSharedDirectory(FFolder.Dir());
        Orphan = Other.Acquire("orphan");
        ASSERT_TRUE(Orphan->IsHeld());
    }
    // The inner locker is gone by now, yet the handle must still answer, and answer that it holds
    // nothing.
    EXPECT_FALSE(Orphan->IsHeld());
    Orphan.reset();  // would touch freed memory if not inert (ASan)

    auto A = FLocker.Acquire("a");
    auto A2 = FLocker.Acquire("a");
    FLocker.ReleaseAll();
    EXPECT_FALSE(A->IsHeld());
    // ReleaseAll drops both holds at once, so the file goes although two handles to it still
    // exist.
    EXPECT_FALSE(FileExists(FFolder.File("a.lck")));
    // Retaking a after ReleaseAll makes a new entry; the old handles must not
    // count down on it.
    auto Fresh = FLocker.Acquire("a");
    A.reset();
    A2.reset();
    // Handles that found their entry by key alone would have taken the fresh count of 1 down and
    // deleted the file Fresh relies on.
    EXPECT_EQ(HeldCounts(FLocker), (Held{{"a", 1}}));
    EXPECT_TRUE(Fresh->IsHeld());
    EXPECT_TRUE(FileExists(FFolder.File("a.lck")));
}

TEST_F(Locker, ReleaseGivesBackOneHoldOnceAndIgnoresStrangers) {
    auto A = FLocker.Acquire("a");
    auto A2 = FLocker.Acquire("a");
    TMoxLocker Other;
    Other.SetSharedDirectory(FFolder.Dir());
    auto Foreign = Other.Acquire("x");

    FLocker.Release(nullptr);
    FLocker.Release(Foreign.get());  // another locker's handle
    EXPECT_EQ(HeldCounts(Other), (Held{{"x", 1}}));
    // Release ends the hold but leaves the handle object with its owner, which is why A can still
    // be asked and reset afterwards.
    FLocker.Release(A.get());
    EXPECT_FALSE(A->IsHeld());
    A.reset();  // already given back: must not count down again
    EXPECT_EQ(HeldCounts(FLocker), (Held{{"a", 1}}));
}

TEST_F(Locker, SharedDirectoryChangesOnlyWithoutLocksAndToRealFolders) {
    TempFolder Second;
    auto Lock = FLocker.Acquire("a");
    // Even the folder already in use is refused while a lock is held.
    EXPECT_THROW(FLocker.SetSharedDirectory(FFolder.Dir()), EMoxLockerException);
    EXPECT_THROW(FLocker.SetSharedDirectory(Second.Dir() + "missing/"), EMoxLockerException);
    EXPECT_EQ(FLocker.SharedDirectory(), FFolder.Dir());
    Lock.reset();
    // With the lock gone, only the missing folder can be the reason for this refusal.
    EXPECT_THROW(FLocker.SetSharedDirectory(Second.Dir() + "missing/"), EMoxLockerException);
    FLocker.SetSharedDirectory(Second.Dir());
    EXPECT_EQ(FLocker.SharedDirectory(), Second.Dir());
}

TEST_F(Locker, FailuresLeaveTableAndFilesAsTheyWere) {
    auto A = FLocker.Acquire("a");
    EXPECT_THROW((void)FLocker.Acquire("not valid"), EMoxLockerException);
    // A directory under the lock file's name makes Acquire return null, whereas an invalid key
    // throws; neither may leave an entry behind.
    std::filesystem::create_directory(FFolder.File("b.lck"));  // b cannot be had
    EXPECT_EQ(FLocker.Acquire("b"), nullptr);
    EXPECT_EQ(HeldCounts(FLocker), (Held{{"a", 1}}));
}

TEST_F(Locker, ManyHeldKeysAreFoundByKey) {
    // Built by appending: g++ 12 -O2 warns falsely (-Wrestrict, GCC bug
    // 105329) on "k" + std::to_string(I).
    const auto Key = [](char Letter, int I) { return std::string(1, Letter).append(std::to_string(I)); };
    std::vector<std::unique_ptr<TMoxLock>> Locks;
    for (int I = 0; I < 300; ++I) Locks.push_back(FLocker.Acquire(Key('k', I)));
    // Retakes every seventh key in upper case, from 299 down to 5, which makes 43 second holds on
    // existing entries.
    for (int I = 299; I >= 0; I -= 7) Locks.push_back(FLocker.Acquire(Key('K', I)));
    const Held Keys = HeldCounts(FLocker);
    // Fatal on purpose, since the loop below indexes 300 entries.
    ASSERT_EQ(Keys.size(), 300u);
    for (int I = 0; I < 300; ++I) {
        EXPECT_EQ(Keys[I].first, Key('k', I));
        // Key 292 was retaken, as 299 - 292 = 7 divides by 7, so it counts 2; key 298 leaves a
        // remainder of 1 and counts 1.
        EXPECT_EQ(Keys[I].second, (299 - I) % 7 == 0 ? 2 : 1);
    }
    Locks.clear();
    EXPECT_TRUE(FilesIn(FFolder.Dir()).empty());
}

}  // namespace
