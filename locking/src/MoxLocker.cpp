#include "MoxLocker.h"

#include <array>
#include <cassert>

#include "LockEntry.h"
#include "LockFile.h"

using moxlocker_detail::LockEntry;

namespace {

constexpr std::array<bool, 256> MakeKeyAlphabetTable() {
    std::array<bool, 256> Table{};
    for (const char Char : TMoxLocker::FValidChars) {
        Table[static_cast<unsigned char>(Char)] = true;
    }
    return Table;
}
constexpr std::array<bool, 256> kInKeyAlphabet = MakeKeyAlphabetTable();

bool EndsWithSeparator(const std::string& Dir) noexcept {
#ifdef _WIN32
    return !Dir.empty() && (Dir.back() == '\\' || Dir.back() == '/');
#else
    return !Dir.empty() && Dir.back() == '/';
#endif
}

// ASCII only: bytes above 127 stay as they are (and then fail validation).
constexpr std::array<char, 256> MakeLowerCaseTable() {
    std::array<char, 256> Table{};
    for (int Byte = 0; Byte < 256; ++Byte) {
        Table[static_cast<std::size_t>(Byte)] =
            static_cast<char>(Byte >= 'A' && Byte <= 'Z' ? Byte - 'A' + 'a' : Byte);
    }
    return Table;
}
constexpr std::array<char, 256> kLowerCase = MakeLowerCaseTable();

void LowerCaseAscii(std::string& Key) noexcept {
    for (char& Char : Key) {
        Char = kLowerCase[static_cast<unsigned char>(Char)];
    }
}

// Lower-cases Key and tells whether the result is a valid key, in one pass:
// this runs on every take, including the re-take of a held key.
bool NormaliseKey(std::string& Key) noexcept {
    bool Valid = !Key.empty();
    for (char& Char : Key) {
        Char = kLowerCase[static_cast<unsigned char>(Char)];
        Valid &= kInKeyAlphabet[static_cast<unsigned char>(Char)];
    }
    return Valid;
}

// Replaces the first "%s" literally; the text may come from a translator, so
// it is never handed to a printf-style formatter.
std::string FormatWithOne(std::string Text, const std::string& Value) {
    const std::size_t At = Text.find("%s");
    if (At != std::string::npos) {
        Text.replace(At, 2, Value);
    }
    return Text;
}

}  // namespace

std::string GetTempDirectory() { return moxlocker_detail::PlatformTempDirectory(); }

bool DirectoryExists(const std::string& Path) {
    return moxlocker_detail::PlatformDirectoryExists(Path);
}

// ---------------------------------------------------------------- TMoxLock

TMoxLock::TMoxLock(TMoxLocker* Locker, LockEntry* LockFile) noexcept
    : FLockFile(LockFile), FLocker(Locker) {
    FNextHandle = LockFile->Handles;
    if (FNextHandle != nullptr) {
        FNextHandle->FPrevHandle = this;
    }
    LockFile->Handles = this;
}

TMoxLock::~TMoxLock() {
    if (FLocker != nullptr) {
        FLocker->Release(this);
    }
}

TMoxLock::TNativeHandle TMoxLock::NativeHandle() const noexcept {
#ifdef _WIN32
    return FLockFile != nullptr ? FLockFile->File.Handle : nullptr;
#else
    return FLockFile != nullptr ? FLockFile->File.Fd : -1;
#endif
}

// ---------------------------------------------------------------- TMoxLocker

TMoxLocker::TMoxLocker() : FSharedDirectory(GetTempDirectory()) {
    // Short chains keep a re-take as cheap with thousands of keys as with one.
    FIndex.max_load_factor(0.25f);
}

TMoxLocker::~TMoxLocker() { ReleaseAll(); }

bool TMoxLocker::HasValidChars(std::string_view Key) noexcept {
    if (Key.empty()) {
        return false;
    }
    for (const char Char : Key) {
        if (!kInKeyAlphabet[static_cast<unsigned char>(Char)]) {
            return false;
        }
    }
    return true;
}

bool TMoxLocker::IsValidKeyName(std::string Key) {
    LowerCaseAscii(Key);
    return HasValidChars(Key);
}

void TMoxLocker::CheckDirectory(const std::string& Dir, std::string_view Context) {
    if (!DirectoryExists(Dir)) {
        throw EMoxLockerException(std::string(Context) + ":" +
                                  FormatWithOne(MoxLockerMessages().DirectoryNotAccessible, Dir));
    }
}

