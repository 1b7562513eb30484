// The locker: keys, counts, handles, deadlines and messages. Everything about
// where a key is held lives behind the lock-store interface.
#include "MoxLocker.h"
#include "MoxLockStore.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "LockEntry.h"
#include "folder/FolderStore.h"

using moxlocker_detail::LockEntry;

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiter looks again when nothing woke it: where the store can
// wake it, only for holders that unlock without closing or deleting;
// elsewhere this is the poll, backing off from the first to the last value.
constexpr auto kWatchedRecheck = std::chrono::milliseconds(250);
constexpr auto kFirstPoll = std::chrono::milliseconds(5);
constexpr auto kLongestPoll = std::chrono::milliseconds(250);

constexpr std::string_view kLockFileExtension = ".lck";

constexpr std::array<bool, 256> MakeKeyAlphabetTable() {
    std::array<bool, 256> Table{};
    for (const char Char : TMoxLocker::FValidChars) {
        Table[static_cast<unsigned char>(Char)] = true;
    }
    return Table;
}
constexpr std::array<bool, 256> kInKeyAlphabet = MakeKeyAlphabetTable();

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

// Lower-cases Key and tells whether the result is a valid key, in one pass:
// this runs on every take, including the re-take of a held key.
bool NormaliseKey(std::string& Key) noexcept {
    bool Valid = !Key.empty() && Key.size() <= kMoxMaxKeyLength;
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

[[noreturn]] void ThrowNotAccessible(std::string_view Context, const std::string& Location,
                                     const std::string& Detail) {
    std::string Message = std::string(Context) + ":" +
                          FormatWithOne(MoxLockerMessages().DirectoryNotAccessible,
                                        MoxLocationForDisplay(Location));
    if (!Detail.empty()) {
        Message += " (" + Detail + ")";
    }
    throw EMoxLockerException(Message);
}

// "scheme" of "scheme://rest", or nothing for a folder path.
std::string_view SchemeOf(std::string_view Location) {
    const std::size_t At = Location.find("://");
    if (At == std::string_view::npos || At == 0) {
        return {};
    }
    for (const char Char : Location.substr(0, At)) {
        const bool Allowed = (Char >= 'a' && Char <= 'z') || (Char >= 'A' && Char <= 'Z') ||
                             (Char >= '0' && Char <= '9') || Char == '+' || Char == '-' || Char == '.';
        if (!Allowed) {
            return {};
        }
    }
    return Location.substr(0, At);
}

struct StoreRegistry {
    std::mutex Mutex;
    std::unordered_map<std::string, TMoxLockStoreFactory> Factories;
};

StoreRegistry& Registry() {
    static StoreRegistry Instance;
    return Instance;
}

// FNV-1a: keys are short, and a plain hash costs the same for one held key
// as for ten thousand.
struct KeyHash {
    std::size_t operator()(std::string_view Key) const noexcept {
        std::size_t Hash = 14695981039346656037ULL;
        for (const char Char : Key) {
            Hash = (Hash ^ static_cast<unsigned char>(Char)) * 1099511628211ULL;
        }
        return Hash;
    }
};

}  // namespace

// ---------------------------------------------------------------- free functions

EMoxLockerException::~EMoxLockerException() = default;

std::string GetTempDirectory() { return moxlocker_detail::PlatformTempDirectory(); }

bool DirectoryExists(const std::string& Path) {
    return moxlocker_detail::PlatformDirectoryExists(Path);
}

std::string MoxLockFileName(std::string_view Key) {
    std::string Name;
    Name.reserve(Key.size() + kLockFileExtension.size());
    Name.append(Key).append(kLockFileExtension);
    return Name;
}

std::optional<std::string> MoxKeyOfLockFileName(std::string_view FileName) {
    if (FileName.size() <= kLockFileExtension.size() ||
        FileName.substr(FileName.size() - kLockFileExtension.size()) != kLockFileExtension) {
        return std::nullopt;
    }
    const std::string_view Key = FileName.substr(0, FileName.size() - kLockFileExtension.size());
    // Database.lck, say, is no key's lock file: keys are lower-cased before use.
    if (Key.size() > kMoxMaxKeyLength || !TMoxLocker::HasValidChars(Key)) {
        return std::nullopt;
    }
    return std::string(Key);
}

