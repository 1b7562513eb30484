// Which keys are accepted, which lock file they name, and the exact error texts.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "MoxLockStore.h"
#include "MoxLocker.h"
#include "TestSupport.h"

namespace {

// Checks which keys are accepted and which lock file each one names, the rule for store locations,
// the error texts and the temporary directory, through TMoxLocker and a few free functions. Each
// KeyCase goes from the value list into one parameterized test, where an empty or filled LockFile
// picks the refusal or the success path. Tests that take keys work in a TempFolder of their own,
// but the message table is set by a free function, not on a locker, so the test that replaces it
// puts the original back before it ends.
struct KeyCase {
    std::string Key;
    std::string LockFile;  // empty: the key is invalid
};

// GoogleTest finds this by argument-dependent lookup and shows the key for a failed case; without
// it the struct would be printed as raw bytes.
void PrintTo(const KeyCase& Case, std::ostream* Out) { *Out << '"' << Case.Key << '"'; }

class KeyRules : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyRules, NamesItsLockFileOrIsRefusedWithTheLowerCasedKey) {
    const KeyCase& Case = GetParam();
    TempFolder Folder;
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Folder.Dir());
    if (Case.LockFile.empty()) {
        // The expected text is lower-cased by hand for ASCII only, so "ABC!" becomes "abc!" while
        // a byte such as \xc4 stays as it is, whatever the locale.
        std::string Lowered = Case.Key;
        for (char& C : Lowered) {
            if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
        }
        EXPECT_FALSE(TMoxLocker::IsValidKeyName(Case.Key));
        // what() is a C string: a key with a NUL byte shows up to the NUL.
        EXPECT_EQ(MessageOf([&] { (void)Locker.Acquire(Case.Key); }),
                  std::string(("The keyname is invalid: " + Lowered).c_str()));
        // The refusal must come before a lock file is created.
        EXPECT_TRUE(FilesIn(Folder.Dir()).empty());
    } else {
        EXPECT_TRUE(TMoxLocker::IsValidKeyName(Case.Key));
        // Declared after Folder and Locker and so destroyed before both: the key is given back
        // while its locker and folder still exist.
        auto Lock = Locker.Acquire(Case.Key);
        ASSERT_NE(Lock, nullptr);
        // Listed while the lock is held; comparing the whole list also catches a second file
        // beside the expected one.
        EXPECT_EQ(FilesIn(Folder.Dir()), std::vector<std::string>{Case.LockFile});
    }
}

// Three spellings of one word must lead to one file. The explicit length 3 keeps the NUL inside
// the last key; without it the string would end at "a", a valid key.
INSTANTIATE_TEST_SUITE_P(Keys, KeyRules,
    ::testing::Values(
        KeyCase{"Database", "database.lck"},
        KeyCase{"DATABASE", "database.lck"},
        KeyCase{"database", "database.lck"},
        KeyCase{"Coffee_Machine2", "coffee_machine2.lck"},
        KeyCase{"_", "_.lck"},
        KeyCase{"0123456789", "0123456789.lck"},
        KeyCase{"", ""},
        KeyCase{"data base", ""},
        KeyCase{"data-base", ""},
        KeyCase{"db.1", ""},
        KeyCase{"ABC!", ""},
        KeyCase{"../etc/passwd", ""},
        KeyCase{"caf\xc3\xa9", ""},
        KeyCase{"\xc4", ""},
        KeyCase{std::string("a\0b", 3), ""}));

TEST(KeyRules, AlphabetIsExactlyLettersDigitsUnderscore) {
    EXPECT_EQ(TMoxLocker::FValidChars, "abcdefghijklmnopqrstuvwxyz0123456789_");
    int Accepted = 0;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int Byte = 0; Byte < 256; ++Byte) {
        const std::string Key(1, static_cast<char>(Byte));
        if (TMoxLocker::HasValidChars(Key)) {
            ++Accepted;
            EXPECT_NE(TMoxLocker::FValidChars.find(static_cast<char>(Byte)), std::string_view::npos);
        }
    }
    // 26 letters, 10 digits and the underscore make 37. Each accepted byte was found in the
    // alphabet above, so this count proves that none of its characters is refused.
    EXPECT_EQ(Accepted, 37);
    EXPECT_FALSE(TMoxLocker::HasValidChars("Database")) << "upper case is only valid after lower-casing";
}