std::unique_ptr<TMoxLock> TMoxLocker::Acquire(std::string Key) {
    return AcquireBy(Key, std::nullopt);
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireWithin(std::string Key,
                                                    std::chrono::milliseconds Timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point Now = Clock::now();
    // Compared in milliseconds: milliseconds::max() would overflow the
    // clock's nanoseconds.
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - Now);
    if (Timeout >= Left) {
        return AcquireBy(Key, Clock::time_point::max());
    }
    return AcquireBy(Key, Timeout.count() > 0 ? Now + Timeout : Now);
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireWaiting(std::string Key) {
    return AcquireBy(Key, std::chrono::steady_clock::time_point::max());
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireBy(
    std::string& Key, std::optional<std::chrono::steady_clock::time_point> Deadline) {
    if (!NormaliseKey(Key)) {
        throw EMoxLockerException(MoxLockerMessages().InvalidKeyName + Key);
    }
    // A key we hold is taken again without a look at the folder: the hold is
    // real as long as our descriptor is open, whatever happened to the path.
    if (const auto Found = FIndex.find(Key); Found != FIndex.end()) {
        LockEntry& Entry = *Found->second;
        std::unique_ptr<TMoxLock> Lock(new TMoxLock(this, &Entry));
        ++Entry.Count;
        return Lock;
    }
    // With a folder that ends in a separator, the take itself fails when the
    // folder is missing, so the folder is looked at only then: one system
    // call less on every successful take, with the same outcomes. A
    // bare prefix ("/srv/lockdir" makes "/srv/lockdirkey.lck") is checked
    // first, because there the take would not notice a missing folder.
    const bool TakeNoticesMissingFolder = EndsWithSeparator(FSharedDirectory);
    if (!TakeNoticesMissingFolder) {
        CheckDirectory(FSharedDirectory, "TMoxLocker.Acquire");
    }
    FPathBuffer.assign(FSharedDirectory).append(Key).append(".lck");
    std::optional<moxlocker_detail::HeldFile> File =
        Deadline ? moxlocker_detail::TakeLockFileBy(FPathBuffer, *Deadline)
                 : moxlocker_detail::TakeLockFile(FPathBuffer);
    if (!File) {
        if (TakeNoticesMissingFolder) {
            CheckDirectory(FSharedDirectory, "TMoxLocker.Acquire");
        }
        return nullptr;
    }
    LockEntry& Entry = FLocks.emplace_back();
    Entry.Self = std::prev(FLocks.end());
    Entry.File = *File;
    Entry.Key = std::move(Key);
    try {
        FIndex.emplace(Entry.Key, Entry.Self);
        return std::unique_ptr<TMoxLock>(new TMoxLock(this, &Entry));
    } catch (...) {
        // Out of memory: give the file back rather than hold a key nobody can release.
        RemoveEntry(Entry.Self);
        throw;
    }
}

void TMoxLocker::Release(TMoxLock* Lock) noexcept {
    if (Lock == nullptr || Lock->FLocker != this) {
        return;  // null, inert, or another locker's handle
    }
    LockEntry& Entry = *Lock->FLockFile;
    if (Lock->FPrevHandle != nullptr) {
        Lock->FPrevHandle->FNextHandle = Lock->FNextHandle;
    } else {
        Entry.Handles = Lock->FNextHandle;
    }
    if (Lock->FNextHandle != nullptr) {
        Lock->FNextHandle->FPrevHandle = Lock->FPrevHandle;
    }
    Lock->FLocker = nullptr;
    Lock->FLockFile = nullptr;
    Lock->FPrevHandle = Lock->FNextHandle = nullptr;

    if (Entry.Count < 2) {
        RemoveEntry(Entry.Self);
    } else {
        --Entry.Count;
    }
}

void TMoxLocker::RemoveEntry(std::list<LockEntry>::iterator Entry) noexcept {
    for (TMoxLock* Handle = Entry->Handles; Handle != nullptr;) {
        TMoxLock* Next = Handle->FNextHandle;
        Handle->FLocker = nullptr;
        Handle->FLockFile = nullptr;
        Handle->FPrevHandle = Handle->FNextHandle = nullptr;
        Handle = Next;
    }
    // The path was built in this buffer when the file was taken, and the
    // folder cannot change while the file is held: no allocation here.
    FPathBuffer.assign(FSharedDirectory).append(Entry->Key).append(".lck");
    moxlocker_detail::GiveUpLockFile(Entry->File, FPathBuffer);
    FIndex.erase(Entry->Key);
    FLocks.erase(Entry);
}

void TMoxLocker::ReleaseAll() noexcept {
    while (!FLocks.empty()) {
        RemoveEntry(std::prev(FLocks.end()));
    }
}

void TMoxLocker::SetSharedDirectory(const std::string& Value) {
    CheckDirectory(Value, "TMoxLocker.SetSharedDirectory");
    if (!FLocks.empty()) {
        throw EMoxLockerException(MoxLockerMessages().LocksHeld);
    }
    FSharedDirectory = Value;
}

std::vector<std::pair<std::string, int>> TMoxLocker::HeldKeys() const {
    std::vector<std::pair<std::string, int>> Keys;
    Keys.reserve(FLocks.size());
    for (const LockEntry& Entry : FLocks) {
        Keys.emplace_back(Entry.Key, Entry.Count);
    }
    return Keys;
}
