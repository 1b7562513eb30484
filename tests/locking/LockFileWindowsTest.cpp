// Windows only: the lock file is held through share modes, so the file
// system refuses every other open, and giving up may close before deleting.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include "MoxLockStore.h"
#include "MoxLocker.h"
#include "TestSupport.h"
#include "TwoLockers.h"

namespace {

class LockFileWindows : public TwoLockers {};

struct ForeignOpen {
    const char* What;
    DWORD Access;
    DWORD Share;
};

// Other programs may open the lock file however they like; none may share it
// with a holder, in either order.
const ForeignOpen kForeignOpens[] = {
    {"read/write, no sharing (the lock file contract)", GENERIC_READ | GENERIC_WRITE, 0},
    {"read, full sharing", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
    {"write, full sharing", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
};

HANDLE OpenForeign(const std::string& Path, const ForeignOpen& Open, DWORD Disposition) {
    return ::CreateFileA(Path.c_str(), Open.Access, Open.Share, nullptr, Disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(LockFileWindows, HeldFileSharesWithNobodyEitherWay) {
    const std::string Path = FFolder.File("database.lck");
    for (const ForeignOpen& Open : kForeignOpens) {
        {
            auto Lock = FFirst.Acquire("Database");
            ASSERT_NE(Lock, nullptr);
            const HANDLE Foreign = OpenForeign(Path, Open, OPEN_EXISTING);
            EXPECT_EQ(Foreign, INVALID_HANDLE_VALUE) << "opened beside our hold: " << Open.What;
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << Open.What;
            if (Foreign != INVALID_HANDLE_VALUE) ::CloseHandle(Foreign);
        }
        // A foreign holder with content: our refused take must not truncate it.
        const HANDLE Foreign = OpenForeign(Path, Open, CREATE_ALWAYS);
        ASSERT_NE(Foreign, INVALID_HANDLE_VALUE) << Open.What;
        if (Open.Access & GENERIC_WRITE) {
            DWORD Written = 0;
            ASSERT_TRUE(::WriteFile(Foreign, "data", 4, &Written, nullptr));
        }
        const std::string Before = (Open.Access & GENERIC_WRITE) ? "data" : "";
        EXPECT_EQ(FFirst.Acquire("Database"), nullptr) << "taken beside " << Open.What;
        ::CloseHandle(Foreign);
        EXPECT_EQ(ContentOf(Path), Before) << Open.What;
        auto Lock = FFirst.Acquire("Database");
        ASSERT_NE(Lock, nullptr) << "still refused after " << Open.What << " closed";
        EXPECT_EQ(ContentOf(Path), "") << "CREATE_ALWAYS empties a leftover";
        Lock.reset();
    }
}

TEST_F(LockFileWindows, GiveUpClosesThenDeletesAndADeleteBesideAHolderFailsHarmlessly) {
    const std::string Path = FFolder.File("database.lck");
    auto Lock = FFirst.Acquire("Database");
    ASSERT_NE(Lock, nullptr);
    // This is what a giver-up's late delete meets when another locker has
    // taken the key between its close and its delete.
    EXPECT_FALSE(::DeleteFileA(Path.c_str()));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(FileExists(Path));
    EXPECT_EQ(FSecond.Acquire("Database"), nullptr);
    EXPECT_FALSE(HelperCanTake("Database"));
    // A delete before the close would fail the same way and leave the file.
    Lock.reset();
    EXPECT_FALSE(FileExists(Path));
    EXPECT_NE(FSecond.Acquire("Database"), nullptr);
}

// An open that the file system denies on a plain, writable-looking lock
// file is a give-up's delete still pending - held elsewhere for a moment -
// or else a file that this user may not open: never to be reported as in
// use, for a waiter would wait on it for ever.
TEST_F(LockFileWindows, ADeniedOpenIsHeldOnlyWhileADeleteIsPending) {
    const std::string Path = FFolder.File("pending.lck");
    {
        // What a give-up's delete leaves for a moment: the file still there,
        // its delete pending while the deleter's handle stays open.
        const HANDLE Deleter = ::CreateFileA(Path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(Deleter, INVALID_HANDLE_VALUE);
        FILE_DISPOSITION_INFO Disposition{};
        Disposition.DeleteFile = TRUE;
        ASSERT_TRUE(::SetFileInformationByHandle(Deleter, FileDispositionInfo, &Disposition, sizeof Disposition));
        EXPECT_EQ(FFirst.Acquire("pending"), nullptr);
        EXPECT_EQ(FFirst.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
        ::CloseHandle(Deleter);
        EXPECT_NE(FFirst.Acquire("pending"), nullptr) << "the delete is done";
    }

    // A lock file that denies us its contents, though plain and writable by
    // its attributes: on Windows an ACL; under wine, which keeps no ACLs, one
    // that the host's file system refuses to change (made so by
    // tests/locking/denied_lock_file.sh, which names its folder).
    const char* Denied = std::getenv("MOXLOCKER_DENIED_FOLDER");
    if (Denied == nullptr) {
        GTEST_SKIP() << "no lock file that the file system denies (MOXLOCKER_DENIED_FOLDER, with denied.lck in it)";
    }
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Denied);
    EXPECT_EQ(Locker.Acquire("denied"), nullptr);
    EXPECT_EQ(Locker.LastRefusal().Reason, TMoxRefusalReason::NoPermission);
}

TEST_F(LockFileWindows, ADuplicateOfTheNativeHandleHoldsTheKeyUntilItIsClosed) {
    // What a child that inherited the handle does. Unlike on POSIX, where the
    // give-up's delete leaves the duplicate on a nameless file, here the
    // delete fails beside it, so the duplicate goes on holding the key.
    const std::string Path = FFolder.File("database.lck");
    auto Lock = FFirst.Acquire("Database");
    ASSERT_NE(Lock, nullptr);
    HANDLE Duplicate = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), Lock->NativeHandle(),
                                  ::GetCurrentProcess(), &Duplicate, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
    Lock.reset();
    EXPECT_EQ(FSecond.Acquire("Database"), nullptr);
    EXPECT_TRUE(FileExists(Path));
    ::CloseHandle(Duplicate);
    EXPECT_NE(FSecond.Acquire("Database"), nullptr) << "the leftover blocks nobody";
}

TEST_F(LockFileWindows, AWaiterGetsTheKeyOfAHolderThatDiedWithoutDeletingItsFile) {
    // Nothing in the folder changes when a killed holder's handle closes:
    // only the waiter's own re-check can notice.
    ChildProcess Holder({LockHelperPath(), "hold", FFolder.Dir(), "database"});
    ASSERT_EQ(Holder.ReadLine(), "held");
    std::thread Killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Holder.Kill();
    });
    const auto Start = std::chrono::steady_clock::now();
    auto Lock = FFirst.AcquireWithin("database", std::chrono::seconds(30));
    const auto Took = std::chrono::steady_clock::now() - Start;
    Killer.join();
    EXPECT_NE(Lock, nullptr);
    // Not at the deadline: at a re-check soon after the death.
    EXPECT_LT(Took, std::chrono::seconds(10));
    EXPECT_EQ(Holder.Wait(), kKilledExitCode);
}

// A store's attempt on a key that another store of the folder holds, to
// watch its waits one by one.
class FolderWaitWindows : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override {
        FHolderStore = MoxMakeLockStore(FFolder.Dir());
        FWaiterStore = MoxMakeLockStore(FFolder.Dir());
        ASSERT_EQ(FHolderStore->BeginTake("database", TMoxLockMode::Exclusive).Try(FHeld).Reason,
                  TMoxRefusalReason::None);
        FHolderStore->EndTake();
        FAttempt = &FWaiterStore->BeginTake("database", TMoxLockMode::Exclusive);
        ASSERT_EQ(FAttempt->Try(FMine).Reason, TMoxRefusalReason::HeldElsewhere);
        FAttempt->BeginWait();
    }
    void TearDown() override {
        if (FAttempt != nullptr) FAttempt->EndWait();
        if (FWaiterStore) FWaiterStore->EndTake();
        FMine.reset();
        FHeld.reset();
    }

    // Waits until the key is taken or Until, noting when each wait begins.
    bool WaitForTheKey(Clock::time_point Until) {
        while (Clock::now() < Until) {
            FWaitBegan = Clock::now().time_since_epoch().count();
            ++FWaits;
            FAttempt->Wait(Until);
            if (FAttempt->Try(FMine).Reason == TMoxRefusalReason::None) return true;
        }
        return false;
    }
    // The beginning of the next wait (or now, when none began for seconds).
    Clock::time_point NextWaitBegins() const {
        const auto Before = FWaitBegan.load();
        const auto GiveUp = Clock::now() + std::chrono::seconds(5);
        while (FWaitBegan.load() == Before && Clock::now() < GiveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return FWaitBegan.load() == Before ? Clock::now() : Clock::time_point(Clock::duration(FWaitBegan.load()));
    }

    TempFolder FFolder;
    std::unique_ptr<TMoxLockStore> FHolderStore, FWaiterStore;
    std::unique_ptr<TMoxStoreHold> FHeld, FMine;
    TMoxTakeAttempt* FAttempt = nullptr;
    std::atomic<Clock::rep> FWaitBegan{0};
    std::atomic<int> FWaits{0};
};

TEST_F(FolderWaitWindows, SleepsWhileNothingChanges) {
    // A poll with a back-off would be back within milliseconds, again and
    // again; a waiter on the folder's notification only looks again now and
    // then, in case a holder died without deleting its file.
    EXPECT_FALSE(WaitForTheKey(Clock::now() + std::chrono::milliseconds(600)));
    EXPECT_LE(FWaits.load(), 5);
}

TEST_F(FolderWaitWindows, WakesAtTheHoldersGiveUp) {
    std::atomic<Clock::rep> Released{0};
    std::thread Holder([&] {
        // Long enough for a poll's back-off to reach its longest sleeps.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        // In the middle of a wait rather than near its re-check.
        std::this_thread::sleep_until(NextWaitBegins() + std::chrono::milliseconds(40));
        Released = Clock::now().time_since_epoch().count();
        FHeld.reset();
    });
    const bool Taken = WaitForTheKey(Clock::now() + std::chrono::seconds(20));
    const auto TakenAt = Clock::now();
    Holder.join();
    ASSERT_TRUE(Taken);
    const auto Late = TakenAt - Clock::time_point(Clock::duration(Released.load()));
    EXPECT_LT(Late, std::chrono::milliseconds(120))
        << std::chrono::duration_cast<std::chrono::milliseconds>(Late).count() << " ms after the give-up";
}

TEST_F(FolderWaitWindows, AGiveUpBeforeTheWaitBeganIsNotSleptThrough) {
    // A take afresh, whose holder gives up between its refused try and its
    // wait's beginning, when nobody watched the folder yet.
    FAttempt->EndWait();
    FWaiterStore->EndTake();
    FAttempt = &FWaiterStore->BeginTake("database", TMoxLockMode::Exclusive);
    ASSERT_EQ(FAttempt->Try(FMine).Reason, TMoxRefusalReason::HeldElsewhere);
    FHeld.reset();
    FAttempt->BeginWait();
    const auto Began = Clock::now();
    ASSERT_TRUE(WaitForTheKey(Began + std::chrono::seconds(20)));
    EXPECT_LT(Clock::now() - Began, std::chrono::milliseconds(100)) << "the wait slept until its re-check";
}

TEST_F(FolderWaitWindows, InterruptEndsTheRunningWaitOrElseTheNext) {
    // Past the waits that end by themselves (the first looks again at once).
    EXPECT_FALSE(WaitForTheKey(Clock::now() + std::chrono::milliseconds(300)));
    const auto Far = Clock::now() + std::chrono::seconds(20);
    // Before a wait: that one ends at once.
    FAttempt->Interrupt();
    const auto Began = Clock::now();
    FAttempt->Wait(Far);
    EXPECT_LT(Clock::now() - Began, std::chrono::milliseconds(100)) << "an interrupt before the wait was lost";
    std::atomic<Clock::rep> Interrupted{0};
    std::thread Stopper([&] {
        std::this_thread::sleep_until(NextWaitBegins() + std::chrono::milliseconds(40));
        Interrupted = Clock::now().time_since_epoch().count();
        FAttempt->Interrupt();
    });
    // The waits that end by themselves (the re-checks) are let be.
    while (Interrupted.load() == 0) {
        FWaitBegan = Clock::now().time_since_epoch().count();
        FAttempt->Wait(Far);
    }
    const auto Late = Clock::now() - Clock::time_point(Clock::duration(Interrupted.load()));
    Stopper.join();
    EXPECT_LT(Late, std::chrono::milliseconds(120))
        << std::chrono::duration_cast<std::chrono::milliseconds>(Late).count() << " ms after the interrupt";
}

// Sets an environment variable for the scope, then puts back the old value.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* Name, const std::string& Value) : FName(Name) {
        char Old[32767];
        const DWORD Length = ::GetEnvironmentVariableA(Name, Old, sizeof Old);
        FHadValue = Length > 0 && Length < sizeof Old;
        if (FHadValue) FOld.assign(Old, Length);
        ::SetEnvironmentVariableA(Name, Value.c_str());
    }
    ~ScopedEnvironment() { ::SetEnvironmentVariableA(FName, FHadValue ? FOld.c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* FName;
    std::string FOld;
    bool FHadValue = false;
};

TEST(TempDirectoryWindows, IsGetTempPathWithinItsBufferOrNothing) {
    TempFolder Folder;
    std::string WithoutSeparator = Folder.Dir();
    WithoutSeparator.pop_back();
    {
        ScopedEnvironment Tmp("TMP", WithoutSeparator);
        EXPECT_EQ(moxlocker::GetTempDirectory(), Folder.Dir()) << "the separator is added";
        EXPECT_EQ(TMoxLocker().SharedDirectory(), Folder.Dir());
    }
    {
        // Too long for the 255 characters the buffer takes: no folder at all
        // rather than a cut-off path, so a locker reports it as inaccessible.
        ScopedEnvironment Tmp("TMP", "C:\\" + std::string(300, 'x') + "\\");
        EXPECT_EQ(moxlocker::GetTempDirectory(), "");
        TMoxLocker Locker;
        EXPECT_EQ(MessageOf([&] { (void)Locker.Acquire("database"); }),
                  "TMoxLocker.Acquire:SharedDirectory:  is not accessable.");
    }
    EXPECT_NE(moxlocker::GetTempDirectory(), Folder.Dir());
}

}  // namespace