const char* MoxRefusalText(TMoxRefusalReason Reason) noexcept {
    switch (Reason) {
    case TMoxRefusalReason::None: return "taken";
    case TMoxRefusalReason::HeldElsewhere: return "held elsewhere";
    case TMoxRefusalReason::NoPermission: return "no permission";
    case TMoxRefusalReason::NoSpace: return "no space left";
    case TMoxRefusalReason::ReadOnlyFileSystem: return "read-only file system";
    case TMoxRefusalReason::TooManyOpenFiles: return "too many open files";
    case TMoxRefusalReason::PlantedObject: return "not a lock file (a link, directory, special file or a file with several names)";
    case TMoxRefusalReason::ForeignFileInSharedFolder: return "a lock file of another user in a sticky folder";
    case TMoxRefusalReason::Unavailable: return "locks unavailable";
    case TMoxRefusalReason::Other: return "cannot be had";
    }
    return "cannot be had";
}

void RegisterMoxLockStore(std::string Scheme, TMoxLockStoreFactory Factory) {
    StoreRegistry& Stores = Registry();
    std::lock_guard<std::mutex> Guard(Stores.Mutex);
    Stores.Factories[std::move(Scheme)] = std::move(Factory);
}

std::string MoxLocationForDisplay(std::string_view Location) {
    const std::string_view Scheme = SchemeOf(Location);
    if (Scheme.empty()) {
        return std::string(Location);
    }
    const std::size_t AuthorityStart = Scheme.size() + 3;
    const std::size_t QueryStart = std::min(Location.find('?', AuthorityStart), Location.size());
    // User-info ends at the last '@' before the query, not at the first '/':
    // a password may hold a '/' (and a prefix an '@', which then hides more
    // than needed, never less).
    const std::size_t At = Location.substr(0, QueryStart).rfind('@');
    const std::size_t HostStart = At == std::string_view::npos || At < AuthorityStart ? AuthorityStart : At + 1;
    std::string Shown = std::string(Location.substr(0, AuthorityStart)) +
                        std::string(Location.substr(HostStart, QueryStart - HostStart));
    if (QueryStart == Location.size()) {
        return Shown;
    }
    // Options: a value whose name looks like a secret, or an option that is
    // no "name=value" at all (a secret pasted in the wrong place), is hidden.
    Shown += '?';
    std::string_view Options = Location.substr(QueryStart + 1);
    for (;;) {
        const std::size_t Amp = Options.find('&');
        const std::string_view Option = Options.substr(0, Amp);
        const std::size_t Eq = Option.find('=');
        std::string Name(Option.substr(0, Eq));
        for (char& Char : Name) {
            Char = static_cast<char>(std::tolower(static_cast<unsigned char>(Char)));
        }
        bool Secret = false;
        for (const char* Word : {"pass", "pwd", "secret", "token", "auth", "credential"}) {
            Secret = Secret || Name.find(Word) != std::string::npos;
        }
        if (Eq == std::string_view::npos && !Option.empty()) {
            Shown += "(hidden)";
        } else if (Secret) {
            Shown += std::string(Option.substr(0, Eq)) + "=(hidden)";
        } else {
            Shown += Option;
        }
        if (Amp == std::string_view::npos) {
            break;
        }
        Shown += '&';
        Options = Options.substr(Amp + 1);
    }
    return Shown;
}

// ---------------------------------------------------------------- store base classes

TMoxStoreHold::~TMoxStoreHold() = default;

TMoxLock::TNativeHandle TMoxStoreHold::NativeHandle() const noexcept {
#ifdef _WIN32
    return nullptr;
#else
    return -1;
#endif
}

std::uint64_t TMoxStoreHold::FencingToken() const noexcept { return 0; }
bool TMoxStoreHold::IsLost() const noexcept { return false; }

TMoxTakeAttempt::~TMoxTakeAttempt() = default;

bool TMoxTakeAttempt::WaitForever() {
    if (!CanWaitForChange()) {
        return false;
    }
    WaitForChange(Clock::time_point::max());
    return true;
}

TMoxLockStore::~TMoxLockStore() = default;
std::optional<TMoxHolder> TMoxLockStore::Holder(std::string_view) { return std::nullopt; }
void TMoxLockStore::SetLostHandler(std::function<void(const std::string& Key)>) {}

// ---------------------------------------------------------------- TMoxLock

TMoxLock::TMoxLock(TMoxLocker* Locker, LockEntry* Entry) noexcept : FEntry(Entry), FLocker(Locker) {
    FNextHandle = Entry->Handles;
    if (FNextHandle != nullptr) {
        FNextHandle->FPrevHandle = this;
    }
    Entry->Handles = this;
}

