// The kernel's views that the folder store reads on Linux: mount points
// (/proc/self/mountinfo) and flocks (/proc/locks, fdinfo). Internal: only
// the folder store and its tests use them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
std::optional<TMoxMount> MoxParseMountInfoLine(std::string_view Line);

// The mount that holds Path in MountInfoText (the whole of a mountinfo file):
// the deepest mount point above the canonical path, preferring mounts of the
// path's device (Major, Minor), and the latest mount on a tie (mounts over
// mounts).
std::optional<TMoxMount> MoxFindMount(std::string_view MountInfoText,
                                                      const std::string& CanonicalPath,
                                                      unsigned Major, unsigned Minor);

// The mount that holds an existing Path, from /proc/self/mountinfo.
std::optional<TMoxMount> MoxMountOf(const std::string& Path);

// The NFSv4 lease of the server behind MountPoint, in seconds, as the
// client's "nfsv4:" line of a mountstats text tells it (lease_time=); nothing
// where no such line says.
std::optional<long> MoxNfsLeaseSeconds(std::string_view MountStatsText, std::string_view MountPoint);
// The same, from /proc/self/mountstats.
std::optional<long> MoxNfsLeaseSecondsOf(std::string_view MountPoint);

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
std::optional<TMoxFlockEntry> MoxParseFlockLine(std::string_view Line);
