// The folder store's one way to wait with a deadline or a stop: a blocking
// flock(2) that another thread, or the clock, can end - without a signal
// sent to any thread of the program and without a handler of ours.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include <sys/types.h>

namespace moxlocker_detail {

// What the task that blocks shares with the waiting thread (FlockWaitLinux.cpp).
struct TFlockTask {
    long Fd = -1;
    long Operation = 0;
    // A descriptor whose lock is dropped, with Fd's, while the program is
    // stopped (a waiting writer's turn), and taken again without waiting
    // once it runs; -1: none.
    long Turn = -1;
    // /proc/thread-self/stat of the waiting thread, opened before the task
    // starts; -1: the task takes the lock whether the program runs or not.
    long Status = -1;
    long Parent = 0;
    int TurnLost = 0;  // written by the task: Turn is no longer locked
    // A futex word, where the task tells of its grant and the waiter
    // answers (the values below). The kernel sets it to kTaskGone, and
    // wakes the waiter, as the task ends (its exit, or its kill) - before
    // its own descriptors are closed, which only its reap tells.
    alignas(4) int Word = 0;
};

// The values of TFlockTask::Word.
enum : int {
    kTaskGone = 0,
    kTaskWaiting = 1,  // queued in flock, or giving a grant back
    kTaskGranted = 2,  // holds the lock for the waiter, which is told
    kTaskUntaken = 3,  // the same, and asleep until the waiter answers
    kTaskTaken = 4,    // the waiter's answer: the task lets go and ends
    kTaskLetGo = 5,    // the task holds no reference to the files any more
};

enum class TFlockWaitEnd {
    Locked,    // Fd's open file description holds the lock
    TimedOut,  // Until came first
    Stopped,   // Interrupt()
    Failed,    // errno: flock's own answer, or why no task could be started
};

class TFlockWait {
public:
    TFlockWait() = default;
    ~TFlockWait();
    TFlockWait(const TFlockWait&) = delete;
    TFlockWait& operator=(const TFlockWait&) = delete;

    // Blocks in flock(Fd, Operation) until the lock, Until, or Interrupt().
    // Turn: see TFlockTask; TurnLost() then says whether it was let go. A
    // stopped program takes nothing meanwhile: a grant that comes while it
    // is stopped is given back (with Turn), and asked for again once it
    // runs.
    // AskAgain, when positive: a task that has waited this long is
    // replaced by a new one, whose flock asks the server again (an NFSv4
    // server forgets a waiting request after one lease, and the client
    // itself asks again only every 30 s).
    TFlockWaitEnd Block(int Fd, int Operation, std::chrono::steady_clock::time_point Until, int Turn = -1,
                        std::chrono::steady_clock::duration AskAgain = {});
    bool TurnLost() const noexcept { return __atomic_load_n(&FTask.TurnLost, __ATOMIC_RELAXED) != 0; }

    // Ends the running Block, or else the next one, at once; from any thread.
    void Interrupt() noexcept;
    // Forgets an Interrupt that no Block has met yet (a new take begins).
    void Rearm() noexcept { FInterrupted = false; }
private:
    TFlockWaitEnd BlockOnce(int Fd, int Operation, std::chrono::steady_clock::time_point Until, int Turn);
    // Waits for the task of the last Block that got the lock to end (it
    // holds nothing of the program's by then).
    void Reap() noexcept;

    TFlockTask FTask;
    void* FStack = nullptr;  // the task's, mapped once and kept
    std::mutex FMutex;       // over FPidFd, for Interrupt
    int FPidFd = -1;
    pid_t FChild = -1;  // a granted task not reaped yet, with its pidfd
    int FChildPidFd = -1;
    std::atomic<bool> FInterrupted{false};
};

}  // namespace moxlocker_detail
