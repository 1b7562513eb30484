// How a folder's takers reach its lock files: the plain way, on local and
// NFS folders, or through this machine's host gate on SMB/CIFS folders
// (smb/SmbAccess.h, which says why). The folder store asks its folder's
// access what to do at the few points where the two differ, so that its
// take path has one shape and never names SMB.
#pragma once

#include <memory>
#include <string_view>

#include <sys/stat.h>

#include "MoxLockStore.h"

namespace moxlocker_detail {

// What a take was let in with (the host gate's name, on SMB): kept for as
// long as the take has the lock file open, and let go only after its close.
class TAccessPass {
public:
    virtual ~TAccessPass() = default;
    // Flags to add to the lock file's open while the pass is held.
    virtual int OpenFlags() const noexcept = 0;
    // Whether the lock file must be opened write-only with this pass.
    virtual bool WriteOnly() const noexcept = 0;
};

class TFolderAccess {
public:
    virtual ~TFolderAccess() = default;

    // Before a take opens the lock file Name in the folder open at FolderFd
    // (described by Folder, its fstat): refuses, or lets the take in,
    // handing it a pass (none where nothing needs holding). WriteOnly: a
    // reader that will open the file write-only.
    virtual TMoxRefusal Enter(int FolderFd, const struct stat& Folder, std::string_view Name, TMoxLockMode Mode,
                              bool WriteOnly, std::unique_ptr<TAccessPass>& Pass) const = 0;
    // Whether a reader opens the lock file (and a writer the turnstile)
    // write-only rather than for reading and writing.
    virtual bool OpensWriteOnly() const noexcept = 0;
    // Whether a take keeps its descriptor (and pass) between tries, and so
    // may sleep in a blocked flock on it.
    virtual bool KeepsFileBetweenTries() const noexcept = 0;
    // Whether a holder reserves a block of fencing tokens (TokenBlocks.h).
    virtual bool UsesTokenBlocks() const noexcept = 0;
    // Whether a writer's give-up writes a free record over its own, so that
    // a record tells by itself whether its key is held.
    virtual bool GiveUpMarksRecordFree() const noexcept = 0;
};

// Local and NFS folders: no gate, descriptors kept, token blocks.
const TFolderAccess& PlainFolderAccess() noexcept;
// SMB/CIFS folders (smb/SmbAccessLinux.cpp).
const TFolderAccess& SmbFolderAccess() noexcept;

}  // namespace moxlocker_detail
