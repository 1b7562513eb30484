// Why a signal: a blocked flock ends only with the lock or a signal, and a
// thread blocked in flock is woken by the unlock itself, about as fast as
// the kernel can. A wait that sleeps on inotify instead is told after the
// unlock, by the holder's next call, and then has to try the file again:
// half as fast again. So a wait with a deadline, or one that may be stopped,
// blocks in flock too, and a signal sent to its thread ends it.
//
// Why a thread of our own rings, not a POSIX timer aimed at the waiting
// thread: a timer must be disarmed once the flock returns - a ring after
// that would interrupt a system call of the program - and that disarm, a
// few microseconds just after the wake-up, cost the waiter more than the
// whole rest of its take. Taking an alarm off the clock's list costs a
// mutex nobody else holds.
//
// Traps:
// - The handler must not be installed with SA_RESTART, or the kernel would
//   restart the flock instead of returning EINTR.
// - The program may block the signal in the waiting thread (a server whose
//   threads block everything and sigwait in one of them): the wait unblocks
//   it in its own thread only, and only while it waits. A ring that came
//   while it was blocked is delivered at the unblock - before the flock - so
//   an alarm rings again each millisecond until it is disarmed.
// - A ring sent just before the disarm may not have been delivered yet: the
//   disarm then takes it out of the thread's pending signals itself, so
//   that it neither interrupts the program's next system call nor waits,
//   blocked, for a sigwait of the program.
// - The rings are sent under the clock's mutex and the disarm takes the
//   alarm off the list under it: once off, it is never rung again.
// - fork() while the clock's thread holds the mutex: the child would find
//   it locked for ever. The mutex is taken around fork, and the child,
//   which has no clock thread, starts from nothing.
// - The handler is never removed: a ring may still be on its way to a
//   thread that no longer waits.
#include "WaitAlarm.h"

#include "QuietThread.h"
#include "SysCalls.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

namespace moxlocker_detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRingAgain = std::chrono::milliseconds(1);
// How long the clock's thread outlives the last alarm.
constexpr auto kLinger = std::chrono::seconds(2);

void Nothing(int) {}

// Whether the signal's handler is ours, installing it over the default.
bool SignalIsOurs(int Signal) {
    static std::mutex Installing;
    std::lock_guard<std::mutex> Guard(Installing);
    struct sigaction Now {};
    if (::sigaction(Signal, nullptr, &Now) != 0 || (Now.sa_flags & SA_SIGINFO) != 0) {
        return false;
    }
    if (Now.sa_handler == Nothing) {
        return true;
    }
    if (Now.sa_handler != SIG_DFL) {
        return false;  // the program's (SIG_IGN included): left alone
    }
    struct sigaction Ours {};
    Ours.sa_handler = Nothing;
    ::sigemptyset(&Ours.sa_mask);
    Ours.sa_flags = 0;  // no SA_RESTART: the flock must end
    return ::sigaction(Signal, &Ours, nullptr) == 0;
}

sigset_t AlarmSignalAlone() {
    sigset_t One;
    ::sigemptyset(&One);
    ::sigaddset(&One, WaitAlarmSignal());
    return One;
}

void BlockAlarmSignal(int How) {
    const sigset_t One = AlarmSignalAlone();
    (void)::pthread_sigmask(How, &One, nullptr);
}

}  // namespace

// The armed alarms of the process, and the thread that rings them on time.
class TAlarmClock {
public:
    static TAlarmClock& Instance() {
        // Never destroyed: its thread may still be waiting while the program exits.
        static TAlarmClock* const Instance = new TAlarmClock;
        return *Instance;
    }

    bool Add(TWaitAlarm& Alarm) {
        std::lock_guard<std::mutex> Guard(FMutex);
        if (!FRunning) {
            try {
                StartQuietThread(&TAlarmClock::Run, this, FGeneration);
            } catch (...) {
                return false;
            }
            FRunning = true;
            FProcess = ::getpid();
        }
        Alarm.FNext = FFirst;
        if (FFirst != nullptr) {
            FFirst->FPrevious = &Alarm;
        }
        FFirst = &Alarm;
        if (Alarm.FAt < FDue) {
            FTick->notify_one();
        }
        return true;
    }

    // True when the alarm rang.
    bool Remove(TWaitAlarm& Alarm) noexcept {
        std::lock_guard<std::mutex> Guard(FMutex);
        (Alarm.FPrevious != nullptr ? Alarm.FPrevious->FNext : FFirst) = Alarm.FNext;
        if (Alarm.FNext != nullptr) {
            Alarm.FNext->FPrevious = Alarm.FPrevious;
        }
        if (FFirst == nullptr) {
            FIdleSince = Clock::now();
        }
        return Alarm.FRang;
    }

