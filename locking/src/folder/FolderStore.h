// The folder store: keys held as lock files <folder><prefix><key>.lck.
// FolderStorePosix.cpp and FolderStoreWindows.cpp implement it; everything
// about paths, descriptors and handles stays behind this header.
#pragma once

#include <memory>
#include <string>

#include "MoxLockStore.h"

namespace moxlocker_detail {

// A store on Location, a plain prefix as the locker was given it (made
// absolute already). Opens nothing yet: a missing folder is noticed by the
// first take, which answers Unavailable.
std::unique_ptr<TMoxLockStore> MakeFolderStore(const std::string& Location);

// Location made absolute against the current directory, lexically (a link in
// it is kept, so that a re-pointed link moves later takes along).
std::string AbsoluteLocation(const std::string& Location);

bool PlatformDirectoryExists(const std::string& Path);
std::string PlatformTempDirectory();

}  // namespace moxlocker_detail
