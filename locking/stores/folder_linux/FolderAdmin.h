// What the folder store tells administrators: the keys of a folder with their
// holders (TMoxLockStore::ListKeys) and whether a folder is fit for locks
// across machines (TMoxLockStore::Describe), and the facts both rest on: the
// folder's file system, classified once from statfs and mountinfo together,
// and the kernel's lock table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <sys/vfs.h>

#include "MoxFileSystems.h"
#include "Mounts.h"
#include "MoxLockStore.h"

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

// The options that decide whether locks reach other machines (local_lock=,
// nolock, nobrl, localflocks, localflock) or that govern how long a client
// trusts cached names (lookupcache=, actimeo=, noac) or whether an SMB
// client takes leases (nolease), plus the protocol version (vers=), in the
// order they appear.
std::vector<std::string> LockRelevantOptions(const std::vector<std::string>& Options);

enum class TFolderFitness {
    AcrossMachines,   // fit
    ThisMachineOnly,  // a local file system: not fit across machines
    Unfit,            // not fit even though other machines may see it
};

// What the check found out about a folder.
struct TFolderFacts {
    std::string FsType;                    // the table's name
    std::vector<std::string> Options;      // LockRelevantOptions of its mount
    std::optional<bool> LockersContend;    // two takes of one process refused each other
    std::optional<bool> KeepsLockFiles;    // the store left its lock file behind on release
    std::string Problem;                   // why a probe could not run, if one could not
};

struct TFolderVerdict {
    TFolderFitness Fitness = TFolderFitness::Unfit;
    std::string Reason;  // one line
    std::string Advice;  // one line, for a fit folder whose mount could serve waiters better; may be empty
};

TFolderVerdict JudgeFolder(const TFolderFacts& Facts);

// Every lock file under Prefix (a folder and the start of file names) - or
// only Only's, when it names a key - with who holds it, read from /proc and
// the holder records, never by a try-lock: probing would refuse whoever takes
// the key at that very moment.
std::vector<TMoxKeyState> ListFolderKeys(const std::string& Prefix, std::string_view Only = {});

// The folder of Location checked: its mount, and - with a scratch key whose
// lock file is removed again - how two takes of this process behave there.
// Throws EMoxLockerException when Location's folder does not exist.
TMoxLocationReport DescribeFolder(const std::string& Location);

}  // namespace moxlocker_detail
