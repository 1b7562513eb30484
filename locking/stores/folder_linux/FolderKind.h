// A folder's file system, classified once from statfs and mountinfo
// together, and the kernel's lock table: what the store's takes, the host
// gate and the administration all go by.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/vfs.h>

#include "MoxFileSystems.h"
#include "Mounts.h"

namespace moxlocker_detail {

// A folder's file system: what the store, the host gate, ListKeys and
// Describe all go by.
struct TFolderFileSystem {
    // The table's entry: by statfs's magic, refined by mountinfo's type name
    // where the magic is shared by several (FUSE's subtypes) or unknown.
    const TMoxFileSystem* Entry = nullptr;
    std::string Name;                 // the table's name, or "statfs type 0x..." when unknown
    std::optional<TMoxMount> Mount;   // when mountinfo could be read
    bool Shared = false;              // other machines may reach it: keep lock files, poll
    bool NeedsHostGate = false;       // SMB/CIFS
};

// By the folder's statfs (Fs; nullptr when statfs failed) and - when
// WithMount, or when the magic is unknown - its mount, found through Path.
// A folder whose file system cannot be told at all is treated as shared:
// keeping a lock file is safe everywhere, deleting it is not.
TFolderFileSystem ClassifyFolder(const struct statfs* Fs, const std::string& Path, bool WithMount);

// The flocks of the kernel's lock table (/proc/locks): the one reader of it.
std::vector<TMoxFlockEntry> ReadFlockTable();

// The name under which the file-system table knows a mount: its type, except
// that WSL 2 shows Windows drives as 9p with the attach name drvfs.
std::string TableName(const TMoxMount& Mount);

}  // namespace moxlocker_detail
