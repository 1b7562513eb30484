// The folder check behind `moxlock --check DIR`: is a folder fit for locks
// that must hold across machines?
//
// A folder is fit only when every one of these holds:
// - its file system is proven exclusive across machines in the library's
//   table of file systems (MoxFileSystems.h: NFS; SMB/CIFS was measured not
//   to be, the cluster file systems and VirtioFS, 9p and WSL's drives are
//   not proven);
// - no mount option turns the locks into locks of this client only
//   (local_lock=all|flock and nolock on NFS, nobrl on CIFS, localflocks on
//   GFS2 and OCFS2, localflock on Lustre);
// - two lockers in one process refuse each other there, as two processes do;
// - the library can create its lock files there.
// A local file system is fit for locks among the programs of this machine
// only; the check answers "not fit" for it, because the question is whether
// other machines are excluded too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MoxFileSystems.h"

namespace moxlock {

// The name under which the file-system table knows a mount: its type, except
// that WSL 2 shows Windows drives as 9p with the attach name drvfs.
std::string TableName(const TMoxMount& Mount);

// The options that decide whether locks reach other machines (local_lock=,
// nolock, nobrl, localflocks, localflock) or that govern how long a client
// trusts cached names (lookupcache=, actimeo=, noac), plus the NFS protocol
// version (vers=), in the order they appear.
std::vector<std::string> LockRelevantOptions(const std::vector<std::string>& Options);

enum class FolderFitness {
    AcrossMachines,   // fit: exit status 0
    ThisMachineOnly,  // a local file system: not fit across machines
    Unfit,            // not fit even though other machines may see it
};

// What the check found out about a folder.
struct FolderFacts {
    std::string FsType;                    // the table's name: from mountinfo ("nfs4", "cifs",
                                           // "drvfs" for WSL's 9p), else from statfs
    std::vector<std::string> Options;      // LockRelevantOptions of its mount
    std::optional<bool> LockersContend;    // two lockers in this process refused each other
    std::optional<bool> KeepsLockFiles;    // the library left its lock file behind on release
    std::string Problem;                   // why a test could not run, if one could not
};

struct FolderVerdict {
    FolderFitness Fitness = FolderFitness::Unfit;
    std::string Reason;  // one line
};

FolderVerdict JudgeFolder(const FolderFacts& Facts);

struct FolderCheckReport {
    std::string Folder;
    std::string MountPoint;
    std::string MountSource;
    FolderFacts Facts;
    FolderVerdict Verdict;
};

// Examines Dir: its mount, and - with a scratch key whose lock file is
// removed again - how the library's locks behave there. Nothing when Dir is
// no folder at all (a usage error rather than a verdict).
std::optional<FolderCheckReport> CheckFolder(const std::string& Dir);

// The report as lines of text; the last line is the verdict and its reason.
std::string FormatFolderCheck(const FolderCheckReport& Report);

// 0 when fit across machines, 1 otherwise.
int FolderCheckExitStatus(const FolderCheckReport& Report);

}  // namespace moxlock