TEST(KeyRules, DirectoryIsAPlainPrefix) {
    TempFolder Folder;
    // Without a final separator the name runs straight into the key: ".../inner" and
    // "database.lck" give ".../innerdatabase.lck", beside the folder and not in it.
    const std::string WithoutSeparator = Folder.Dir() + "inner";
    ASSERT_TRUE(std::filesystem::create_directory(WithoutSeparator));
    TMoxLocker Locker;
    Locker.SetSharedDirectory(WithoutSeparator);
    auto Lock = Locker.Acquire("Database");
    ASSERT_NE(Lock, nullptr);
    EXPECT_TRUE(FileExists(Folder.File("innerdatabase.lck")));
    EXPECT_TRUE(FilesIn(WithoutSeparator).empty());

    // The lock file's own folder still exists, but the named one is gone:
    // the take must be refused with the folder error, not succeed beside it.
    Lock.reset();
    std::filesystem::remove(WithoutSeparator);
    EXPECT_THROW((void)Locker.Acquire("Database"), EMoxLockerException);
    // Shows two things: the release above deleted the file, and the refused take did not make it
    // again.
    EXPECT_FALSE(FileExists(Folder.File("innerdatabase.lck")));
}

// A store location's path is a prefix used like a folder: spellings of one
// place ("etcd://h:2379", "etcd://h:2379/", "etcd://h/app" beside
// "etcd://h/app/") must not name different keys silently. Those without
// the final '/' are refused with the spelling to use; the store is never
// asked. The store here only tells that it was reached.
TEST(LocationRule, AStoresPrefixEndsWithASlashOrIsRefusedWithTheSpellingToUse) {
    // A store whose path is a key prefix applies the contract's rule first.
    RegisterMoxLockStore("probe", [](const std::string& Location) -> std::unique_ptr<TMoxLockStore> {
        if (const std::string Problem = MoxKeyPrefixProblem(Location); !Problem.empty()) {
            throw EMoxLockerException(Problem);
        }
        // No store is ever made; the exception carries the location, which shows that the prefix
        // rule let it pass unchanged.
        throw EMoxLockerException("reached with " + Location);
    });
    // Says is a part of the expected message, not all of it. A missing slash goes before the
    // query: "h:2379?lease=4" becomes "h:2379/?lease=4".
    const struct {
        const char* Location;
        const char* Says;
    } Cases[] = {
        {"probe://h:2379/", "reached with probe://h:2379/"},
        {"probe://h:2379/app/", "reached with probe://h:2379/app/"},
        {"probe://h:2379/app/?lease=4", "reached with probe://h:2379/app/?lease=4"},
        {"probe:///app/", "reached with probe:///app/"},  // no host: the store's to judge
        {"probe://", "reached with probe://"},
        {"probe://h:2379", "give probe://h:2379/"},
        {"probe://h:2379?lease=4", "give probe://h:2379/?lease=4"},
        {"probe://h,g:1/nc4", "give probe://h,g:1/nc4/"},
        {"probe://h/nc4?lease=4", "give probe://h/nc4/?lease=4"},
    };
    for (const auto& Case : Cases) {
        TMoxLocker Locker;
        // Stays empty if nothing is thrown, so the search below fails for that case too.
        std::string Message;
        try {
            Locker.SetSharedDirectory(Case.Location);
        } catch (const EMoxLockerException& Error) {
            Message = Error.what();
        }
        EXPECT_NE(Message.find(Case.Says), std::string::npos) << Case.Location << ": " << Message;
        if (std::string_view(Case.Says).starts_with("give")) {
            EXPECT_EQ(Message.find("reached"), std::string::npos) << Case.Location << ": " << Message;
        }
    }
}

