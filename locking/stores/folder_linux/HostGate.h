// The host gate: on SMB/CIFS folders, the takers of one key on one machine
// pass through a gate of that machine before they open the key's lock file.
//
// Why: the Linux cifs client gives an open of a file that this machine
// already has open *with the same open flags* the very SMB handle of the
// first open, and when the second descriptor is closed it unlocks flock
// ranges on that handle without asking whose they were. So a contender that
// is refused and closes its descriptor drops the holder's lock on the
// server, and a taker on another machine gets in beside it (measured on the
// rig: stolen in every run, with leases on or off and with closetimeo=0).
// Across machines the server arbitrates correctly; the hole is only a second
// descriptor of the lock file on the holder's own machine.
//
// The gate closes it: a writer passes only when no other taker of the key on
// this machine is inside, so it is alone with the file here; readers pass
// together, but each opens the file with open flags of its own (one of
// kMoxGateReaderSlots combinations of O_APPEND, O_DSYNC and O_SYNC, which
// mean nothing to a file nobody writes), so no two open descriptors on this
// machine share an SMB handle. A taker holds the gate for as long as it
// holds the file, and gives the gate back only after its close.
//
// The gate is made of names in the abstract Unix socket namespace, bound by
// the takers ("moxlocker-gate/<hash of folder and lock file>/<role>"):
//   e   the entry: held for a few system calls while a taker looks and
//       enters, so that entering is one step for everybody on the machine;
//   w   bound by the writer inside;
//   rN  bound by the reader inside with open-flags slot N.
// Why sockets and not a lock file in a local folder: every user of the
// machine must contend on the same gate, and no local folder is writable by
// all users without being a sticky /tmp-like folder, where a gate file of
// one user could be deleted by its owner while another user holds it and the
// next taker would lock a fresh file beside it. An abstract name belongs to
// nobody, cannot be deleted or planted with other permissions, and goes
// away with the last descriptor of its socket - also when its holder dies.
//
// Limits: the namespace is per network namespace, so takers in different
// network namespaces (containers, services with PrivateNetwork=) that share
// one cifs mount do not see each other's gates; any local user can bind the
// names (they are listed in /proc/net/unix while in use) and so keep the
// key's takers of this machine out - the refusal then names that user, and
// says "blocked" rather than "held" where the modes of the folder and the
// file show that the user may not open the lock file; a
// program that opens the lock file without the gate (plain flock(1) on the
// same machine) can still steal the lock; and a child that inherits the lock
// file's descriptor does not inherit the gate, whose socket is close-on-exec.
#pragma once

#include <memory>
#include <string_view>

#include <sys/stat.h>
#include <sys/vfs.h>

#include "MoxLocker.h"

namespace moxlocker_detail {

// How many readers of one key may be inside at once on one machine: one per
// combination of open flags. More are refused as if the key were held.
inline constexpr int kMoxGateReaderSlots = 6;

class THostGate {
public:
    // Enters the gate of the lock file Name in the folder open at FolderFd
    // and described by Folder (its fstat). On success Gate receives the
    // gate. A refusal is HeldElsewhere when another taker of this machine may
    // be in the way, with a Detail that names the user holding the gate's
    // name where it can be told; Other (EADDRINUSE) when that user may not
    // even open the lock file, and so only blocks the name.
    static TMoxRefusal Enter(int FolderFd, const struct stat& Folder, std::string_view Name, TMoxLockMode Mode,
                             std::unique_ptr<THostGate>& Gate);

    // Leaves the gate. Close the lock file first.
    ~THostGate();
    THostGate(const THostGate&) = delete;
    THostGate& operator=(const THostGate&) = delete;

    // The flags to add to the lock file's open while inside.
    int OpenFlags() const noexcept { return FOpenFlags; }

private:
    THostGate(int Fd, int OpenFlags) noexcept : FFd(Fd), FOpenFlags(OpenFlags) {}
    int FFd;          // the socket bound to w or rN
    int FOpenFlags;
};

}  // namespace moxlocker_detail
