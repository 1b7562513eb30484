// What the folder store tells administrators: the keys of a folder with their
// holders (TMoxLockStore::ListKeys) and whether a folder is fit for locks
// across machines (TMoxLockStore::Describe). Never part of a take: it looks,
// through /proc and plain flocks of a scratch file, and makes no locker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <sys/vfs.h>

#include "FolderKind.h"
#include "MoxLockStore.h"

namespace moxlocker_detail {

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
    std::optional<bool> KeepsLockFiles;    // the store keeps its lock files here (its rule for this file system)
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
// the key at that very moment. (On SMB, which has no lock test, another
// machine's record of an exclusive holder is checked with a shared take
// given back at once: only a writer's try in that round trip is refused.)
std::vector<TMoxKeyState> ListFolderKeys(const std::string& Prefix, std::string_view Only = {});

// The folder of Location checked: its mount, and - with a scratch key whose
// lock file is removed again - how two takes of this process behave there.
// Throws EMoxLockerException when Location's folder does not exist.
TMoxLocationReport DescribeFolder(const std::string& Location);

// The holder of Key in the folder store at Prefix, as the store tells it
// (its record where lock files are kept: FolderStoreLinux.cpp).
std::optional<TMoxHolder> MoxFolderHolder(const std::string& Prefix, std::string_view Key);

}  // namespace moxlocker_detail
