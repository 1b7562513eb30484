// One row of a locker's table: a key it holds, how often, and the open file.
#pragma once

#include <list>
#include <string>

#include "LockFile.h"

class TMoxLock;

namespace moxlocker_detail {

struct LockEntry {
    std::string Key;   // lower-cased and valid
    int Count = 1;
    HeldFile File;
    std::list<LockEntry>::iterator Self;  // this entry's place in the table
    TMoxLock* Handles = nullptr;          // the holds out on this entry
};

}  // namespace moxlocker_detail
