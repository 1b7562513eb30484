// The stores built into the library. Each one's folder defines a function
// BuiltinStore_<Name>() and names it in the build's list of stores
// (locking/CMakeLists.txt), from which BuiltinStores.cpp is generated; the
// registry asks them once, before the first store is made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MoxLockStore.h"

namespace moxlocker_detail {

struct TBuiltinStore {
    std::string Scheme;  // empty: plain paths
    TMoxLockStoreFactory Factory;
    // For the store where a new locker starts: that location, and a store
    // on it made without checking it (the folder may come later).
    std::string (*DefaultLocation)() = nullptr;
    std::unique_ptr<TMoxLockStore> (*MakeUnchecked)(const std::string& Location) = nullptr;
};

const std::vector<TBuiltinStore>& BuiltinStores();

}  // namespace moxlocker_detail
