// How waiters of one process sleep on their lock files.
//
// A waiter must wake for what can free its key and for little else. inotify
// watches are placed on the lock file itself (its inode), not on the folder,
// so other keys' traffic in the same folder costs nothing. Events, and what
// they can mean:
// - IN_ATTRIB (the link count changed: a holder deleted the file while
//   giving up), IN_DELETE_SELF, IN_MOVE_SELF, IN_IGNORED: the name now leads
//   elsewhere; every waiter of the file must look again.
// - IN_CLOSE_WRITE / IN_CLOSE_NOWRITE: a holder that unlocks by closing
//   (flock(1), Python's filelock, a holder that died) - or just anybody who
//   opened and closed the file, including a failed try of another program.
//   One close can free the key for one waiter only, so it wakes one waiter;
//   and a storm of closes (a program trying the key every millisecond, or
//   opening the file in a loop) wakes at most one waiter per 50 ms, so that
//   it cannot turn into a storm of retries. A close right after a quiet spell
//   wakes at once; only in a storm may a release by close be seen up to
//   50 ms late.
//
// One inotify instance per process, read by one thread: instances are a
// per-user resource (128 by default), and a program with a pool of threads
// that each waited once must not use them up for the user's other programs.
// The thread and its instance go away when nobody has waited for a while;
// after fork() the child starts afresh (the parent's thread is not there).

#include "KeyWatch.h"
#include "QuietThread.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace moxlocker_detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMask = IN_ATTRIB | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// A turnstile: readers open it read-only, its writer read-write.
constexpr uint32_t kTurnstileMask = IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kLookAgain = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// The least time between two wake-ups of a file's waiters for closes alone.
constexpr auto kCloseWakeSpacing = std::chrono::milliseconds(50);
// How long the reading thread rests after a batch of closes alone in a storm
// of them, so that they merge in the queue (a delete is then seen this much
// late). A storm: more than kStormBatches such batches within one
// kCloseWakeSpacing. Closes at the pace of takes and give-ups are no storm:
// a nap after each would make the next give-up's delete wait for it.
constexpr auto kStormNap = std::chrono::milliseconds(5);
constexpr int kStormBatches = 40;
// How long the reading thread and its instance outlive the last waiter.
constexpr auto kLinger = std::chrono::seconds(2);

struct Waiter {
    unsigned long Ticket = 0;
    bool Woken = false;   // an event came that it has not slept through yet
    bool Asleep = false;
    std::condition_variable Wake;
};

struct WatchedFile {
    int Users = 0;
    std::list<Waiter> Waiters;  // the one woken by a close goes to the back
    Clock::time_point LastCloseWake{};
    bool CloseDeferred = false;
    bool WakeAllOnClose = false;  // a turnstile
};

class Hub {
public:
    static Hub& Instance() {
        // Never destroyed: its thread may still be polling while the program exits.
        static Hub* const Instance = new Hub;
        return *Instance;
    }

    // Returns the watch descriptor, or -1; Ticket names the new waiter.
    int AddWatch(int Fd, bool Turnstile, unsigned long& Ticket) {
        const std::string Path = "/proc/self/fd/" + std::to_string(Fd);
        std::unique_lock Lock(FMutex);
        if (!EnsureRunning()) {
            return -1;
        }
        const int Watch = ::inotify_add_watch(FInotify, Path.c_str(), Turnstile ? kTurnstileMask : kMask);
        if (Watch < 0) {
            return -1;
        }
        WatchedFile& File = FFiles[Watch];
        File.WakeAllOnClose = Turnstile;
        try {
            File.Waiters.emplace_back().Ticket = Ticket = ++FLastTicket;
        } catch (...) {
            if (File.Users == 0) {
                FFiles.erase(Watch);
                (void)::inotify_rm_watch(FInotify, Watch);
            }
            throw;
        }
        ++File.Users;
        return Watch;
    }