TMoxLock::~TMoxLock() {
    if (FLocker != nullptr) {
        FLocker->Release(this);
    }
}

bool TMoxLock::IsHeld() const noexcept {
    return FLocker != nullptr && FEntry->Hold != nullptr && !FEntry->Hold->IsLost();
}

TMoxLockMode TMoxLock::Mode() const noexcept {
    return FEntry != nullptr ? FEntry->Mode : TMoxLockMode::Exclusive;
}

std::uint64_t TMoxLock::FencingToken() const noexcept {
    return FEntry != nullptr && FEntry->Hold != nullptr ? FEntry->Hold->FencingToken() : 0;
}

TMoxLock::TNativeHandle TMoxLock::NativeHandle() const noexcept {
    if (FEntry != nullptr && FEntry->Hold != nullptr) {
        return FEntry->Hold->NativeHandle();
    }
#ifdef _WIN32
    return nullptr;
#else
    return -1;
#endif
}

// ---------------------------------------------------------------- TMoxLocker

struct TMoxLocker::TState {
    std::string Location;  // as set
    std::unique_ptr<TMoxLockStore> Store;
    // The table: entries in first-take order, and an index by key into them.
    std::list<LockEntry> Locks;
    std::unordered_map<std::string_view, std::list<LockEntry>::iterator, KeyHash> Index;
    TMoxRefusal LastRefusal;
    std::shared_ptr<std::function<void(const std::string&)>> LostHandler;
    // One entry and one index node kept from the last removal for the next
    // take: a refused take would otherwise allocate and free both, which
    // costs a tenth of its four system calls.
    std::list<LockEntry> SpareEntry;
    decltype(Index)::node_type SpareNode;

    // A new entry at the end of the table (not yet in the index).
    LockEntry& AddEntry() {
        if (SpareEntry.empty()) {
            SpareEntry.emplace_back();
        }
        Locks.splice(Locks.end(), SpareEntry, SpareEntry.begin());
        LockEntry& Entry = Locks.back();
        Entry.Self = std::prev(Locks.end());
        return Entry;
    }

    void AddToIndex(LockEntry& Entry) {
        if (SpareNode.empty()) {
            Index.emplace(Entry.Key, Entry.Self);
            return;
        }
        SpareNode.key() = Entry.Key;
        SpareNode.mapped() = Entry.Self;
        Index.insert(std::move(SpareNode));
    }

    void RemoveEntry(std::list<LockEntry>::iterator Entry) noexcept {
        for (TMoxLock* Handle = Entry->Handles; Handle != nullptr;) {
            TMoxLock* Next = Handle->FNextHandle;
            Handle->FLocker = nullptr;
            Handle->FEntry = nullptr;
            Handle->FPrevHandle = Handle->FNextHandle = nullptr;
            Handle = Next;
        }
        if (const auto Found = Index.find(Entry->Key); Found != Index.end() && Found->second == Entry) {
            if (SpareNode.empty()) {
                SpareNode = Index.extract(Found);
            } else {
                Index.erase(Found);
            }
        }
        if (!SpareEntry.empty()) {
            Locks.erase(Entry);  // destroys the hold: the store gives the key up
            return;
        }
        Entry->Hold.reset();  // the store gives the key up
        Entry->Key.clear();
        Entry->Count = 1;
        Entry->Mode = TMoxLockMode::Exclusive;
        Entry->Handles = nullptr;
        SpareEntry.splice(SpareEntry.end(), Locks, Entry);
    }
};

