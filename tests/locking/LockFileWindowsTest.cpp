// Windows only: the lock file is held through share modes, so the file
// system refuses every other open, and giving up may close before deleting.
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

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
        EXPECT_EQ(MessageOf([&] { Locker.Acquire("database"); }),
                  "TMoxLocker.Acquire:SharedDirectory:  is not accessable.");
    }
    EXPECT_NE(moxlocker::GetTempDirectory(), Folder.Dir());
}

}  // namespace
