// The locker: keys, counts, handles, deadlines and messages. Everything about
// where a key is held lives behind the lock-store interface.
#include "MoxLocker.h"
#include "MoxLockStore.h"
#include "MoxStoreSeams.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "BuiltinStores.h"
#include "LockEntry.h"
#include "Platform.h"

using moxlocker_detail::LockEntry;

namespace {

using Clock = std::chrono::steady_clock;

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

// "scheme" of "scheme://rest", as written, or nothing for a folder path.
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

std::string LowerCased(std::string_view Text) {
    std::string Lower(Text);
    for (char& Char : Lower) {
        Char = kLowerCase[static_cast<unsigned char>(Char)];
    }
    return Lower;
}

struct StoreRegistry {
    std::mutex Mutex;
    std::unordered_map<std::string, TMoxLockStoreFactory> Factories;
    const moxlocker_detail::TBuiltinStore* Default = nullptr;  // where a new locker starts

    StoreRegistry() {
        for (const moxlocker_detail::TBuiltinStore& Store : moxlocker_detail::BuiltinStores()) {
            Factories[Store.Scheme] = Store.Factory;
            if (Store.DefaultLocation != nullptr && Store.MakeUnchecked != nullptr) {
                Default = &Store;
            }
        }
    }

    TMoxLockStoreFactory Find(const std::string& Scheme) {
        std::lock_guard<std::mutex> Guard(Mutex);
        const auto Found = Factories.find(Scheme);
        return Found != Factories.end() ? Found->second : TMoxLockStoreFactory();
    }
};

StoreRegistry& Registry() {
    static StoreRegistry Instance;
    return Instance;
}


// Makes the store for Location, or throws the inaccessible-folder error in
// Context with what the factory said.
std::unique_ptr<TMoxLockStore> MakeStore(const std::string& Location, std::string_view Context) {
    const std::string Scheme = LowerCased(SchemeOf(Location));
    TMoxLockStoreFactory Factory = Registry().Find(Scheme);
    if (!Factory) {
        ThrowNotAccessible(Context, Location,
                           Scheme.empty() ? std::string("no folder store in this program")
                                          : "no store for " + Scheme + ":// in this program");
    }
    std::unique_ptr<TMoxLockStore> Store;
    try {
        Store = Factory(Location);
    } catch (const EMoxLockerException& Error) {
        ThrowNotAccessible(Context, Location, Error.what());
    }
    if (!Store) {
        ThrowNotAccessible(Context, Location, {});
    }
    return Store;
}


}  // namespace

namespace moxlocker_detail {

// A wait's stop request, shared by the waiting thread and the thread that
// asks for the stop, which interrupts the store's wait (the attempt's
// Interrupt remembers a stop that comes between two waits).
struct TWaitStop {
    std::mutex Mutex;
    bool Requested = false;
    TMoxTakeAttempt* Attempt = nullptr;  // the attempt to wake, while one waits

    void Request() noexcept {
        std::lock_guard<std::mutex> Guard(Mutex);
        Requested = true;
        if (Attempt != nullptr) {
            Attempt->Interrupt();
        }
    }
    bool IsRequested() {
        std::lock_guard<std::mutex> Guard(Mutex);
        return Requested;
    }
    void Watch(TMoxTakeAttempt* Waiting) {
        std::lock_guard<std::mutex> Guard(Mutex);
        Attempt = Waiting;
    }
};

}  // namespace moxlocker_detail

using moxlocker_detail::TWaitStop;

// ---------------------------------------------------------------- free functions

EMoxLockerException::~EMoxLockerException() = default;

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
    case TMoxRefusalReason::Cancelled: return "wait cancelled";
    }
    return "cannot be had";
}

void RegisterMoxLockStore(std::string Scheme, TMoxLockStoreFactory Factory) {
    StoreRegistry& Stores = Registry();
    std::lock_guard<std::mutex> Guard(Stores.Mutex);
    Stores.Factories[LowerCased(Scheme)] = std::move(Factory);
}

std::string MoxLocationScheme(std::string_view Location) { return LowerCased(SchemeOf(Location)); }

bool MoxHasLockStore(std::string_view Scheme) { return static_cast<bool>(Registry().Find(LowerCased(Scheme))); }

std::string MoxNormaliseKey(std::string Key) {
    NormaliseKey(Key);
    return Key;
}

std::unique_ptr<TMoxLockStore> MoxMakeLockStore(const std::string& Location) {
    return MakeStore(Location, "TMoxLocker.SetSharedDirectory");
}