TEST(Messages, FolderErrorsNameTheirContextAndFolder) {
    TempFolder Folder;
    const std::string Missing = Folder.Dir() + "missing/";
    TMoxLocker Locker;
    EXPECT_EQ(MessageOf([&] { Locker.SetSharedDirectory(Missing); }),
              "TMoxLocker.SetSharedDirectory:SharedDirectory: " + Missing + " is not accessable.");
    Locker.SetSharedDirectory(Folder.Dir());
    // Removed only after it was set, so that the error comes from Acquire and names that context
    // instead of SetSharedDirectory.
    std::filesystem::remove(Folder.Dir());
    EXPECT_EQ(MessageOf([&] { (void)Locker.Acquire("Database"); }),
              "TMoxLocker.Acquire:SharedDirectory: " + Folder.Dir() + " is not accessable.");
    // The key is judged before the folder.
    EXPECT_EQ(MessageOf([&] { (void)Locker.Acquire("bad key"); }), "The keyname is invalid: bad key");
}

TEST(Messages, TableCanBeReplacedAtRunTimeAndIsNeverAFormat) {
    // A copy, not a reference, so that it still has the old texts once the table is replaced.
    const TMoxLockerMessages Original = MoxLockerMessages();
    TMoxLockerMessages Replaced;
    Replaced.InvalidKeyName = "Ungueltiger Schluessel: ";
    // Only the first %s gives way to the folder; %n, %d and the second %s must come out as plain
    // text.
    Replaced.DirectoryNotAccessible = "%n%d Ordner %s fehlt %s";
    Replaced.LocksHeld = "Sperren vorhanden.";
    SetMoxLockerMessages(Replaced);

    TempFolder Folder;
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Folder.Dir());
    // Held to the end of the test: this lock is what makes setting even the same folder fail
    // below.
    auto Lock = Locker.Acquire("a");
    EXPECT_EQ(MessageOf([&] { (void)Locker.Acquire("?"); }), "Ungueltiger Schluessel: ?");
    EXPECT_EQ(MessageOf([&] { Locker.SetSharedDirectory(Folder.Dir()); }), "Sperren vorhanden.");
    // The key is still held, yet the folder error comes: a folder that does not exist is reported
    // before the locks are.
    EXPECT_EQ(MessageOf([&] { Locker.SetSharedDirectory("/no/such/"); }),
              "TMoxLocker.SetSharedDirectory:%n%d Ordner /no/such/ fehlt %s");
    SetMoxLockerMessages(Original);
    EXPECT_EQ(MessageOf([&] { Locker.SetSharedDirectory(Folder.Dir()); }),
              "Cannot change shared directory because there are locks.");
}

TEST(TempDirectory, IsTheSystemsWithATrailingSeparator) {
    const std::string Dir = moxlocker::GetTempDirectory();
    ASSERT_FALSE(Dir.empty());
    // The directory is used as a plain prefix, so without this separator lock files would land
    // beside it.
    EXPECT_EQ(Dir.back(), kPathSeparator);
    EXPECT_TRUE(moxlocker::DirectoryExists(Dir));
    // A new locker starts with this directory before any SetSharedDirectory.
    EXPECT_EQ(TMoxLocker().SharedDirectory(), Dir);
}

TEST(TempDirectory, DirectoryExistsOnlyForDirectories) {
    TempFolder Folder;
    // The file has to exist, so that the refusal below depends on its type and not on its absence.
    std::FILE* File = std::fopen(Folder.File("plain").c_str(), "w");
    std::fclose(File);
    EXPECT_TRUE(moxlocker::DirectoryExists(Folder.Dir()));
    EXPECT_FALSE(moxlocker::DirectoryExists(Folder.File("plain")));
    EXPECT_FALSE(moxlocker::DirectoryExists(Folder.File("missing")));
    EXPECT_FALSE(moxlocker::DirectoryExists(""));
}

}  // namespace
