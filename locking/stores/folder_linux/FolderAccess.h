// How a folder's takers reach its lock files: the plain way, on local and
// NFS folders, or through this machine's host gate on SMB/CIFS folders
// (smb/SmbAccessLinux.cpp and smb/HostGate.h say why). The folder store
// asks its folder's access what to do at the few points where the two
// differ, so that its take path has one shape and never names SMB.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>

#include <sys/stat.h>

#include "MoxLockStore.h"

namespace moxlocker_detail {

// Every open of a lock file or turnstile: O_NONBLOCK so that opening a FIFO
// does not wait for a writer, O_NOFOLLOW so that a planted symbolic link
// fails with ELOOP.
inline constexpr int kMoxLockFileOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// What a take was let in with (the host gate's name, on SMB): kept for as
// long as the take has the lock file open, and let go only after its close.
class TAccessPass {
public:
    virtual ~TAccessPass() = default;
    // Flags to add to the lock file's open while the pass is held.
    virtual int OpenFlags() const noexcept = 0;
};

// A lock file as a take opened it.
struct TLockFileOpen {
    int Fd = -1;            // -1: see Error, or Refused
    int Error = 0;          // the open's errno
    bool Writable = false;  // opened for writing
    TMoxRefusal Refused;    // kept out before any open
};

class TFolderAccess {
public:
    virtual ~TFolderAccess() = default;

    // Opens (creating it) the lock file Name of the folder open at FolderFd
    // (described by Folder, its fstat) for a take in Mode: for writing where
    // it may, else read-only - somebody else's leftover, or a read-only file
    // system, can be flocked all the same. Pass receives what the take was
    // let in with, to be let go only after the file's close. MayNotWrite
    // stays set, for the take's later tries, once a writable open was
    // refused where that decides how to open.
    virtual TLockFileOpen Open(int FolderFd, const struct stat& Folder, const std::string& Name, TMoxLockMode Mode,
                               bool& MayNotWrite, std::unique_ptr<TAccessPass>& Pass) const = 0;
    // Whether a writer opens the turnstile write-only rather than for
    // reading and writing.
    virtual bool OpensTurnstileWriteOnly() const noexcept = 0;
    // Whether a take keeps its descriptor (and pass) between tries, and so
    // may sleep in a blocked flock on it.
    virtual bool KeepsFileBetweenTries() const noexcept = 0;
    // Whether a holder reserves a block of fencing tokens (TokenBlocks.h).
    virtual bool UsesTokenBlocks() const noexcept = 0;
    // Whether a writer's give-up writes a free record over its own, so that
    // a record tells by itself whether its key is held.
    virtual bool GiveUpMarksRecordFree() const noexcept = 0;
    // Whether the server says that somebody holds the lock file open at Fd
    // (opened only to look) exclusively: what a record of another machine,
    // which cannot be checked from here, is worth. A holder that died
    // holding the key never marked its record free.
    virtual bool HeldExclusively(int Fd) const noexcept = 0;
};

// Local and NFS folders: no gate, descriptors kept, token blocks.
const TFolderAccess& PlainFolderAccess() noexcept;
// SMB/CIFS folders (smb/SmbAccessLinux.cpp).
const TFolderAccess& SmbFolderAccess() noexcept;

}  // namespace moxlocker_detail
