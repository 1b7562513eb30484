// The library's own threads (POSIX).
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace moxlocker_detail {

// Starts a detached thread with every signal blocked. A signal sent to the
// process goes to any one thread that does not block it: a SIGCHLD that the
// program waits for with sigwaitinfo, or a SIGTERM it means to pass on,
// would otherwise be taken by a thread the program does not know of - and
// SIGCHLD's default there is to be thrown away. Throws what std::thread
// throws.
template <class TFunction, class... TArguments>
void StartQuietThread(TFunction&& Function, TArguments&&... Arguments) {
    sigset_t All, Before;
    sigfillset(&All);
    pthread_sigmask(SIG_SETMASK, &All, &Before);
    try {
        std::thread(std::forward<TFunction>(Function), std::forward<TArguments>(Arguments)...).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &Before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &Before, nullptr);
}

}  // namespace moxlocker_detail
