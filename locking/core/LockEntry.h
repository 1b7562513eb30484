// One row of a locker's table: a key it holds, how often, in which mode, and
// the store's hold.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "MoxLockStore.h"

namespace moxlocker_detail {

struct LockEntry {
    std::string Key;  // lower-cased and valid
    int Count = 1;
    TMoxLockMode Mode = TMoxLockMode::Exclusive;
    std::unique_ptr<TMoxStoreHold> Hold;  // null until the take succeeded
    std::list<LockEntry>::iterator Self;  // this entry's place in the table
    TMoxLock* Handles = nullptr;          // the holds out on this entry
};

}  // namespace moxlocker_detail
