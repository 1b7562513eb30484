// Sleeping until something happens to one lock file (Linux: inotify).
#pragma once

#include <chrono>

namespace moxlocker_detail {

// A waiter's interest in the lock file open at Fd, for as long as it lives.
// All waiters of the process share one inotify instance, read by one thread,
// which exists only while somebody waits (and a moment longer, so that a
// burst of short waits does not create and close instances back to back).
class TKeyWatch {
public:
    // Starts watching the file open at Fd. Active() is false when that
    // cannot be done (no inotify, no /proc): the caller then polls. A
    // writer's turnstile (WakeAllOnRelease) is watched for what its writer
    // does alone: a release - its delete, or its close, by a writer that
    // stopped waiting or died - wakes every waiter of it; the closes of
    // readers that looked at it wake nobody.
    explicit TKeyWatch(int Fd, bool WakeAllOnRelease = false);
    ~TKeyWatch();
    TKeyWatch(const TKeyWatch&) = delete;
    TKeyWatch& operator=(const TKeyWatch&) = delete;

    bool Active() const noexcept { return FWatch >= 0; }

    // Sleeps until an event of the file may have freed it, or until Until.
    // An event that came after the watch began and before this call is not
    // lost: it ends the next sleep at once.
    void WaitUntil(std::chrono::steady_clock::time_point Until);

    // Ends the running WaitUntil of another thread, or else the next one.
    void Interrupt() noexcept;

private:
    int FWatch = -1;           // the inotify watch descriptor
    unsigned long FTicket = 0;  // this waiter's place in the hub
};

}  // namespace moxlocker_detail
