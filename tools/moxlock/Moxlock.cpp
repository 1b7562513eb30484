// moxlock's work: run a command while holding a key, hold a key for a
// script's descriptor, list who holds which key, check a location. Usage
// and exit codes: Options.cpp.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <stop_token>
#include <thread>

#include <algorithm>
#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "HolderText.h"
#include "MoxLockStore.h"
#include "MoxLocker.h"
#include "Moxlock.h"
#include "Options.h"
#include "Printable.h"
#include "RunCommand.h"
#include "Status.h"

namespace {

constexpr int kTrouble = 2;  // usage errors, broken folders, failed writes
// What a broken folder or lock file ends moxlock with: kTrouble, or in
// flock(1)'s forms flock's "cannot open the lock file".
int TroubleCode = kTrouble;

// flock(1)'s exit code for a lock file it could not open.
int CannotOpenCode(int Error) {
    switch (Error) {
    case ENOMEM:
    case EMFILE:
    case ENFILE:
        return kExOsErr;
    case EROFS:
    case ENOSPC:
        return kExCantCreat;
    default:
        return kExNoInput;
    }
}

// flock(2) on Fd, waiting as told: 0, EWOULDBLOCK when the time ran out, or
// the error. A timed wait looks again from 1 ms backing off to 50 ms.
int FlockWithin(int Fd, int Mode, bool Forever, std::chrono::milliseconds Wait) {
    if (Forever) {
        while (::flock(Fd, Mode) != 0) {
            if (errno != EINTR) return errno;
        }
        return 0;
    }
    const auto Deadline = std::chrono::steady_clock::now() + Wait;
    std::chrono::milliseconds Pause{1};
    for (;;) {
        if (::flock(Fd, Mode | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return errno;
        const auto Now = std::chrono::steady_clock::now();
        if (Now >= Deadline) return EWOULDBLOCK;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(Pause, Deadline - Now));
        Pause = std::min(Pause * 2, std::chrono::milliseconds(50));
    }
}


// Set by the store's thread when a hold is lost; the SIGCHLD that follows
// wakes the wait for the command (RunCommand.cpp), which stops it.
std::atomic<bool> HoldLost{false};

double SecondsSince(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

// Who holds Key, for the refusal's second line, and whether shared (a
// reader), as the location's store can tell without taking anything.
std::optional<std::pair<TMoxHolder, bool>> FindHolder(const std::string& Location, const std::string& Key) {
    try {
        const std::optional<TMoxKeyState> State = MoxMakeLockStore(Location)->KeyState(Key);
        if (State && State->Condition == TMoxKeyCondition::Held) {
            for (const TMoxKeyHolder& Holder : State->Holders) {
                if (Holder.Holder.Pid > 0) return std::make_pair(Holder.Holder, State->Mode == TMoxLockMode::Shared);
            }
        }
    } catch (const std::exception&) {
        // The refusal stands without its holder: the store did not answer just now.
    }
    return std::nullopt;
}

// Whether a hold on Folder is no more than the flock on its descriptor, so
// that the descriptor alone can keep it: the store's own answer (a folder
// other machines may see keeps records and a gate; a lease needs renewals).
bool HeldByADescriptorAlone(const std::string& Folder) {
    try {
        const TMoxStoreCapabilities Offers = MoxMakeLockStore(Folder)->Capabilities();
        return Offers.NativeHandle && Offers.Scope != TMoxExclusionScope::Hosts && !Offers.HoldsCanBeLost;
    } catch (const EMoxLockerException&) {
        return false;
    }
}

// "-d /srv/locks": lock files /srv/locks<KEY>.lck beside the folder, which
// is seldom what was meant.
void WarnOfAFolderWithoutSeparator(const std::optional<std::string>& Directory) {
    struct stat Info;
    if (Directory && !Directory->empty() && Directory->back() != '/' && Directory->find("://") == std::string::npos &&
        ::stat(Directory->c_str(), &Info) == 0 && S_ISDIR(Info.st_mode)) {
        const std::string Shown = Printable(*Directory);
        std::fprintf(stderr,
                     "moxlock: warning: %s is a folder, but without a trailing '/' the lock files are %sKEY.lck "
                     "beside it; give %s/ for lock files inside it\n",
                     Shown.c_str(), Shown.c_str(), Shown.c_str());
    }
}

// The location moxlock last tried to use, for the advice after an error of
// the library about it.
std::optional<std::string> LocationTried;
bool TriedAsFile = false;  // the location came from flock(1)'s FILE, not from -d

// Why a folder cannot be used and what to do, for the line after the
// library's own text (which says only that it is not accessible); nothing
// for a store location, whose error says why itself, or a folder that seems
// fine now.
std::string FolderAdvice(const std::string& Location) {
    if (!MoxLocationScheme(Location).empty()) return {};
    constexpr const char* kTheFolder = "give -d the folder that holds the lock files";
    if (Location.empty()) {
        return std::string("-d '': ") + std::strerror(ENOENT) + ": " + kTheFolder + ", such as /var/lock/myapp/";
    }
    const std::string Shown = Printable(Location);
    struct stat Info;
    if (::stat(Location.c_str(), &Info) != 0) {
        const int Error = errno;
        std::string Text = Shown + ": " + std::strerror(Error);
        if (Error == ENOENT) {
            return Text + ": create the folder (mkdir -p " + Shown + ")" +
                   (TriedAsFile ? " or name a file in an existing one" : " or give -d an existing one");
        }
        if (Error == ENOTDIR) return Text + ": " + kTheFolder + ", ending in '/'";
        if (Error == EACCES) return Text + ": give -d a folder that you may enter, or ask its owner for access";
        return Text;
    }
    if (!S_ISDIR(Info.st_mode)) {
        return Shown + ": " + std::strerror(ENOTDIR) + ": " + kTheFolder + ", ending in '/'";
    }
    return {};
}

// The signal that stopped moxlock's wait for its key, once the wait is over.
int StoppedBy = 0;

// While moxlock waits for a key, SIGINT, SIGTERM and SIGHUP stop the wait
// (its stop token) instead of the process: the store then lets go of what
// the wait holds - on etcd the waiter's place in the queue, which would
// otherwise hold every later waiter up until its lease ran out - and moxlock
// ends as the signal would have ended it (MoxlockMain). One ignored when
// moxlock started stays ignored. A thread of its own
// reads them from a signalfd, so the wait costs nothing while none comes.
class TStopOnSignals {
public:
    TStopOnSignals() {
        sigemptyset(&FSignals);
        for (const int Signal : {SIGINT, SIGTERM, SIGHUP}) {
            if (!IgnoredAtStart(Signal)) sigaddset(&FSignals, Signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &FSignals, &FBefore);
        FSignalFd = ::signalfd(-1, &FSignals, SFD_CLOEXEC);
        FDone = ::eventfd(0, EFD_CLOEXEC);
        if (FSignalFd < 0 || FDone < 0) {
            return;  // the signals then end moxlock as before, once unblocked
        }
        const TMoxSignalsBlocked Blocked;
        FWatcher = std::thread([this] {
            pollfd Watched[2] = {{FSignalFd, POLLIN, 0}, {FDone, POLLIN, 0}};
            while (::poll(Watched, 2, -1) < 0 && errno == EINTR) {
            }
            signalfd_siginfo Info{};
            if ((Watched[0].revents & POLLIN) != 0 && ::read(FSignalFd, &Info, sizeof Info) == sizeof Info) {
                FSignal = static_cast<int>(Info.ssi_signo);
                FSource.request_stop();
            }
        });
    }
    ~TStopOnSignals() {
        if (FWatcher.joinable()) {
            const std::uint64_t One = 1;
            (void)!::write(FDone, &One, sizeof One);
            FWatcher.join();
        }
        if (FSignalFd >= 0) ::close(FSignalFd);
        if (FDone >= 0) ::close(FDone);
        ::pthread_sigmask(SIG_SETMASK, &FBefore, nullptr);
    }
    TStopOnSignals(const TStopOnSignals&) = delete;
    TStopOnSignals& operator=(const TStopOnSignals&) = delete;

    std::stop_token Token() const { return FSource.get_token(); }
    // The signal that came, once the watcher is done (after Token's wait).
    int Signal() {
        if (FWatcher.joinable()) {
            const std::uint64_t One = 1;
            (void)!::write(FDone, &One, sizeof One);
            FWatcher.join();
        }
        return FSignal;
    }

private:
    sigset_t FSignals;
    sigset_t FBefore;
    int FSignalFd = -1;
    int FDone = -1;
    std::stop_source FSource;
    int FSignal = 0;
    std::thread FWatcher;
};

// While a verbose wait goes on with stderr a terminal: how long so far, on
// one line rewritten about once a second and blanked when the wait ends. A
// thread of its own sleeps in poll between counts (no other cost to the
// wait) with every signal blocked, so that the signals still reach the
// wait's watcher as before. Nothing of it on a pipe or a file: logs and
// scripts read the same lines as ever.
class TElapsedOnTerminal {
public:
    TElapsedOnTerminal() {
        if (::isatty(STDERR_FILENO) != 1) return;
        FDone = ::eventfd(0, EFD_CLOEXEC);
        if (FDone < 0) return;
        const TMoxSignalsBlocked Blocked;
        FCounter = std::thread([this] { Count(); });
    }
    ~TElapsedOnTerminal() {
        if (FCounter.joinable()) {
            const std::uint64_t One = 1;
            (void)!::write(FDone, &One, sizeof One);
            FCounter.join();
        }
        if (FDone >= 0) ::close(FDone);
    }
    TElapsedOnTerminal(const TElapsedOnTerminal&) = delete;
    TElapsedOnTerminal& operator=(const TElapsedOnTerminal&) = delete;

private:
    void Count() {
        const auto Start = std::chrono::steady_clock::now();
        std::size_t Shown = 0;  // the length of the line on the terminal
        for (long long Seconds = 1;; ++Seconds) {
            const auto Due = Start + std::chrono::seconds(Seconds);
            const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Due - std::chrono::steady_clock::now());
            pollfd Done{FDone, POLLIN, 0};
            const int Woken = ::poll(&Done, 1, static_cast<int>(std::max<long long>(Left.count(), 0)));
            if (Woken < 0 && errno == EINTR) {
                --Seconds;
                continue;
            }
            if (Woken != 0) break;
            char Line[64];
            const long long H = Seconds / 3600, M = Seconds / 60 % 60, S = Seconds % 60;
            const int Length = H > 0   ? std::snprintf(Line, sizeof Line, "\rmoxlock: waited %lldh%02lldm%02llds", H, M, S)
                               : M > 0 ? std::snprintf(Line, sizeof Line, "\rmoxlock: waited %lldm%02llds", M, S)
                                       : std::snprintf(Line, sizeof Line, "\rmoxlock: waited %llds", S);
            if (Length > 0) {
                Put(Line, static_cast<std::size_t>(Length));
                Shown = static_cast<std::size_t>(Length) - 1;
            }
        }
        if (Shown > 0) {
            // Blanks over the count, and back to the start for the next line.
            // Built by appending: g++ 12 at -O3 warns (-Wrestrict) about
            // "literal" + a temporary string.
            std::string Blank = "\r";
            Blank.append(Shown, ' ');
            Blank += '\r';
            Put(Blank.data(), Blank.size());
        }
    }
    static void Put(const char* Text, std::size_t Length) {
        while (Length > 0) {
            const ssize_t Wrote = ::write(STDERR_FILENO, Text, Length);
            if (Wrote < 0 && errno == EINTR) continue;
            if (Wrote <= 0) return;
            Text += Wrote;
            Length -= static_cast<std::size_t>(Wrote);
        }
    }

    int FDone = -1;
    std::thread FCounter;
};

int Run(const TOptions& Options) {
    TMoxLocker Locker;
    Locker.SetLostHandler([](const std::string&) {
        HoldLost = true;
        ::kill(::getpid(), SIGCHLD);
    });
    if (!TMoxLocker::IsValidKeyName(Options.Key)) {
        // The key is checked before the folder, as the library does, and
        // reported in the library's own words: this throws.
        (void)Locker.AcquireWithin(Options.Key, std::chrono::milliseconds(0));
    }
    if (Options.Directory) {
        LocationTried = *Options.Directory;
        TriedAsFile = Options.FlockForm;
        Locker.SetSharedDirectory(*Options.Directory);
    }
    if (!Options.Quiet) WarnOfAFolderWithoutSeparator(Options.Directory);
    // Refused before the take: only a folder's hold is a descriptor, and a
    // hold of another store (a lease) lives only while moxlock keeps it.
    if (Options.NoFork && !MoxLocationScheme(Locker.SharedDirectory()).empty()) {
        std::fprintf(stderr, "moxlock: -F: %s: only a local folder's hold can be handed to the command\n",
                     Printable(MoxLocationForDisplay(Locker.SharedDirectory())).c_str());
        return kTrouble;
    }
    const auto Start = std::chrono::steady_clock::now();
    std::unique_ptr<TMoxLock> Lock;
    {
        TStopOnSignals Stop;
        const std::stop_token Token = Stop.Token();
        std::chrono::milliseconds Wait = Options.Wait;
        std::optional<TElapsedOnTerminal> Elapsed;
        if (Options.Verbose && (Options.WaitForever || Wait.count() > 0)) {
            // One try first, so that a wait is announced only when there is
            // one, with the holder it waits for.
            Lock = Options.Shared ? Locker.AcquireShared(Options.Key) : Locker.Acquire(Options.Key);
            if (!Lock && Locker.LastRefusal().Reason == TMoxRefusalReason::HeldElsewhere) {
                std::fprintf(stderr, "moxlock: waiting for %s\n", Printable(MoxNormaliseKey(Options.Key)).c_str());
                const std::string Key = MoxNormaliseKey(Options.Key);
                if (const auto Holder = FindHolder(Locker.SharedDirectory(), Key)) {
                    std::fprintf(stderr, "moxlock: %s\n",
                                 Printable(DescribeHolder(Key, Holder->first, Holder->second, std::time(nullptr))).c_str());
                }
                Wait = std::max(std::chrono::milliseconds(0),
                                Wait - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - Start));
                Elapsed.emplace();
            }
        }
        if (!Lock && (Locker.LastRefusal().Reason == TMoxRefusalReason::None ||
                      Locker.LastRefusal().Reason == TMoxRefusalReason::HeldElsewhere)) {
            Lock = Options.Shared
                       ? (Options.WaitForever ? Locker.AcquireSharedWaiting(Options.Key, Token)
                                              : Locker.AcquireSharedWithin(Options.Key, Wait, Token))
                       : (Options.WaitForever ? Locker.AcquireWaiting(Options.Key, Token)
                                              : Locker.AcquireWithin(Options.Key, Wait, Token));
        }
        Elapsed.reset();
        // A signal that came as the key was granted ends moxlock all the
        // same: it was meant for a moxlock that had not started its command.
        StoppedBy = Stop.Signal();
    }
    if (StoppedBy != 0) {
        return kTrouble;  // the locker gives everything back on the way out
    }
    if (!Lock) {
        const TMoxRefusal& Refusal = Locker.LastRefusal();
        if (Refusal.Reason == TMoxRefusalReason::HeldElsewhere) {
            if (Options.Verbose) {
                std::fprintf(stderr, "moxlock: failed to get lock after %.6f seconds\n", SecondsSince(Start));
            }
            // flock(1)'s forms are silent, as flock is, unless --verbose.
            if (!Options.Quiet && (!Options.FlockForm || Options.Verbose)) {
                if (!Options.FlockForm) {
                    std::fprintf(stderr, "Failed to lock %s (because it is in use).\n", Printable(Options.Key).c_str());
                }
                const std::string Key = MoxNormaliseKey(Options.Key);
                if (const auto Holder = FindHolder(Locker.SharedDirectory(), Key)) {
                    std::fprintf(stderr, "moxlock: %s\n",
                                 Printable(DescribeHolder(Key, Holder->first, Holder->second, std::time(nullptr))).c_str());
                } else if (!Refusal.Detail.empty()) {
                    // No holder to name (a key no locker wrote, a writer
                    // waiting first): the store's own words say what blocks it.
                    std::fprintf(stderr, "moxlock: %s\n", Printable(Refusal.Detail).c_str());
                }
            }
            return Options.RefusedCode;
        }
        // The key cannot be had at all here: no wait would help, and a
        // script that skips its work while the key is busy must not skip it
        // forever on a broken folder.
        std::string Line = "moxlock: cannot lock " + Printable(Options.Key) + ": " +
                           Printable(MoxLocationForDisplay(Locker.SharedDirectory()) + MoxLockFileName(MoxNormaliseKey(Options.Key))) +
                           ": " + MoxRefusalText(Refusal.Reason);
        if (Refusal.Error != 0) {
            Line += std::string(" (") + std::strerror(Refusal.Error) + ")";
        }
        if (!Refusal.Detail.empty()) {
            Line += ": " + Printable(Refusal.Detail);
        }
        std::fprintf(stderr, "%s\n", Line.c_str());
        if (Options.FlockForm) {
            return Refusal.Reason == TMoxRefusalReason::TooManyOpenFiles ? kExOsErr
                   : Refusal.Reason == TMoxRefusalReason::NoSpace ||
                           Refusal.Reason == TMoxRefusalReason::ReadOnlyFileSystem
                       ? kExCantCreat
                       : kExNoInput;
        }
        return kTrouble;
    }
    if (Options.Verbose) {
        std::fprintf(stderr, "moxlock: getting lock took %.6f seconds\n", SecondsSince(Start));
    }
    // The command can hand the token to whatever it guards (0 on a local
    // folder, whose holds cannot be lost).
    ::setenv("MOXLOCK_TOKEN", std::to_string(Lock->FencingToken()).c_str(), 1);
    if (Options.NoFork) {
        // Only a flock on a local file outlives moxlock in the command: a
        // lease needs moxlock to renew it, a network folder's hold its record
        // and gate.
        if (Lock->NativeHandle() < 0 || !HeldByADescriptorAlone(Locker.SharedDirectory())) {
            std::fprintf(stderr, "moxlock: -F: %s: only a local folder's hold can be handed to the command\n",
                         Printable(MoxLocationForDisplay(Locker.SharedDirectory())).c_str());
            return kTrouble;
        }
        if (Options.Verbose) std::fprintf(stderr, "moxlock: executing %s\n", Printable(Options.Command[0]).c_str());
        return ExecHoldingLock(Options.Command, Lock->NativeHandle(), Options.FlockForm ? kExUnavailable : 0);
    }
    if (Options.Verbose) std::fprintf(stderr, "moxlock: executing %s\n", Printable(Options.Command[0]).c_str());
    return RunHoldingLock(Options.Command, Options.Close ? -1 : Lock->NativeHandle(),
                          TLossWatch{&HoldLost, [&Lock] { return Lock->IsHeld(); }, Options.LostGrace, Options.LostCode},
                          Options.FlockForm ? kExUnavailable : 0);
    // The handle goes here: the file is deleted while still held, then closed.
}

// The descriptor form: "exec 9>>/tmp/KEY.lck; moxlock -n 9" holds KEY for as
// long as the shell keeps descriptor 9 open, by the rule the library follows
// on a local folder - a flock on the key's lock file while that file is
// still the one its name leads to. (The library deletes a lock file on its
// way out while it still holds it: a descriptor opened before that holds a
// file that nobody else will ever open again.)
int LockDescriptor(const TOptions& Options) {
    const int Fd = Options.Descriptor;
    struct stat Held;
    if (::fstat(Fd, &Held) != 0) {
        std::fprintf(stderr, "moxlock: %d: %s\n", Fd, std::strerror(errno));
        return kExDataErr;
    }
    char Path[PATH_MAX];
    const std::string Link = "/proc/self/fd/" + std::to_string(Fd);
    const ssize_t Length = ::readlink(Link.c_str(), Path, sizeof Path - 1);
    std::string Name = Length > 0 ? std::string(Path, static_cast<std::size_t>(Length)) : std::string();
    constexpr std::string_view kDeleted = " (deleted)";
    const bool Deleted = Held.st_nlink == 0 && Name.ends_with(kDeleted);
    if (Deleted) Name.erase(Name.size() - kDeleted.size());
    const std::optional<std::string> Key = MoxKeyOfLockFileName(Name.substr(Name.rfind('/') + 1));
    const int Mode = Options.Shared ? LOCK_SH : LOCK_EX;
    if (Options.Unlock || !S_ISREG(Held.st_mode) || Name.empty() || Name[0] != '/' || !Key) {
        // Any other file is locked as flock(1) locks it.
        const int Error = Options.Unlock ? (::flock(Fd, LOCK_UN) == 0 ? 0 : errno)
                                         : FlockWithin(Fd, Mode, Options.WaitForever, Options.Wait);
        if (Error == EWOULDBLOCK) {
            if (Options.Verbose) std::fprintf(stderr, "moxlock: failed to get lock\n");
            return Options.RefusedCode;
        }
        if (Error != 0) {
            std::fprintf(stderr, "moxlock: %d: %s\n", Fd, std::strerror(Error));
            return kExDataErr;
        }
        return 0;
    }
    if (!HeldByADescriptorAlone(Name.substr(0, Name.rfind('/') + 1))) {
        std::fprintf(stderr, "moxlock: descriptor %d: %s: only a local folder's keys can be held by a descriptor\n",
                     Fd, Printable(Name).c_str());
        return kTrouble;
    }
    const auto Stale = [&] {
        std::fprintf(stderr,
                     "moxlock: descriptor %d: %s was deleted or replaced since it was opened (its holder let go): "
                     "open it again\n",
                     Fd, Printable(Name).c_str());
        return kTrouble;
    };
    if (Deleted) return Stale();
    const auto Start = std::chrono::steady_clock::now();
    const auto Deadline = Start + Options.Wait;
    for (;;) {
        const int Error = FlockWithin(Fd, Mode, Options.WaitForever,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::max(Deadline - std::chrono::steady_clock::now(),
                                                   std::chrono::steady_clock::duration::zero())));
        const bool Got = Error == 0;
        if (!Got && Error != EWOULDBLOCK) {
            std::fprintf(stderr, "moxlock: descriptor %d: %s: %s\n", Fd, Printable(Name).c_str(), std::strerror(Error));
            return kTrouble;
        }
        if (Got) {
            struct stat Named;
            if (::stat(Name.c_str(), &Named) == 0 && Named.st_dev == Held.st_dev && Named.st_ino == Held.st_ino) {
                return 0;
            }
            ::flock(Fd, LOCK_UN);
            return Stale();
        }
        break;
    }
    if (Options.Verbose) std::fprintf(stderr, "moxlock: failed to get lock\n");
    return Options.RefusedCode;
}

// flock(1)'s FILE form for a file that is no key's lock file: locked as
// flock locks it (its own open file description), and never deleted.
int LockFile(const TOptions& Options) {
    const char* Name = Options.File.c_str();
    int Fd = ::open(Name, O_RDONLY | O_NOCTTY | O_CREAT | O_CLOEXEC, 0666);
    if (Fd < 0 && errno == EISDIR) Fd = ::open(Name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (Fd < 0) {
        const int Error = errno;
        std::fprintf(stderr, "moxlock: cannot open lock file %s: %s\n", Printable(Options.File).c_str(),
                     std::strerror(Error));
        return CannotOpenCode(Error);
    }
    const auto Start = std::chrono::steady_clock::now();
    const int Error = Options.Unlock ? (::flock(Fd, LOCK_UN) == 0 ? 0 : errno)
                                     : FlockWithin(Fd, Options.Shared ? LOCK_SH : LOCK_EX, Options.WaitForever,
                                                   Options.Wait);
    if (Error == EWOULDBLOCK) {
        if (Options.Verbose) {
            std::fprintf(stderr, "moxlock: %s\n",
                         Options.Wait.count() > 0 ? "timeout while waiting to get lock" : "failed to get lock");
        }
        ::close(Fd);
        return Options.RefusedCode;
    }
    if (Error != 0) {
        std::fprintf(stderr, "moxlock: %s: %s\n", Printable(Options.File).c_str(), std::strerror(Error));
        ::close(Fd);
        return kExNoInput;
    }
    if (Options.Verbose) {
        std::fprintf(stderr, "moxlock: getting lock took %.6f seconds\n", SecondsSince(Start));
        std::fprintf(stderr, "moxlock: executing %s\n", Printable(Options.Command[0]).c_str());
    }
    ::setenv("MOXLOCK_TOKEN", "0", 1);
    if (Options.NoFork) return ExecHoldingLock(Options.Command, Fd, kExUnavailable);
    const int Status = RunHoldingLock(Options.Command, Options.Close ? -1 : Fd, {}, kExUnavailable);
    ::close(Fd);
    return Status;
}

int Status(const TOptions& Options) {
    TMoxLocker Locker;
    const std::string Location = Options.Directory.value_or(Locker.SharedDirectory());
    LocationTried = Location;
    const std::unique_ptr<TMoxLockStore> Store = MoxMakeLockStore(Location);
    const std::vector<TMoxKeyState> Keys = Store->ListKeys();
    PrintStatus(Keys, stdout, stderr, Options.Json, StoreWaiters(Keys));
    return 0;
}

int Check(const TOptions& Options) {
    const std::string& Location = *Options.Directory;
    const std::string Shown = Printable(MoxLocationForDisplay(Location));
    TMoxLocationReport Report;
    try {
        Report = MoxMakeLockStore(Location)->Describe();
    } catch (const EMoxLockerException& Error) {
        if (MoxLocationScheme(Location).empty()) {
            std::fprintf(stderr, "moxlock: --check: %s: no such folder\n", Shown.c_str());
            return kTrouble;
        }
        std::printf("%s: not fit for locks now: %s\n", Shown.c_str(), Printable(Error.what()).c_str());
        return 1;
    }
    if (MoxLocationScheme(Location).empty() && !Location.empty() && Location.back() != '/') {
        // The folder is checked, but -d with the same text would not use it.
        std::printf("note:          -d %s would put lock files beside this folder (%sKEY.lck): DIR is a plain "
                    "prefix; give -d %s/ for lock files inside it\n",
                    Shown.c_str(), Shown.c_str(), Shown.c_str());
    }
    for (const std::string& Line : Report.Findings) {
        std::printf("%s\n", Printable(Line).c_str());
    }
    std::printf("%s\n", Printable(Report.Verdict).c_str());
    return Report.FitAcrossHosts ? 0 : 1;
}

// What util-linux's close_stdout does: output that did not arrive is an
// error, also when the failed write was an earlier one that nobody looked
// at. A standard output that was closed before moxlock started and never
// written to is no error.
int CloseStdout(int Status) {
    const bool Pending = __fpending(stdout) != 0;
    const bool EarlierFailure = std::ferror(stdout) != 0;
    errno = 0;
    const bool FlushFailed = std::fflush(stdout) != 0;
    int Error = errno;
    const bool CloseFailed = std::fclose(stdout) != 0;
    if (!FlushFailed && CloseFailed) Error = errno;
    if (EarlierFailure || FlushFailed || (CloseFailed && (Pending || Error != EBADF))) {
        if (EarlierFailure && !FlushFailed && !CloseFailed) {
            std::fprintf(stderr, "moxlock: write error\n");
        } else {
            std::fprintf(stderr, "moxlock: write error: %s\n", std::strerror(Error));
        }
        return kTrouble;
    }
    return Status;
}

int Dispatch(const TOptions& Options) {
    switch (Options.Mode) {
    // A failed write of the help or the version exits 1, as util-linux's
    // tools do; elsewhere 1 means a refusal (or for --check: not fit), so
    // there it is 2.
    case TOptions::TMode::Help: {
        // All of it in one buffer: a write that fails is then the final
        // flush, whose error CloseStdout can name.
        static char Buffer[16384];
        std::setvbuf(stdout, Buffer, _IOFBF, sizeof Buffer);
        std::fputs(kUsage, stdout);
        return CloseStdout(0) == 0 ? 0 : 1;
    }
    case TOptions::TMode::Version:
        std::printf("moxlock %s\n", MOXLOCK_VERSION);
        return CloseStdout(0) == 0 ? 0 : 1;
    case TOptions::TMode::Status:
        return CloseStdout(Status(Options));
    case TOptions::TMode::Check:
        return CloseStdout(Check(Options));
    case TOptions::TMode::Run:
        if (Options.Descriptor >= 0) return LockDescriptor(Options);
        return Options.File.empty() ? Run(Options) : LockFile(Options);
    }
    return kTrouble;
}

// Whether a file or folder can only have been put there by root or by the
// caller: owned by one of them, and writable by nobody else.
bool Trusted(const std::string& Path) {
    struct stat Info;
    return ::stat(Path.c_str(), &Info) == 0 && (Info.st_uid == 0 || Info.st_uid == ::geteuid()) &&
           (Info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Locations of stores that this program does not carry ("etcd://...") are
// served by the helper moxlock-SCHEME, which carries the store's client
// libraries (gRPC for etcd): linking them into moxlock itself would make
// every call pay their loading and start-up - several times what a whole
// take and give-up of a folder costs.
//
// moxlock may run as root, and a copy of it may sit in a folder that others
// can write: the helper is the one installed where the build put it, unless
// the copy beside this program (the build tree, a prefix installed or moved
// elsewhere) can only be root's or the caller's own work - its folder, the
// helper and the helper's folder owned by one of them and writable by no
// one else. Returns only when no helper can be run.
int RunStoreHelper(const std::string& Scheme, char** argv) {
    // "etcd:moxlock-etcd,etcds:moxlock-etcd": the build's stores that have a
    // helper, by the schemes they serve.
    std::string Name;
    const std::string_view Helpers = MOXLOCK_SCHEME_HELPERS;
    for (std::size_t At = 0; At < Helpers.size();) {
        const std::size_t End = std::min(Helpers.find(',', At), Helpers.size());
        const std::string_view Entry = Helpers.substr(At, End - At);
        const std::size_t Colon = Entry.find(':');
        if (Colon != std::string_view::npos && Entry.substr(0, Colon) == Scheme) {
            Name = std::string(Entry.substr(Colon + 1));
        }
        At = End + 1;
    }
    if (Name.empty()) {
        std::fprintf(stderr, "moxlock: no store for %s:// in this program\n", Printable(Scheme).c_str());
        return kTrouble;
    }
    std::string Helper = std::string(MOXLOCK_HELPER_DIR) + "/" + Name;
    char Self[PATH_MAX];
    const ssize_t Length = ::readlink("/proc/self/exe", Self, sizeof Self - 1);
    if (Length > 0) {
        std::string Folder(Self, static_cast<std::size_t>(Length));
        Folder.erase(Folder.rfind('/') + 1);
        const std::string Beside = Folder + MOXLOCK_HELPER_BESIDE + "/" + Name;
        if (Trusted(Folder) && Trusted(Beside.substr(0, Beside.rfind('/') + 1)) && Trusted(Beside)) {
            Helper = Beside;
        }
    }
    ::execv(Helper.c_str(), argv);
    const int Error = errno;
    std::fprintf(stderr, "moxlock: cannot run %s for this location: %s%s\n", Printable(Helper).c_str(),
                 std::strerror(Error),
                 Error == ENOENT ? (" (it comes with the package " + Name + ")").c_str() : "");
    return kTrouble;
}

}  // namespace

int MoxlockMain(int argc, char** argv, void (*RegisterStores)()) {
    TOptions Options;
    try {
        Options = ParseOptions(argc, argv);
    } catch (const EUsageError& Error) {
        std::fprintf(stderr, "moxlock: %s\nTry 'moxlock --help' for more information.\n",
                     Printable(Error.what()).c_str());
        return Error.Code;
    }
    if (Options.FlockForm) TroubleCode = kExNoInput;
    // Only now: the helper must find the signals as moxlock was given them.
    // And before the library or a store's client library start a thread,
    // which inherits the signals blocked here.
    const std::string Scheme = Options.Directory ? MoxLocationScheme(*Options.Directory) : std::string();
    if (RegisterStores == nullptr && !Scheme.empty() && !MoxHasLockStore(Scheme)) {
        return RunStoreHelper(Scheme, argv);
    }
    PrepareToRunCommands();
    if (RegisterStores != nullptr) {
        RegisterStores();
    }
    try {
        const int Status = Dispatch(Options);
        if (StoppedBy != 0) {
            // The wait was stopped and every hold given back: now the end
            // the signal would have brought.
            ::signal(StoppedBy, SIG_DFL);
            sigset_t Only;
            sigemptyset(&Only);
            sigaddset(&Only, StoppedBy);
            ::pthread_sigmask(SIG_UNBLOCK, &Only, nullptr);
            ::raise(StoppedBy);
            return 128 + StoppedBy;
        }
        return Status;
    } catch (const EMoxLockerException& Error) {
        // The library's own words, as moxlock's; then why, where moxlock
        // can tell.
        std::fprintf(stderr, "moxlock: %s\n", Printable(Error.what()).c_str());
        if (const std::string Advice = LocationTried ? FolderAdvice(*LocationTried) : std::string(); !Advice.empty()) {
            std::fprintf(stderr, "moxlock: %s\n", Advice.c_str());
        }
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "moxlock: %s\n", Printable(Error.what()).c_str());
    }
    return TroubleCode;
}