std::string MoxKeyPrefixProblem(std::string_view Location) {
    const std::string Shown = MoxLocationForDisplay(Location);
    const std::size_t Start = Shown.find("://");
    if (Start == std::string::npos) {
        return {};
    }
    const std::size_t Query = std::min(Shown.find('?', Start + 3), Shown.size());
    const std::string_view Path = std::string_view(Shown).substr(Start + 3, Query - Start - 3);
    const std::size_t Slash = Path.find('/');
    // Nothing without hosts: the store says what is wrong there.
    if (Path.empty() || Slash == 0 || (Slash != std::string_view::npos && Path.back() == '/')) {
        return {};
    }
    return "the key prefix must end with '/', as a folder does: give " + Shown.substr(0, Query) + "/" +
           Shown.substr(Query);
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

// ---------------------------------------------------------------- the stores' seam

namespace {
std::atomic<TMoxStepSeam> gStepSeam{nullptr};
}  // namespace

void MoxSetStoreStepSeam(TMoxStepSeam Seam) noexcept { gStepSeam.store(Seam, std::memory_order_release); }
TMoxStepSeam MoxStoreStepSeam() noexcept { return gStepSeam.load(std::memory_order_acquire); }
void MoxStoreStep(bool After) noexcept {
    if (const TMoxStepSeam Seam = gStepSeam.load(std::memory_order_acquire)) {
        Seam(After);
    }
}

// ---------------------------------------------------------------- store base classes

TMoxStoreHold::~TMoxStoreHold() = default;

TMoxNativeHandle TMoxStoreHold::NativeHandle() const noexcept { return kMoxNoNativeHandle; }

std::uint64_t TMoxStoreHold::FencingToken() const noexcept { return 0; }
bool TMoxStoreHold::IsLost() const noexcept { return false; }

// One mutex and condition per back-off, made once with the attempt that owns
// it: a refusal, which never waits, touches neither.
struct TMoxBackOff::TState {
    std::mutex Mutex;
    std::condition_variable Wake;
    bool Interrupted = false;
};

TMoxBackOff::TMoxBackOff() : FState(std::make_unique<TState>()) {}
TMoxBackOff::~TMoxBackOff() = default;

void TMoxBackOff::Reset() noexcept { FNap = kFirstNap; }

void TMoxBackOff::SleepUntil(Clock::time_point Until) {
    const Clock::time_point Now = Clock::now();
    if (Until - Now > FNap) {
        Until = Now + FNap;
    }
    FNap = std::min(FNap * 2, kLongestNap);
    std::unique_lock<std::mutex> Lock(FState->Mutex);
    FState->Wake.wait_until(Lock, Until, [this] { return FState->Interrupted; });
    FState->Interrupted = false;
}

void TMoxBackOff::Interrupt() noexcept {
    std::lock_guard<std::mutex> Guard(FState->Mutex);
    FState->Interrupted = true;
    FState->Wake.notify_all();
}

TMoxTakeAttempt::~TMoxTakeAttempt() = default;
void TMoxTakeAttempt::BeginWait() { FBackOff.Reset(); }
void TMoxTakeAttempt::EndWait() noexcept {}
void TMoxTakeAttempt::Wait(Clock::time_point Until) { FBackOff.SleepUntil(Until); }
void TMoxTakeAttempt::Interrupt() noexcept { FBackOff.Interrupt(); }

TMoxLockStore::~TMoxLockStore() = default;
std::optional<TMoxHolder> TMoxLockStore::Holder(std::string_view) { return std::nullopt; }
void TMoxLockStore::SetLostHandler(std::function<void(const std::string& Key)>) {}
std::vector<TMoxKeyState> TMoxLockStore::ListKeys() { return {}; }
std::optional<TMoxKeyState> TMoxLockStore::KeyState(std::string_view Key) {
    for (TMoxKeyState& State : ListKeys()) {
        if (State.Key == Key) {
            return std::move(State);
        }
    }
    return std::nullopt;
}
TMoxLocationReport TMoxLockStore::Describe() {
    TMoxLocationReport Report;
    Report.Verdict = "reachable; this store cannot tell more";
    return Report;
}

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
    return kMoxNoNativeHandle;
}

// ---------------------------------------------------------------- TMoxLocker

struct TMoxLocker::TState {
    std::string Location;  // as set
    std::unique_ptr<TMoxLockStore> Store;
    // The table: one node per key, holding its entry, so that a first take
    // allocates one node and a look-up finds the entry itself. Newest: the
    // last entry in first-take order (see LockEntry::Older).
    std::unordered_map<std::string, LockEntry> Locks;
    LockEntry* Newest = nullptr;
    TMoxRefusal LastRefusal;
    std::shared_ptr<std::function<void(const std::string&)>> LostHandler;

    // The answer of the last take. Most answers carry no detail: their
    // strings are then left alone.
    void Answer(TMoxRefusal& Outcome) noexcept {
        LastRefusal.Reason = Outcome.Reason;
        LastRefusal.Error = Outcome.Error;
        if (!Outcome.Detail.empty() || !LastRefusal.Detail.empty()) {
            LastRefusal.Detail = std::move(Outcome.Detail);
        }
    }
    void AnswerTaken() noexcept {
        TMoxRefusal Taken;
        Answer(Taken);
    }

