// The folder store's own threads.
#pragma once

#include <thread>
#include <utility>

#include "MoxLockStore.h"

namespace moxlocker_detail {

// Starts a detached thread with every signal blocked (TMoxSignalsBlocked).
// Throws what std::thread throws.
template <class TFunction, class... TArguments>
void StartQuietThread(TFunction&& Function, TArguments&&... Arguments) {
    const TMoxSignalsBlocked Blocked;
    std::thread(std::forward<TFunction>(Function), std::forward<TArguments>(Arguments)...).detach();
}

}  // namespace moxlocker_detail
