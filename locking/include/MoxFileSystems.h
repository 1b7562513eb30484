// What the library knows about file systems (Linux): which ones other
// machines can reach, and whether lock files are kept or deleted there. The
// library, `moxlock --check`, `moxlock --status` and the cross-host hammer
// all answer from this one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "moxlocker_export.h"

struct TMoxFileSystem {
    // statfs's f_type (0 for a type that has no magic of its own).
    std::uint64_t Magic = 0;
    // The canonical name, as /proc/self/mountinfo spells the type ("nfs4").
    std::string_view Name;
    // Other machines may see the same files: a release must never delete the
    // lock file there (a client may answer a fresh open of a deleted name from
    // its cache), and change notification does not cross machines.
    bool Shared = false;
    // Proven exclusive across machines with this library's locks (NFS).
    bool ProvenAcrossMachines = false;
    // A one-line note for --check (what is known to break, what to add).
    std::string_view Note;
    // SMB: a refused taker's close on this machine may drop the holder's lock
    // on the server, so takes pass this machine's host gate first.
    bool HostGate = false;
};

// The entry for a statfs magic number; nothing for a type the table does not
// know (which the library treats as local).
MOXLOCKER_EXPORT const TMoxFileSystem* MoxFileSystemByMagic(std::uint64_t Magic) noexcept;
// The entry for a mountinfo type name ("nfs", "nfs4", "cifs", "fuse.sshfs").
MOXLOCKER_EXPORT const TMoxFileSystem* MoxFileSystemByName(std::string_view Name) noexcept;
// Whether lock files are kept on give-up on the file system of this magic.
MOXLOCKER_EXPORT bool MoxKeepsLockFiles(std::uint64_t Magic) noexcept;

// One line of /proc/<pid>/mountinfo.
struct TMoxMount {
    unsigned Major = 0;
    unsigned Minor = 0;
    std::string Root;
    std::string MountPoint;  // unescaped
    std::string FsType;      // with its subtype ("fuse.sshfs")
    std::string Source;
    // The per-mount options, then the super block's.
    std::vector<std::string> Options;
};

// Parses one mountinfo line (its \ooo escapes undone); nothing if malformed.
MOXLOCKER_EXPORT std::optional<TMoxMount> MoxParseMountInfoLine(std::string_view Line);

// The mount that holds Path in MountInfoText (the whole of a mountinfo file):
// the deepest mount point above the canonical path, preferring mounts of the
// path's device (Major, Minor), and the latest mount on a tie (mounts over
// mounts).
MOXLOCKER_EXPORT std::optional<TMoxMount> MoxFindMount(std::string_view MountInfoText,
                                                      const std::string& CanonicalPath,
                                                      unsigned Major, unsigned Minor);

// The mount that holds an existing Path, from /proc/self/mountinfo.
MOXLOCKER_EXPORT std::optional<TMoxMount> MoxMountOf(const std::string& Path);

// One flock of the kernel's lock table: a line of /proc/locks, or of a
// "lock:" line of /proc/<pid>/fdinfo/<fd> after its tag, such as
//   "3: FLOCK  ADVISORY  WRITE 5128 fe:00:10953204 0 EOF"
// (the device numbers in hex, the inode in decimal).
struct TMoxFlockEntry {
    unsigned Major = 0;
    unsigned Minor = 0;
    unsigned long long Inode = 0;
    long long Pid = 0;        // the process that took it (it may have gone since)
    bool Exclusive = false;   // WRITE; READ is a shared hold
};

// Parses one such line; nothing for a waiter ("->"), for a lock of another
// kind (POSIX, OFDLCK, LEASE...) and for a malformed line.
MOXLOCKER_EXPORT std::optional<TMoxFlockEntry> MoxParseFlockLine(std::string_view Line);