    void RemoveWatch(int Watch, unsigned long Ticket) noexcept {
        std::unique_lock Lock(FMutex);
        const auto Found = FFiles.find(Watch);
        if (Found == FFiles.end()) {
            return;  // forgotten by a fork
        }
        Found->second.Waiters.remove_if([&](const Waiter& W) { return W.Ticket == Ticket; });
        if (--Found->second.Users == 0) {
            FFiles.erase(Found);
            (void)::inotify_rm_watch(FInotify, Watch);
        }
        if (FFiles.empty()) {
            FIdleSince = Clock::now();
        }
    }

    void Sleep(int Watch, unsigned long Ticket, Clock::time_point Until) {
        std::unique_lock Lock(FMutex);
        if (Waiter* Self = Find(Watch, Ticket)) {
            Self->Asleep = true;
            Self->Wake.wait_until(Lock, Until, [&] { return Self->Woken; });
            Self->Asleep = false;
            Self->Woken = false;
        }
    }

    // Wakes one waiter as an event would: its running sleep, or else its
    // next one, ends at once.
    void Wake(int Watch, unsigned long Ticket) noexcept {
        std::unique_lock Lock(FMutex);
        if (Waiter* Self = Find(Watch, Ticket)) {
            Wake(*Self);
        }
    }

private:
    // The waiter of Ticket on Watch (under FMutex); nothing once a fork made
    // the hub forget it.
    Waiter* Find(int Watch, unsigned long Ticket) {
        const auto Found = FFiles.find(Watch);
        if (Found == FFiles.end()) {
            return nullptr;
        }
        for (Waiter& Self : Found->second.Waiters) {
            if (Self.Ticket == Ticket) {
                return &Self;
            }
        }
        return nullptr;
    }

    Hub() {
        ::pthread_atfork([] { Instance().FMutex.lock(); }, [] { Instance().FMutex.unlock(); },
                         [] { Instance().ForgetAfterFork(); });
    }

    // With FMutex held.
    bool EnsureRunning() {
        if (FRunning) {
            return true;
        }
        FInotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (FInotify < 0) {
            return false;
        }
        try {
            StartQuietThread(&Hub::Run, this, FInotify);
        } catch (...) {
            ::close(FInotify);
            FInotify = -1;
            return false;
        }
        FRunning = true;
        FIdleSince = Clock::now();
        return true;
    }

    void ForgetAfterFork() {
        // The child has no reading thread; its copy of the instance would
        // steal the parent's events. Start again from nothing.
        if (FInotify >= 0) {
            ::close(FInotify);
        }
        FInotify = -1;
        FRunning = false;
        FFiles.clear();
        FMutex.unlock();
    }

    static void Wake(Waiter& W) {
        if (!W.Woken) {
            W.Woken = true;
            if (W.Asleep) {
                W.Wake.notify_one();
            }
        }
    }

    static void WakeAll(WatchedFile& File) {
        for (Waiter& W : File.Waiters) {
            Wake(W);
        }
    }

    // Wakes one waiter: preferably one asleep, the one that slept longest.
    static void WakeOne(WatchedFile& File, Clock::time_point Now) {
        File.CloseDeferred = false;
        File.LastCloseWake = Now;
        for (auto It = File.Waiters.begin(); It != File.Waiters.end(); ++It) {
            if (It->Asleep && !It->Woken) {
                Wake(*It);
                File.Waiters.splice(File.Waiters.end(), File.Waiters, It);
                return;
            }
        }
        if (!File.Waiters.empty()) {
            Wake(File.Waiters.front());  // everybody is trying already: one more look
        }
    }

