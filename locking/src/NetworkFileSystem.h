// Which file systems count as network folders: their clients may cache names
// across hosts, and changes made on another host raise no inotify event.
// Shared by the library and the moxlock tool.
#pragma once

#include <sys/vfs.h>

namespace moxlocker_detail {

// Magic numbers from <linux/magic.h>, spelled out because that header is
// Linux-only.
inline bool IsNetworkFileSystem(const struct statfs& Fs) {
    switch (static_cast<unsigned long>(Fs.f_type)) {
    case 0x6969UL:      // NFS
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x517BUL:      // SMB
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
    case 0x01021997UL:  // 9p
    case 0x65735546UL:  // FUSE (sshfs and friends: often remote)
        return true;
    default:
        return false;
    }
}

}  // namespace moxlocker_detail
