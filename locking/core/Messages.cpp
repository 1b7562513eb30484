/*
 * Keeps one process-wide set of message texts behind a mutex; setting replaces the whole set, and
 * reading returns a copy that later changes cannot touch.
 */
#include <mutex>
#include <utility>

#include "MoxLocker.h"

namespace {

std::mutex& MessagesMutex() {
    static std::mutex Mutex;
    return Mutex;
}

TMoxLockerMessages& MessagesInForce() {
    static TMoxLockerMessages Messages;
    return Messages;
}

}  // namespace

void SetMoxLockerMessages(TMoxLockerMessages Messages) {
    std::lock_guard<std::mutex> Guard(MessagesMutex());
    MessagesInForce() = std::move(Messages);
}

TMoxLockerMessages MoxLockerMessages() {
    std::lock_guard<std::mutex> Guard(MessagesMutex());
    return MessagesInForce();
}
