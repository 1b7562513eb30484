// The stores built into the library. Each one's folder defines a function
// BuiltinStore_<Name>() and names it in the build's list of stores
// (locking/CMakeLists.txt), from which BuiltinStores.cpp is generated; the
// registry asks them once, before the first store is made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "MoxLockStore.h"
#include "Platform.h"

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

// The entry of a platform's folder store TStore (made from an absolute
// location): plain paths, a folder that must exist when it is set, and the
// temporary folder, unchecked, for a new locker.
template <class TStore>
TBuiltinStore PlainPathStore() {
    TBuiltinStore Store;
    Store.Factory = [](const std::string& Location) -> std::unique_ptr<TMoxLockStore> {
        if (!PlatformDirectoryExists(Location)) {
            throw EMoxLockerException("");  // nothing to add to "not accessible"
        }
        return std::make_unique<TStore>(AbsoluteLocation(Location));
    };
    Store.DefaultLocation = PlatformTempDirectory;
    Store.MakeUnchecked = [](const std::string& Location) -> std::unique_ptr<TMoxLockStore> {
        return std::make_unique<TStore>(AbsoluteLocation(Location));
    };
    return Store;
}

}  // namespace moxlocker_detail