    void RemoveEntry(LockEntry& Entry) noexcept {
        for (TMoxLock* Handle = Entry.Handles; Handle != nullptr;) {
            TMoxLock* Next = Handle->FNextHandle;
            Handle->FLocker = nullptr;
            Handle->FEntry = nullptr;
            Handle->FPrevHandle = Handle->FNextHandle = nullptr;
            Handle = Next;
        }
        if (Entry.Older != nullptr) {
            Entry.Older->Newer = Entry.Newer;
        }
        if (Entry.Newer != nullptr) {
            Entry.Newer->Older = Entry.Older;
        } else {
            Newest = Entry.Older;
        }
        Locks.erase(Locks.find(*Entry.Key));  // destroys the hold: the store gives the key up
    }
};

TMoxLocker::TMoxLocker() : FState(std::make_unique<TState>()) {
    // Taken as it is, not checked: a locker can be made before its folder.
    if (const moxlocker_detail::TBuiltinStore* Default = Registry().Default) {
        FState->Location = Default->DefaultLocation();
        FState->Store = Default->MakeUnchecked(FState->Location);
    } else {
        throw EMoxLockerException("TMoxLocker: this library was built without a folder store");
    }
    // Short chains keep a re-take as cheap with thousands of keys as with one.
    FState->Locks.max_load_factor(0.25f);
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
    if (!moxlocker_detail::PlatformDirectoryExists(Dir)) {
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

#ifdef MOXLOCKER_HAS_STOP_TOKEN
namespace {

// Runs Wait with a TWaitStop that Token's stop request sets.
template <class TWait>
std::unique_ptr<TMoxLock> WithStop(const std::stop_token& Token, TWait&& Wait) {
    TWaitStop Stop;
    const std::stop_callback OnStop(Token, [&Stop]() noexcept { Stop.Request(); });
    return Wait(Token.stop_possible() ? &Stop : nullptr);
}

}  // namespace

std::unique_ptr<TMoxLock> TMoxLocker::AcquireWithin(std::string Key, std::chrono::milliseconds Timeout,
                                                    std::stop_token Stop) {
    return WithStop(Stop, [&](TWaitStop* S) { return AcquireFor(Key, TMoxLockMode::Exclusive, Timeout, S); });
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireWaiting(std::string Key, std::stop_token Stop) {
    return WithStop(Stop, [&](TWaitStop* S) {
        return AcquireBy(Key, TMoxLockMode::Exclusive, Clock::time_point::max(), S);
    });
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireSharedWithin(std::string Key, std::chrono::milliseconds Timeout,
                                                          std::stop_token Stop) {
    return WithStop(Stop, [&](TWaitStop* S) { return AcquireFor(Key, TMoxLockMode::Shared, Timeout, S); });
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireSharedWaiting(std::string Key, std::stop_token Stop) {
    return WithStop(Stop, [&](TWaitStop* S) {
        return AcquireBy(Key, TMoxLockMode::Shared, Clock::time_point::max(), S);
    });
}
#endif

std::unique_ptr<TMoxLock> TMoxLocker::AcquireFor(std::string& Key, TMoxLockMode Mode,
                                                 std::chrono::milliseconds Timeout, TWaitStop* Stop) {
    const Clock::time_point Now = Clock::now();
    // Compared in milliseconds: milliseconds::max() would overflow the
    // clock's nanoseconds.
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - Now);
    if (Timeout >= Left) {
        return AcquireBy(Key, Mode, Clock::time_point::max(), Stop);
    }
    return AcquireBy(Key, Mode, Timeout.count() > 0 ? Now + Timeout : Now, Stop);
}

std::unique_ptr<TMoxLock> TMoxLocker::AcquireBy(std::string& Key, TMoxLockMode Mode,
                                                std::optional<Clock::time_point> Deadline, TWaitStop* Stop) {
    TState& State = *FState;
    if (!NormaliseKey(Key)) {
        throw EMoxLockerException(MoxLockerMessages().InvalidKeyName + Key);
    }
    // A key we hold is taken again without a look at the store: the hold is
    // real as long as the store's hold is, whatever happened to the path.
    LockEntry* Held = nullptr;
    if (!State.Locks.empty()) {
        const auto Found = State.Locks.find(Key);
        Held = Found != State.Locks.end() ? &Found->second : nullptr;
    }
    if (Held != nullptr && Held->Hold != nullptr && Held->Hold->IsLost()) {
        // A hold the store has lost counts for nothing: its handles go inert
        // (they already answer IsHeld() false) and the key is taken afresh,
        // rather than counted on a hold that no longer exists.
        State.RemoveEntry(*Held);
        Held = nullptr;
    }
    if (Held != nullptr) {
        LockEntry& Entry = *Held;
        if (Entry.Mode != Mode) {
            throw EMoxLockerException(MoxLockerMessages().ModeMismatch + Key);
        }
        std::unique_ptr<TMoxLock> Lock(new TMoxLock(this, &Entry));
        ++Entry.Count;
        State.AnswerTaken();
        return Lock;
    }

    // The key goes into the table only once the store took it: a refusal,
    // the commonest answer of a busy key, then touches no table and
    // allocates nothing. Whatever fails to allocate after the take lets Hold
    // go, which gives the key back: a key is never left taken and
    // unreleasable.
    std::unique_ptr<TMoxStoreHold> Hold;
    // The answer is made in place: no refusal is copied on its way out.
    TMoxRefusal Outcome = [&] {
        TMoxTakeAttempt* Attempt = &State.Store->BeginTake(Key, Mode);
        // The take ends however this lambda is left; a stop reaches the
        // attempt only until then.
        struct TTakeEnd {
            TMoxLockStore& Store;
            TWaitStop* Stop;
            ~TTakeEnd() {
                if (Stop != nullptr) {
                    Stop->Watch(nullptr);
                }
                Store.EndTake();
            }
        } End{*State.Store, Stop};
        if (Stop != nullptr) {
            Stop->Watch(Attempt);
        }
        TMoxRefusal Answer = Attempt->Try(Hold);
        if (Answer.Reason != TMoxRefusalReason::HeldElsewhere || !Deadline) {
            return Answer;
        }
        // The take has become a wait: the store may make the waiter known
        // (a writer's turn, a place in a queue) until it is over.
        Attempt->BeginWait();
        struct TWaitEnd {
            TMoxTakeAttempt& Attempt;
            ~TWaitEnd() { Attempt.EndWait(); }
        } WaitEnd{*Attempt};
        for (;;) {
            if (Stop != nullptr && Stop->IsRequested()) {
                Answer = TMoxRefusal{TMoxRefusalReason::Cancelled, 0, {}};
                break;
            }
            if (Clock::now() >= *Deadline) {
                break;
            }
            Attempt->Wait(*Deadline);
            Answer = Attempt->Try(Hold);
            if (Answer.Reason != TMoxRefusalReason::HeldElsewhere) {
                break;
            }
        }
        return Answer;
    }();
    if (Outcome.Reason == TMoxRefusalReason::None) {
        // The key was not in the table and nothing since could put it there.
        // On failure Hold goes and gives the key back.
        const auto Row = State.Locks.try_emplace(std::move(Key)).first;
        LockEntry& Entry = Row->second;
        Entry.Key = &Row->first;
        Entry.Mode = Mode;
        Entry.Hold = std::move(Hold);
        Entry.Older = State.Newest;
        if (State.Newest != nullptr) {
            State.Newest->Newer = &Entry;
        }
        State.Newest = &Entry;
        try {
            std::unique_ptr<TMoxLock> Lock(new TMoxLock(this, &Entry));
            State.AnswerTaken();
            return Lock;
        } catch (...) {
            State.RemoveEntry(Entry);  // gives the key back
            throw;
        }
    }
    State.Answer(Outcome);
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
        FState->RemoveEntry(Entry);
    } else {
        --Entry.Count;
    }
}

void TMoxLocker::ReleaseAll() noexcept {
    while (FState->Newest != nullptr) {
        FState->RemoveEntry(*FState->Newest);
    }
}

const std::string& TMoxLocker::SharedDirectory() const noexcept { return FState->Location; }

void TMoxLocker::SetSharedDirectory(const std::string& Value) {
    // The store is made (and the location checked) first, so that a bad
    // location is reported as such whether or not keys are held.
    std::unique_ptr<TMoxLockStore> Store = MakeStore(Value, "TMoxLocker.SetSharedDirectory");
    if (!FState->Locks.empty()) {
        throw EMoxLockerException(MoxLockerMessages().LocksHeld);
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

std::vector<TMoxLocker::THeldKey> TMoxLocker::HeldLocks() const {
    std::vector<THeldKey> Keys;
    Keys.reserve(FState->Locks.size());
    for (const LockEntry* Entry = FState->Newest; Entry != nullptr; Entry = Entry->Older) {
        if (Entry->Hold != nullptr && !Entry->Hold->IsLost()) {
            Keys.push_back(THeldKey{*Entry->Key, Entry->Count, Entry->Mode});
        }
    }
    std::reverse(Keys.begin(), Keys.end());  // first taken first
    return Keys;
}

void TMoxLocker::SetLostHandler(std::function<void(const std::string& Key)> Handler) {
    FState->LostHandler = std::make_shared<std::function<void(const std::string&)>>(std::move(Handler));
    FState->Store->SetLostHandler(*FState->LostHandler);
}
