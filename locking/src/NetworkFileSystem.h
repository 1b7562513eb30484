// Which file systems count as network folders: their clients may cache names
// across hosts, and changes made on another host raise no inotify event. The
// answer is the file-system table's (MoxFileSystems.h), which the tools read
// too.
#pragma once

#include <sys/vfs.h>

#include "MoxFileSystems.h"

namespace moxlocker_detail {

inline bool IsNetworkFileSystem(const struct statfs& Fs) {
    return MoxKeepsLockFiles(static_cast<std::uint64_t>(Fs.f_type));
}

}  // namespace moxlocker_detail
