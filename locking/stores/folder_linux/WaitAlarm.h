// Ending a blocked flock of this thread at a time, or at another thread's
// request (Linux: a signal sent to the thread).
#pragma once

#include <chrono>
#include <sys/types.h>

namespace moxlocker_detail {

// The signal that ends such a flock. It gets a handler that does nothing -
// only while it has none: a program that has a use of its own for the
// signal (a handler, or SIG_IGN) keeps it, and the waits of its threads
// sleep on inotify instead.
int WaitAlarmSignal() noexcept;

// The calling thread's alarm for one blocking flock. While it is armed a
// flock of this thread fails with EINTR from the moment it rings on: it
// rings again every millisecond until it is disarmed, so that a ring that
// came just before the flock began is not lost. Disarmed when destroyed, on
// the thread that armed it; once that returns no ring of it is on its way.
class TWaitAlarm {
public:
    TWaitAlarm() = default;
    ~TWaitAlarm();
    TWaitAlarm(const TWaitAlarm&) = delete;
    TWaitAlarm& operator=(const TWaitAlarm&) = delete;

    // Rings at Until. False when no alarm can be had here: the signal is
    // the program's, or the alarms' thread cannot start; the caller waits
    // some other way.
    bool Arm(std::chrono::steady_clock::time_point Until);
    // Rings now; from any thread, while armed.
    void Ring() noexcept;

private:
    friend class TAlarmClock;
    std::chrono::steady_clock::time_point FAt{};  // the next ring
    pid_t FThread = 0;
    bool FArmed = false;
    bool FRang = false;
    bool FUnblocked = false;  // the thread had the signal blocked before Arm
    TWaitAlarm* FNext = nullptr;
    TWaitAlarm* FPrevious = nullptr;
};

}  // namespace moxlocker_detail