    void RingNow(TWaitAlarm& Alarm) noexcept {
        std::lock_guard<std::mutex> Guard(FMutex);
        Send(Alarm, Clock::now());
        if (Alarm.FAt < FDue) {
            FTick->notify_one();  // to ring again, should this ring come too early
        }
    }

private:
    TAlarmClock() {
        ::pthread_atfork([] { Instance().FMutex.lock(); }, [] { Instance().FMutex.unlock(); },
                         [] { Instance().ForgetAfterFork(); });
    }

    void ForgetAfterFork() {
        // The alarms listed are the parent's threads'; the condition variable
        // its clock thread waited on is not touched again.
        FFirst = nullptr;
        FRunning = false;
        ++FGeneration;
        FTick = new std::condition_variable;
        FMutex.unlock();
    }

    // Under FMutex.
    void Send(TWaitAlarm& Alarm, Clock::time_point Now) noexcept {
        (void)gFolderSysCalls.SignalThread(FProcess, Alarm.FThread, WaitAlarmSignal());
        Alarm.FRang = true;
        Alarm.FAt = Now + kRingAgain;
    }

    void Run(unsigned long Generation) {
        std::unique_lock<std::mutex> Lock(FMutex);
        std::condition_variable* const Tick = FTick;
        while (FGeneration == Generation) {  // else forgotten by a fork
            const Clock::time_point Now = Clock::now();
            Clock::time_point Due = Clock::time_point::max();
            for (TWaitAlarm* Alarm = FFirst; Alarm != nullptr; Alarm = Alarm->FNext) {
                if (Alarm->FAt <= Now) {
                    Send(*Alarm, Now);
                }
                Due = std::min(Due, Alarm->FAt);
            }
            if (FFirst == nullptr) {
                if (Now >= FIdleSince + kLinger) {
                    FRunning = false;
                    return;
                }
                Due = FIdleSince + kLinger;
            }
            // Not woken when an alarm goes: that would cost every wait's end
            // a wake-up of this thread, on the waiter's path.
            FDue = Due;
            // An alarm of a wait without a deadline (only a stop ends it) is
            // due at the end of time, which the wait's clock need not reach.
            Tick->wait_until(Lock, std::min(Due, Now + std::chrono::hours(1)));
        }
    }

    std::mutex FMutex;
    std::condition_variable* FTick = new std::condition_variable;
    TWaitAlarm* FFirst = nullptr;
    Clock::time_point FDue = Clock::time_point::max();  // when the thread wakes next
    Clock::time_point FIdleSince{};
    pid_t FProcess = 0;
    bool FRunning = false;
    unsigned long FGeneration = 0;
};

// Near the top of the real-time signals, where programs that use them by
// number seldom reach (they count up from SIGRTMIN), but not the topmost,
// which some tools keep for themselves.
int WaitAlarmSignal() noexcept { return SIGRTMAX - 3; }

bool TWaitAlarm::Arm(std::chrono::steady_clock::time_point Until) {
    if (FArmed || !SignalIsOurs(WaitAlarmSignal())) {
        return false;
    }
    FThread = ::gettid();
    FAt = Until;
    FRang = false;
    FNext = FPrevious = nullptr;
    if (!TAlarmClock::Instance().Add(*this)) {
        return false;
    }
    FArmed = true;
    const sigset_t One = AlarmSignalAlone();
    sigset_t Before;
    if (::pthread_sigmask(SIG_UNBLOCK, &One, &Before) == 0) {
        FUnblocked = ::sigismember(&Before, WaitAlarmSignal()) == 1;
    }
    return true;
}

void TWaitAlarm::Ring() noexcept {
    if (FArmed) {
        TAlarmClock::Instance().RingNow(*this);
    }
}

TWaitAlarm::~TWaitAlarm() {
    if (!FArmed) {
        return;
    }
    if (TAlarmClock::Instance().Remove(*this)) {
        // Rung: the signal was sent, and is pending here or already taken.
        BlockAlarmSignal(SIG_BLOCK);
        const sigset_t One = AlarmSignalAlone();
        const struct timespec Now = {0, 0};
        while (::sigtimedwait(&One, nullptr, &Now) >= 0 || errno == EINTR) {
        }
        if (!FUnblocked) {
            BlockAlarmSignal(SIG_UNBLOCK);
        }
    } else if (FUnblocked) {
        BlockAlarmSignal(SIG_BLOCK);
    }
}

}  // namespace moxlocker_detail
