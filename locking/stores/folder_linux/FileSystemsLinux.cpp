// The one table of file systems. Everything the library and its tools say
// about a file system - keep lock files or delete them, poll or wait for
// events, fit for locks across machines or not - is read from here.
//
// Magic numbers are statfs's f_type, as <linux/magic.h> and the out-of-tree
// file systems' own sources define them (spelled out: the header is
// Linux-only and lacks the out-of-tree ones). Names are the type as
// /proc/self/mountinfo spells it. A magic may have several rows (NFS v3 and
// v4, FUSE and its subtypes); looked up by magic, the first row answers, so
// the first row of a magic must carry the safest Shared value for every file
// system that reports it.
#include "MoxFileSystems.h"

#include <iterator>

namespace {

using namespace std::string_view_literals;

// The notes end in what --check needs to say: proven, or not proven and why.
constexpr std::string_view kSmb =
    "flock is sent to the server; the library's host gate keeps this machine's other takers away "
    "from a held lock file, whose refused close would drop the lock on the server; proven "
    "exclusive across machines with the gate (0 lost, 0 overlaps in 1,020 holds between two "
    "Linux clients of a Samba server; plain flock there: 13 lost, 53 overlaps in 127)";
constexpr std::string_view kNfs =
    "flock is sent to the server as a whole-file lock (NLM on v3, where rpc.statd must run); "
    "proven exclusive across machines with lock files kept";
constexpr std::string_view kCluster =
    "flock is cluster-wide through the lock manager unless mounted with localflocks; "
    "not proven across machines";
constexpr std::string_view kAfs =
    "whole-file locks go to the file server; not proven across machines";
constexpr std::string_view kUntested = "not proven across machines";
constexpr std::string_view kLocal = "local";
constexpr std::string_view kMemory = "local, in memory";

constexpr TMoxFileSystem kFileSystems[] = {
    // Shared between machines. A release keeps the lock file on all of them:
    // a client may answer a fresh open of a name that another host has
    // deleted from its cache, and the deleted file's lock then excludes no one.
    {0x6969, "nfs", true, true, kNfs},
    {0x6969, "nfs4", true, true, kNfs},
    {0xFF534D42, "cifs", true, true, kSmb, true},
    // cifs.ko reports this magic for dialects 2 and later, whatever the mount type was.
    {0xFE534D42, "cifs", true, true, kSmb, true},
    {0xFE534D42, "smb3", true, true, kSmb, true},
    {0x517B, "smbfs", true, false, kUntested, true},  // the SMB client before cifs
    {0x00C36400, "ceph", true, false, "flock goes through the metadata server; not proven across machines"},
    {0x6B414653, "afs", true, false, kAfs},  // kAFS
    {0x5346414F, "afs", true, false, kAfs},  // OpenAFS
    {0x73757245, "coda", true, false, kUntested},
    {0x0BD00BD0, "lustre", true, false,
     "flock reaches other clients only with the mount option flock (localflock keeps it on one "
     "client); not proven across machines"},
    {0x47504653, "gpfs", true, false, kUntested},
    {0x7461636F, "ocfs2", true, false, kCluster},
    {0x01161970, "gfs2", true, false, kCluster},
    {0x19830326, "beegfs", true, false,
     "flock stays on each client unless the client sets tuneUseGlobalFileLocks; not proven across "
     "machines"},
    {0x20030528, "pvfs2", true, false, "OrangeFS keeps flock on each client; not proven across machines"},
    {0x01021997, "9p", true, false,
     "locks reach the server only with 9P2000.L and a server that grants them; users report flock "
     "not holding between a host and its guests; not proven across machines"},
    // WSL's view of Windows drives: 9p (or virtiofs) underneath in WSL 2,
    // drvfs itself in WSL 1, which reports no magic of its own.
    {0, "drvfs", true, false,
     "WSL's Windows drives: flock is not seen by Windows programs; not proven across machines"},
    // Every FUSE file system reports one magic, and any of them may be remote.
    {0x65735546, "fuse", true, false,
     "each FUSE file system decides whether locks reach other machines; not proven across machines"},
    {0x65735546, "fuse.sshfs", true, false,
     "SFTP has no locks, so flock stays on this machine; not proven across machines"},
    {0x65735546, "fuse.glusterfs", true, false, kUntested},
    {0x65735546, "fuse.ceph-fuse", true, false, kUntested},
    {0x65735546, "virtiofs", true, false,
     "flock reaches the host only when virtiofsd grants locks; users report it failing between "
     "a host and its guests; not proven across machines"},
    {0x65735546, "fuseblk", false, false, "FUSE on a local disk (ntfs-3g, exFAT)"},

    // Local: other machines cannot reach these files, so a release deletes
    // the lock file and a waiter sleeps until the kernel reports a change.
    {0xEF53, "ext4", false, false, kLocal},
    {0xEF53, "ext3", false, false, kLocal},
    {0xEF53, "ext2", false, false, kLocal},
    {0x58465342, "xfs", false, false, kLocal},
    {0x9123683E, "btrfs", false, false, kLocal},
    {0xF2F52010, "f2fs", false, false, kLocal},
    {0x2FC12FC1, "zfs", false, false, kLocal},
    {0x01021994, "tmpfs", false, false, kMemory},
    {0x858458F6, "ramfs", false, false, kMemory},
    {0x794C7630, "overlay", false, false, "local: the layers of a container"},
};

}  // namespace

const TMoxFileSystem* MoxFileSystemByMagic(std::uint64_t Magic) noexcept {
    // Every magic is 32 bits wide; a 32-bit f_type that was sign-extended on
    // its way here (0xFF534D42 as a negative long) still matches.
    Magic &= 0xFFFFFFFFu;
    if (Magic == 0) {
        return nullptr;  // the rows of types that have no magic of their own
    }
    for (const TMoxFileSystem& FileSystem : kFileSystems) {
        if (FileSystem.Magic == Magic) {
            return &FileSystem;
        }
    }
    return nullptr;
}

const TMoxFileSystem* MoxFileSystemByName(std::string_view Name) noexcept {
    for (const TMoxFileSystem& FileSystem : kFileSystems) {
        if (FileSystem.Name == Name) {
            return &FileSystem;
        }
    }
    // A FUSE subtype the table does not name ("fuse.rclone") is FUSE.
    if (Name.starts_with("fuse."sv)) {
        return MoxFileSystemByName("fuse"sv);
    }
    return nullptr;
}

bool MoxKeepsLockFiles(std::uint64_t Magic) noexcept {
    const TMoxFileSystem* FileSystem = MoxFileSystemByMagic(Magic);
    return FileSystem != nullptr && FileSystem->Shared;
}
