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
// One inotify instance per process: instances are a per-user resource (128
// by default), and a program with a pool of threads that each waited once
// must not use them up for the user's other programs.
//
// Nobody reads the instance on the waiters' behalf: one of the sleeping
// waiters polls it (with an eventfd beside it, for a stop) and hands out
// what it reads - a waiter alone in the process tries the key first and
// reads at its next sleep; the others sleep on their own condition variable. A
// release then wakes its waiter straight from the kernel, as a blocked
// flock would, where a reading thread would add a second wake-up and a
// contended mutex. A poller that stops sleeping hands the instance to
// another sleeper. A watch is removed only when that costs no waiter
// anything - before a poller sleeps, or by a small thread that otherwise
// only closes the instance once nobody has waited for a while: removing a
// watch, or closing the last descriptor of a watched file, hands the kernel
// work to a worker thread, which on a busy machine takes the CPU from the
// waiter that has just been woken. After fork() the child starts afresh (the
// parent's thread is not there).

#include "KeyWatch.h"
#include "QuietThread.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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
// How long the poller rests after a batch of closes alone in a storm of
// them, so that they merge in the queue (a delete is then seen this much
// late). A storm: more than kStormBatches such batches within one
// kCloseWakeSpacing. Closes at the pace of takes and give-ups are no storm:
// a nap after each would make the next give-up's delete wait for it.
constexpr auto kStormNap = std::chrono::milliseconds(5);
constexpr int kStormBatches = 40;
// How long the instance outlives the last waiter.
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

// Milliseconds for poll() from Now to Until, rounded up; -1 for "no limit".
int PollTimeout(Clock::time_point Now, Clock::time_point Until) {
    if (Until == Clock::time_point::max()) {
        return -1;
    }
    if (Until <= Now) {
        return 0;
    }
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Until - Now).count();
    return Left > INT_MAX ? -1 : static_cast<int>(Left);
}

