// Shared holds: many readers or one writer, in one process and across
// processes, with the counts, modes and file life of exclusive holds.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "MoxLocker.h"
#include "TestSupport.h"
#include "TwoLockers.h"

namespace {

class SharedLock : public TwoLockers {
protected:
    // Asks from a separate process. Exit code 0 means the helper took the key and 1 that it was
    // refused; with any other code the test fails here, so a broken helper cannot pass for a
    // refusal where false is expected.
    bool HelperCanTakeShared(const std::string& Key) {
        const int Code = RunProgram({LockHelperPath(), "try-shared", FFolder.Dir(), Key});
        EXPECT_TRUE(Code == 0 || Code == 1) << "lock_helper exit " << Code;
        return Code == 0;
    }
};

TEST_F(SharedLock, ReadersShareAndWritersAreAlone) {
    {
        auto Reader1 = FFirst.AcquireShared("Database");
        // Spelled in another case than Reader1's key: both must come to the same key.
        auto Reader2 = FSecond.AcquireShared("database");
        ASSERT_NE(Reader1, nullptr);
        ASSERT_NE(Reader2, nullptr);
        EXPECT_TRUE(HelperCanTakeShared("database"));
        EXPECT_FALSE(HelperCanTake("database"));
        // A third locker, since one that already holds the key shared throws on Acquire instead of
        // returning null.
        TMoxLocker Writer;
        Writer.SetSharedDirectory(FFolder.Dir());
        EXPECT_EQ(Writer.Acquire("database"), nullptr);
        EXPECT_EQ(Writer.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
    }
    {
        auto Writer = FFirst.Acquire("database");
        EXPECT_EQ(FSecond.AcquireShared("database"), nullptr);
        EXPECT_EQ(FSecond.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
        EXPECT_FALSE(HelperCanTakeShared("database"));
    }
    ChildProcess Reader({LockHelperPath(), "hold-shared", FFolder.Dir(), "database"});
    // Waits until the child reports its hold; a take before that could get in ahead of it.
    ASSERT_EQ(Reader.ReadLine(), "held");
    // The returned lock is a temporary, gone at the end of this statement, so only the child's
    // hold is left to refuse the writer below.
    EXPECT_NE(FFirst.AcquireShared("database"), nullptr);
    EXPECT_EQ(FSecond.Acquire("database"), nullptr);
    Reader.CloseInput();
    EXPECT_EQ(Reader.Wait(), 0);
}

TEST_F(SharedLock, CountsAndModesAndNoSilentUpgrade) {
    auto First = FFirst.AcquireShared("database");
    auto Second = FFirst.AcquireShared("DATABASE");
    ASSERT_NE(Second, nullptr);
    EXPECT_EQ(Second->Mode(), TMoxLockMode::Shared);
    ASSERT_EQ(FFirst.HeldLocks().size(), 1u);
    EXPECT_EQ(FFirst.HeldLocks()[0].Count, 2);
    EXPECT_EQ(FFirst.HeldLocks()[0].Mode, TMoxLockMode::Shared);
    // Converting would mean dropping the lock first: a writer could get in.
    for (auto Take : {+[](TMoxLocker& L) { return L.Acquire("database"); },
                      +[](TMoxLocker& L) { return L.AcquireWithin("database", std::chrono::seconds(1)); }}) {
        EXPECT_EQ(MessageOf([&] { Take(FFirst); }), "The key is already held in the other mode: database");
    }
    // The refused conversions left both shared holds as they were.
    EXPECT_EQ(FFirst.HeldLocks()[0].Count, 2);
    First.reset();
    Second.reset();
    // Both resets must come first: with a count of 2, one would leave a shared hold and this would
    // throw.
    auto Writer = FFirst.Acquire("database");
    EXPECT_THROW((void)FFirst.AcquireShared("database"), EMoxLockerException);
}

TEST_F(SharedLock, TheFileGoesWithTheLastReader) {
    const std::string Path = FFolder.File("database.lck");
    auto Reader1 = FFirst.AcquireShared("database");
    auto Reader2 = FSecond.AcquireShared("database");
    Reader1.reset();
    EXPECT_TRUE(FileExists(Path)) << "deleted under a reader";
    // FFirst holds nothing by now, so null here is due to Reader2 in the other locker.
    EXPECT_EQ(FFirst.Acquire("database"), nullptr);
    Reader2.reset();
    EXPECT_FALSE(FileExists(Path));
}

TEST_F(SharedLock, AWaitingWriterGetsTheKeyWhenTheLastReaderLeaves) {
    auto Reader1 = FFirst.AcquireShared("database");
    std::unique_ptr<TMoxLock> Reader2 = FSecond.AcquireShared("database");
    std::thread Leaving([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Reader1.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Reader2.reset();
    });
    TMoxLocker Writer;
    Writer.SetSharedDirectory(FFolder.Dir());
    // The readers leave after about 50 and 100 ms; the 20 seconds only bound a failing run.
    auto Lock = Writer.AcquireWithin("database", std::chrono::seconds(20));
    Leaving.join();
    EXPECT_NE(Lock, nullptr);
    // Lock is still in scope, so another process's reader must be refused.
    EXPECT_FALSE(HelperCanTakeShared("database"));
}

}  // namespace