TMoxLocker::TMoxLocker() : FState(std::make_unique<TState>()) {
    FState->Location = GetTempDirectory();
    FState->Store = moxlocker_detail::MakeFolderStore(FState->Location);
    // Short chains keep a re-take as cheap with thousands of keys as with one.
    FState->Index.max_load_factor(0.25f);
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

bool TMoxLocker::IsValidKeyName(std::string Key) { return NormaliseKey(Key); }

void TMoxLocker::CheckDirectory(const std::string& Dir, std::string_view Context) {
    if (!DirectoryExists(Dir)) {
        ThrowNotAccessible(Context, Dir, {});
    }
}

std::unique_ptr<TMoxLock> TMoxLocker::Acquire(std::string Key) {
    return AcquireBy(Key, TMoxLockMode::Exclusive, std::nullopt);
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireWithin(std::string Key, std::chrono::milliseconds Timeout) {
    return AcquireFor(Key, TMoxLockMode::Exclusive, Timeout);
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireWaiting(std::string Key) {
    return AcquireBy(Key, TMoxLockMode::Exclusive, Clock::time_point::max());
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireShared(std::string Key) {
    return AcquireBy(Key, TMoxLockMode::Shared, std::nullopt);
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireSharedWithin(std::string Key, std::chrono::milliseconds Timeout) {
    return AcquireFor(Key, TMoxLockMode::Shared, Timeout);
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireSharedWaiting(std::string Key) {
    return AcquireBy(Key, TMoxLockMode::Shared, Clock::time_point::max());
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireFor(std::string& Key, TMoxLockMode Mode,
                                                 std::chrono::milliseconds Timeout) {
    const Clock::time_point Now = Clock::now();
    // Compared in milliseconds: milliseconds::max() would overflow the
    // clock's nanoseconds.
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - Now);
    if (Timeout >= Left) {
        return AcquireBy(Key, Mode, Clock::time_point::max());
    }
    return AcquireBy(Key, Mode, Timeout.count() > 0 ? Now + Timeout : Now);
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireBy(std::string& Key, TMoxLockMode Mode,
                                                std::optional<Clock::time_point> Deadline) {
    TState& State = *FState;
    if (!NormaliseKey(Key)) {
        throw EMoxLockerException(MoxLockerMessages().InvalidKeyName + Key);
    }
    // A key we hold is taken again without a look at the store: the hold is
    // real as long as the store's hold is, whatever happened to the path.
    auto Found = State.Index.find(Key);
    if (Found != State.Index.end() && Found->second->Hold != nullptr && Found->second->Hold->IsLost()) {
        // A hold the store has lost counts for nothing: its handles go inert
        // (they already answer IsHeld() false) and the key is taken afresh,
        // rather than counted on a hold that no longer exists.
        State.RemoveEntry(Found->second);
        Found = State.Index.end();
    }
    if (Found != State.Index.end()) {
        LockEntry& Entry = *Found->second;
        if (Entry.Mode != Mode) {
            throw EMoxLockerException(MoxLockerMessages().ModeMismatch + Key);
        }
        std::unique_ptr<TMoxLock> Lock(new TMoxLock(this, &Entry));
        ++Entry.Count;
        State.LastRefusal = {};
        return Lock;
    }

    // The key goes into the table only once the store took it: a refusal,
    // the commonest answer of a busy key, then touches no table and
    // allocates nothing. Whatever fails to allocate after the take lets Hold
    // go, which gives the key back: a key is never left taken and
    // unreleasable.
    std::unique_ptr<TMoxStoreHold> Hold;
    TMoxRefusal Outcome;
    {
        std::unique_ptr<TMoxTakeAttempt> Attempt = State.Store->BeginTake(Key, Mode);
        std::chrono::milliseconds Poll = kFirstPoll;
        for (;;) {
            Outcome = Attempt->Try(Hold);
            if (Outcome.Reason != TMoxRefusalReason::HeldElsewhere || !Deadline) {
                break;
            }
            const Clock::time_point Now = Clock::now();
            if (Now >= *Deadline) {
                break;
            }
            if (*Deadline == Clock::time_point::max() && Attempt->WaitForever()) {
                continue;
            }
            if (Attempt->CanWaitForChange()) {
                Attempt->WaitForChange(*Deadline - Now > kWatchedRecheck ? Now + kWatchedRecheck : *Deadline);
            } else {
                std::this_thread::sleep_until(*Deadline - Now > Poll ? Now + Poll : *Deadline);
                Poll = std::min(Poll * 2, kLongestPoll);
            }
        }
    }
    if (Outcome.Reason == TMoxRefusalReason::None) {
        LockEntry& Entry = State.AddEntry();
        try {
            Entry.Key = std::move(Key);
            Entry.Mode = Mode;
            Entry.Hold = std::move(Hold);
            State.AddToIndex(Entry);
            std::unique_ptr<TMoxLock> Lock(new TMoxLock(this, &Entry));
            State.LastRefusal = {};
            return Lock;
        } catch (...) {
            State.RemoveEntry(Entry.Self);  // gives the key back
            throw;
        }
    }
    State.LastRefusal = std::move(Outcome);
    if (State.LastRefusal.Reason == TMoxRefusalReason::Unavailable) {
        ThrowNotAccessible("TMoxLocker.Acquire", State.Location, State.LastRefusal.Detail);
    }
    return nullptr;
}

const TMoxRefusal& TMoxLocker::LastRefusal() const noexcept { return FState->LastRefusal; }

void TMoxLocker::Release(TMoxLock* Lock) noexcept {
    if (Lock == nullptr || Lock->FLocker != this) {
        return;  // null, inert, or another locker's handle
    }
    LockEntry& Entry = *Lock->FEntry;
    if (Lock->FPrevHandle != nullptr) {
        Lock->FPrevHandle->FNextHandle = Lock->FNextHandle;
    } else {
        Entry.Handles = Lock->FNextHandle;
    }
    if (Lock->FNextHandle != nullptr) {
        Lock->FNextHandle->FPrevHandle = Lock->FPrevHandle;
    }
    Lock->FLocker = nullptr;
    Lock->FEntry = nullptr;
    Lock->FPrevHandle = Lock->FNextHandle = nullptr;

    if (Entry.Count < 2) {
        FState->RemoveEntry(Entry.Self);
    } else {
        --Entry.Count;
    }
}

void TMoxLocker::ReleaseAll() noexcept {
    while (!FState->Locks.empty()) {
        FState->RemoveEntry(std::prev(FState->Locks.end()));
    }
}

const std::string& TMoxLocker::SharedDirectory() const noexcept { return FState->Location; }

void TMoxLocker::SetSharedDirectory(const std::string& Value) {
    static constexpr std::string_view kContext = "TMoxLocker.SetSharedDirectory";
    std::unique_ptr<TMoxLockStore> Store;
    if (const std::string_view Scheme = SchemeOf(Value); !Scheme.empty()) {
        TMoxLockStoreFactory Factory;
        {
            StoreRegistry& Stores = Registry();
            std::lock_guard<std::mutex> Guard(Stores.Mutex);
            if (const auto Found = Stores.Factories.find(std::string(Scheme)); Found != Stores.Factories.end()) {
                Factory = Found->second;
            }
        }
        if (!Factory) {
            ThrowNotAccessible(kContext, Value, "no store for " + std::string(Scheme) + ":// in this program");
        }
        if (!FState->Locks.empty()) {
            throw EMoxLockerException(MoxLockerMessages().LocksHeld);
        }
        try {
            Store = Factory(Value);
        } catch (const EMoxLockerException& Error) {
            ThrowNotAccessible(kContext, Value, Error.what());
        }
        if (!Store) {
            ThrowNotAccessible(kContext, Value, {});
        }
    } else {
        CheckDirectory(Value, kContext);
        if (!FState->Locks.empty()) {
            throw EMoxLockerException(MoxLockerMessages().LocksHeld);
        }
        Store = moxlocker_detail::MakeFolderStore(moxlocker_detail::AbsoluteLocation(Value));
    }
    if (FState->LostHandler) {
        Store->SetLostHandler(*FState->LostHandler);
    }
    FState->Location = Value;
    FState->Store = std::move(Store);
}

std::optional<TMoxHolder> TMoxLocker::Holder(std::string Key) {
    if (!NormaliseKey(Key)) {
        throw EMoxLockerException(MoxLockerMessages().InvalidKeyName + Key);
    }
    return FState->Store->Holder(Key);
}

std::vector<std::pair<std::string, int>> TMoxLocker::HeldKeys() const {
    std::vector<std::pair<std::string, int>> Keys;
    Keys.reserve(FState->Locks.size());
    for (const LockEntry& Entry : FState->Locks) {
        Keys.emplace_back(Entry.Key, Entry.Count);
    }
    return Keys;
}

std::vector<TMoxLocker::THeldKey> TMoxLocker::HeldLocks() const {
    std::vector<THeldKey> Keys;
    Keys.reserve(FState->Locks.size());
    for (const LockEntry& Entry : FState->Locks) {
        Keys.push_back(THeldKey{Entry.Key, Entry.Count, Entry.Mode});
    }
    return Keys;
}

void TMoxLocker::SetLostHandler(std::function<void(const std::string& Key)> Handler) {
    FState->LostHandler = std::make_shared<std::function<void(const std::string&)>>(std::move(Handler));
    FState->Store->SetLostHandler(*FState->LostHandler);
}