class Hub {
public:
    static Hub& Instance() {
        // Never destroyed: its thread may still be waiting while the program exits.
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
        // A file watched again before its old watch went: the kernel gives
        // back the same watch, which must now stay.
        std::erase(FRetired, Watch);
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
            try {
                FRetired.push_back(Watch);  // its events are ignored from now on
            } catch (...) {
                (void)::inotify_rm_watch(FInotify, Watch);
            }
        }
        if (FFiles.empty()) {
            FIdleSince = Clock::now();  // the lingering thread looks by itself
        }
    }

    void Sleep(int Watch, unsigned long Ticket, Clock::time_point Until) {
        std::unique_lock Lock(FMutex);
        Waiter* const Self = Find(Watch, Ticket);
        if (Self == nullptr) {
            return;
        }
        while (!Self->Woken) {
            const Clock::time_point Now = Clock::now();
            if (Now >= Until) {
                break;
            }
            if (FPoller == nullptr && (RemoveRetired() || FUnread)) {
                // What a lone waiter left unread, and what the removals just
                // queued: read before the sleep, not at its end.
                FUnread = false;
                (void)ReadEvents(FInotify, Now);
                if (Self->Woken) {
                    break;
                }
            }
            Self->Asleep = true;
            if (FPoller == nullptr) {
                Poll(Lock, *Self, Clock::now(), Until);
            } else {
                Self->Wake.wait_until(Lock, Until, [&] { return Self->Woken || FPoller == nullptr; });
            }
            Self->Asleep = false;
        }
        Self->Woken = false;
        if (FPoller == nullptr) {
            HandOver();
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
        FStop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (FStop < 0) {
            CloseInstance();
            return false;
        }
        try {
            StartQuietThread(&Hub::Linger, this, FInotify);
        } catch (...) {
            CloseInstance();
            return false;
        }
        FRunning = true;
        FIdleSince = Clock::now();
        return true;
    }

    // Removes the watches nobody uses any more (under FMutex); true when
    // there were any.
    bool RemoveRetired() noexcept {
        if (FRetired.empty()) {
            return false;
        }
        for (const int Watch : FRetired) {
            (void)::inotify_rm_watch(FInotify, Watch);
        }
        FRetired.clear();
        return true;
    }

    void CloseInstance() noexcept {
        if (FInotify >= 0) {
            ::close(FInotify);
        }
        if (FStop >= 0) {
            ::close(FStop);
        }
        FInotify = FStop = -1;
    }

    void ForgetAfterFork() {
        // The child has none of the parent's threads: no poller, no lingering
        // thread; its copy of the instance would steal the parent's events.
        // Start again from nothing. The condition variable that the parent's
        // thread waited on is not touched again.
        CloseInstance();
        FRunning = false;
        FPoller = nullptr;
        FFiles.clear();
        FRetired.clear();
        FIdle = new std::condition_variable;
        FMutex.unlock();
    }

    // Called with FMutex held; returns with it held. Self polls the instance
    // for everybody until something is read, Self is woken or Until comes.
    void Poll(std::unique_lock<std::mutex>& Lock, Waiter& Self, Clock::time_point Now, Clock::time_point Until) {
        FPoller = &Self;
        Clock::time_point Due = Until;
        for (const auto& [Watch, File] : FFiles) {
            if (File.CloseDeferred) {
                Due = std::min(Due, File.LastCloseWake + kCloseWakeSpacing);
            }
        }
        const int Inotify = FInotify;
        struct pollfd Fds[2] = {{Inotify, POLLIN, 0}, {FStop, POLLIN, 0}};
        Lock.unlock();
        const int Ready = ::poll(Fds, 2, PollTimeout(Now, Due));
        Lock.lock();
        FPoller = nullptr;
        if ((Fds[1].revents & POLLIN) != 0) {
            std::uint64_t Count;
            (void)!::read(Fds[1].fd, &Count, sizeof Count);
        }
        if (Ready > 0 && (Fds[0].revents & POLLIN) != 0 && Alone(Self)) {
            // The only waiter of the process: whatever came, all it could
            // do is send Self to try the key - which Self now does at once,
            // reading the events only at its next sleep. Right after a
            // wake-up that read costs as much as the try's look at the file.
            // A storm of closes still wakes it once per spacing (the
            // closes read later find the spacing begun now).
            WatchedFile& File = FFiles.begin()->second;
            const Clock::time_point Woke = Clock::now();
            if (Woke - File.LastCloseWake >= kCloseWakeSpacing) {
                File.LastCloseWake = Woke;
                File.CloseDeferred = false;
                FUnread = true;
                Self.Woken = true;
                return;
            }
        }
        const bool CloseOnly = ReadEvents(Inotify, Clock::now());
        if (Ready > 0 && (Fds[0].revents & POLLIN) != 0 && CloseOnly && InStorm(Clock::now()) && !Self.Woken) {
            // A program opening and closing the file in a loop: let its
            // events merge in the queue instead of reading them one by one.
            // A stop still ends the rest at once.
            FPoller = &Self;
            struct pollfd Stop = {FStop, POLLIN, 0};
            Lock.unlock();
            (void)::poll(&Stop, 1, PollTimeout(Clock::now(), std::min(Until, Clock::now() + kStormNap)));
            Lock.lock();
            FPoller = nullptr;
        }
    }

    // Whether Self waits alone in the process (under FMutex).
    bool Alone(const Waiter& Self) const {
        return FFiles.size() == 1 && FFiles.begin()->second.Waiters.size() == 1 &&
               &FFiles.begin()->second.Waiters.front() == &Self;
    }

    // A poller has stopped polling: a waiter still asleep takes over.
    void HandOver() {
        for (auto& [Watch, File] : FFiles) {
            for (Waiter& W : File.Waiters) {
                if (W.Asleep && !W.Woken) {
                    W.Wake.notify_one();
                    return;
                }
            }
        }
    }

    // Whether batches of closes alone come so fast that they are a storm.
    bool InStorm(Clock::time_point Now) {
        if (Now - FCloseBatchesSince >= kCloseWakeSpacing) {
            FCloseBatchesSince = Now;
            FCloseBatches = 0;
        }
        return ++FCloseBatches > kStormBatches;
    }

    void Wake(Waiter& W) {
        if (!W.Woken) {
            W.Woken = true;
            if (&W == FPoller) {
                const std::uint64_t One = 1;
                (void)!::write(FStop, &One, sizeof One);
            } else if (W.Asleep) {
                W.Wake.notify_one();
            }
        }
    }

    void WakeAll(WatchedFile& File) {
        for (Waiter& W : File.Waiters) {
            Wake(W);
        }
    }

    // Wakes one waiter: preferably one asleep, the one that slept longest.
    void WakeOne(WatchedFile& File, Clock::time_point Now) {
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

    // Reads what the instance holds and wakes whom it concerns (under
    // FMutex); true when only closes were read. Closes that came too soon
    // after the last wake-up get theirs once the spacing has passed.
    bool ReadEvents(int Inotify, Clock::time_point Now) {
        alignas(struct inotify_event) char Buffer[4096];
        bool CloseOnly = true;
        ssize_t Length;
        while ((Length = ::read(Inotify, Buffer, sizeof Buffer)) > 0) {
            for (ssize_t At = 0; At < Length;) {
                const auto* Event = reinterpret_cast<const struct inotify_event*>(Buffer + At);
                At += static_cast<ssize_t>(sizeof(struct inotify_event) + Event->len);
                if ((Event->mask & IN_IGNORED) != 0) {
                    std::erase(FRetired, Event->wd);  // removed by the kernel: its file is gone
                }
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
            if (sizeof Buffer - static_cast<std::size_t>(Length) > sizeof(struct inotify_event) + NAME_MAX + 1) {
                break;  // the queue was empty: one more read would only say so
            }
        }
        for (auto& [Watch, File] : FFiles) {
            if (File.CloseDeferred && Now >= File.LastCloseWake + kCloseWakeSpacing) {
                WakeOne(File, Now);
            }
        }
        return CloseOnly;
    }

    // The lingering thread: closes the instance once nobody has waited for
    // kLinger. Instance is its own copy of the descriptor: after a fork in
    // another thread the hub's fields belong to the child.
    void Linger(int Instance) {
        std::unique_lock Lock(FMutex);
        std::condition_variable* const Idle = FIdle;
        for (;;) {
            if (FInotify != Instance) {
                return;  // forgotten by a fork
            }
            if (!FFiles.empty()) {
                // Not woken when the last waiter goes: that would cost every
                // wait's end a wake-up of this thread, on the waiter's path.
                Idle->wait_for(Lock, kLinger);
                RemoveRetired();
                continue;
            }
            const Clock::time_point Due = FIdleSince + kLinger;
            if (Clock::now() < Due) {
                Idle->wait_until(Lock, Due);
                continue;
            }
            const int Stop = FStop;
            FRetired.clear();  // they go with the instance
            FRunning = false;
            FInotify = FStop = -1;
            Lock.unlock();
            // Closing waits for an RCU grace period: off every waiter's path.
            ::close(Instance);
            ::close(Stop);
            return;
        }
    }

    std::mutex FMutex;
    unsigned long FLastTicket = 0;
    int FInotify = -1;
    int FStop = -1;         // an eventfd: wakes the poller for a stop
    bool FRunning = false;
    bool FUnread = false;       // a lone waiter woke without reading the events
    Waiter* FPoller = nullptr;  // the waiter polling the instance now
    Clock::time_point FIdleSince{};
    Clock::time_point FCloseBatchesSince{};
    int FCloseBatches = 0;
    std::condition_variable* FIdle = new std::condition_variable;  // the lingering thread sleeps on it
    std::unordered_map<int, WatchedFile> FFiles;
    std::vector<int> FRetired;  // watches nobody uses, still to be removed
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