    // The reading thread. Instance is its own copy of the descriptor: after
    // a fork in another thread the hub's fields belong to the child.
    void Run(int Instance) {
        alignas(struct inotify_event) char Buffer[4096];
        int Timeout = -1;
        Clock::time_point CloseBatchesSince{};
        int CloseBatches = 0;
        for (;;) {
            struct pollfd Poll = {Instance, POLLIN, 0};
            const int Ready = ::poll(&Poll, 1, Timeout);
            if (Ready < 0 && errno != EINTR) {
                break;
            }
            bool CloseOnly = true;
            std::unique_lock Lock(FMutex);
            if (FInotify != Instance) {
                return;  // forgotten by a fork
            }
            const Clock::time_point Now = Clock::now();
            ssize_t Length;
            while ((Length = ::read(Instance, Buffer, sizeof Buffer)) > 0) {
                for (ssize_t At = 0; At < Length;) {
                    const auto* Event = reinterpret_cast<const struct inotify_event*>(Buffer + At);
                    At += static_cast<ssize_t>(sizeof(struct inotify_event) + Event->len);
                    if (Event->mask & IN_Q_OVERFLOW) {
                        CloseOnly = false;
                        for (auto& Entry : FFiles) WakeAll(Entry.second);
                        continue;
                    }
                    const auto Found = FFiles.find(Event->wd);
                    if (Found == FFiles.end()) {
                        continue;
                    }
                    if ((Event->mask & kLookAgain) != 0 || Found->second.WakeAllOnClose) {
                        CloseOnly = false;
                        WakeAll(Found->second);
                    } else if (Now - Found->second.LastCloseWake >= kCloseWakeSpacing) {
                        WakeOne(Found->second, Now);
                    } else {
                        Found->second.CloseDeferred = true;
                    }
                }
            }
            // Closes that came too soon after the last wake-up get theirs now
            // that the spacing has passed.
            Timeout = -1;
            for (auto& [Watch, File] : FFiles) {
                if (File.CloseDeferred) {
                    const auto Due = File.LastCloseWake + kCloseWakeSpacing;
                    if (Now >= Due) {
                        WakeOne(File, Now);
                    } else {
                        const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Due - Now).count();
                        Timeout = Timeout < 0 ? static_cast<int>(Left) : std::min(Timeout, static_cast<int>(Left));
                    }
                }
            }
            if (FFiles.empty()) {
                if (Now - FIdleSince >= kLinger) {
                    FRunning = false;
                    FInotify = -1;
                    Lock.unlock();
                    // Closing waits for an RCU grace period: off every waiter's path.
                    ::close(Instance);
                    return;
                }
                Timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(kLinger).count());
            }
            Lock.unlock();
            if (Ready > 0 && CloseOnly) {
                if (Now - CloseBatchesSince >= kCloseWakeSpacing) {
                    CloseBatchesSince = Now;
                    CloseBatches = 0;
                }
                if (++CloseBatches > kStormBatches) {
                    // A program opening and closing the file in a loop: let
                    // its events merge in the queue instead of reading them
                    // one by one.
                    std::this_thread::sleep_for(kStormNap);
                }
            }
        }
    }

    std::mutex FMutex;
    unsigned long FLastTicket = 0;
    int FInotify = -1;
    bool FRunning = false;
    Clock::time_point FIdleSince{};
    std::unordered_map<int, WatchedFile> FFiles;
};

}  // namespace

TKeyWatch::TKeyWatch(int Fd, bool WakeAllOnRelease) {
    FWatch = Hub::Instance().AddWatch(Fd, WakeAllOnRelease, FTicket);
}

TKeyWatch::~TKeyWatch() {
    if (FWatch >= 0) {
        Hub::Instance().RemoveWatch(FWatch, FTicket);
    }
}

void TKeyWatch::Interrupt() noexcept {
    if (FWatch >= 0) {
        Hub::Instance().Wake(FWatch, FTicket);
    }
}

void TKeyWatch::WaitUntil(Clock::time_point Until) {
    if (FWatch >= 0) {
        Hub::Instance().Sleep(FWatch, FTicket, Until);
    }
}

}  // namespace moxlocker_detail
