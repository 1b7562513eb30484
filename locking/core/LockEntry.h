// One row of a locker's table: a key it holds, how often, in which mode, and
// the store's hold.
#pragma once

#include <memory>
#include <string>

#include "MoxLockStore.h"

namespace moxlocker_detail {

struct LockEntry {
    const std::string* Key = nullptr;  // the table's key of this row: lower-cased and valid
    int Count = 1;
    TMoxLockMode Mode = TMoxLockMode::Exclusive;
    std::unique_ptr<TMoxStoreHold> Hold;  // null until the take succeeded
    // The rows in first-take order: the table's nodes never move, so the
    // order is kept in the rows themselves rather than in a second container.
    LockEntry* Older = nullptr;
    LockEntry* Newer = nullptr;
    TMoxLock* Handles = nullptr;  // the holds out on this entry
};

}  // namespace moxlocker_detail
