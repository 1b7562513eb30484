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
// together. A reader opens the file write-only: the client hands a new open
// only a handle it can read through, so a write-only descriptor never shares
// one - any number of readers, each on a handle of its own (measured on the
// rig: thirteen readers of one machine, twelve closed, and another
// machine's writer still refused). A shared flock needs no read access. A
// reader that may not write the file (another user's, a read-only share)
// opens it read-only with open flags of its own instead (one of
// kMoxGateReaderSlots combinations of O_APPEND, O_DSYNC, O_SYNC, O_DIRECT
// and O_ASYNC, which mean nothing to a file nobody reads or writes
// through), so no two open descriptors
// on this machine share an SMB handle; such a reader that finds every
// combination in use is kept out as by a holder, until a place is left. A
// taker holds the gate
// for as long as it holds the file, and gives the gate back only after its
// close.
//
// The gate is made of names in the abstract Unix socket namespace: every
// taker binds a name of its own, "moxlocker-gate/<hash of folder and lock
// file>/<role>.<random>", where the role is w (a writer), s (a reader with a
// write-only descriptor) or rN (the read-only reader with open-flags
// combination N), and then looks at the kernel's table of Unix sockets for
// the key's other names. A writer that sees any, or a reader that sees a
// writer or (rN) its own combination, lets its name go and is refused
// (or, in a race of two takers that both looked, tries again after a random
// nap). Whatever the order of two takers' binds and looks, at least one of
// them sees the other, so two of them are never inside at once.
// Why sockets and not a lock file in a local folder: every user of the
// machine must contend on the same gate, and no local folder is writable by
// all users without being a sticky /tmp-like folder, where a gate file of
// one user could be deleted by its owner while another user holds it and the
// next taker would lock a fresh file beside it. An abstract name cannot be
// deleted or planted with other permissions, and goes away with the last
// descriptor of its socket - also when its holder dies.
//
// The trap: any local user can bind any abstract name, and /proc/net/unix
// lists the names in use, so names that takers must win (a fixed "w" for the
// writer) let a user who may not even enter the folder keep every taker of a
// key out by binding them. So no name is ever won: a taker's own name has a
// random part, and the table tells who bound each name it lists (the socket's
// user). A name counts only when its binder might open the lock file, as the
// kernel would decide that open: the processes that have the name's socket
// open (where this process may read their descriptors; else every process of
// the socket's user, any of which may hold it) are judged by the uids, groups
// and permitted capabilities of /proc/<pid>/status (those held in a user
// namespace only where it maps the files' owner and group, as the kernel
// has it) against the owner, group, mode and access list of the folder and
// of the file - not by the user
// database, which does not know a group given by setgroups or a capability
// kept across setuid. A process that holds a lock of the file (/proc/locks)
// counts whatever it may do now. Nobody else can hold a descriptor of the
// file, so nobody else can take part in the fault the gate closes; a process
// that might open it is a taker like any other, and its names keep the
// others out, as its hold of the file would.
//
// Limits: the namespace is per network namespace, so takers in different
// network namespaces (containers, services with PrivateNetwork=) that share
// one cifs mount do not see each other's gates; where this process sees no
// process of a name's user (another pid namespace, /proc mounted with
// hidepid=) the name counts, and so does every name on a cifs mount with
// noperm (the client lets every local user open, the server decides); a
// process is judged by its main thread's credentials; a program that opens
// the lock file without the gate (plain flock(1) on the same machine) can
// still steal the lock; a child that inherits the lock file's descriptor does
// not inherit the gate, whose socket is close-on-exec; a read-only reader that finds
// every place taken is refused as held (a Detail says so), and one that
// waits waits for a place as for a holder (its deadline and stop honoured);
// where the kernel has no sock_diag for Unix sockets, /proc/net/unix does not
// tell who bound a name, and every name counts; and each take reads the
// machine's whole table of Unix sockets twice, which costs more the more
// sockets there are (anybody can make more), and a name of another user on
// a key whose folder or file does not let everybody in costs a look at every
// process of the machine.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/vfs.h>

#include "FolderAccess.h"
#include "MoxLockStore.h"

namespace moxlocker_detail {

// How many read-only readers of one key may have a descriptor of their own
// at once on one machine: one per combination of open flags. More share the
// descriptor of one of them. Readers that may write the file take no place.
inline constexpr int kMoxGateReaderSlots = 23;

// One name of a key's host gate, as the kernel's table of sockets shows it.
struct TMoxGateHolder {
    std::string Name;      // without the leading NUL
    bool Writer = false;   // w, or a name no taker binds (counted as a writer)
    int Slot = -1;         // rN: the read-only reader with open-flags combination N
    bool OwnHandle = false;  // s: a reader with a write-only descriptor
    bool UidKnown = false;
    uid_t Uid = 0;
    bool MayOpen = true;   // its binder might open the lock file: a taker
    long long Pid = 0;     // a process that has the socket open; 0 when not found
};

class THostGate final : public TAccessPass {
public:
    // Enters the gate of the lock file Name in the folder open at FolderFd
    // and described by Folder (its fstat). On success Gate receives the
    // gate. A refusal is HeldElsewhere when another taker of this machine is
    // in the way, with a Detail that names the user who holds its gate name;
    // Other (or TooManyOpenFiles) when the gate cannot be had at all. A
    // reader that will open the file write-only (WriteOnly) needs no place;
    // one that will not and finds every place taken by readers is
    // HeldElsewhere too, with a Detail that says so: it waits, if it waits,
    // as for a holder.
    static TMoxRefusal Enter(int FolderFd, const struct stat& Folder, std::string_view Name, TMoxLockMode Mode,
                             bool WriteOnly, std::unique_ptr<THostGate>& Gate);

    // The names of that gate bound now, with their users and processes (for
    // `moxlock --status`); nothing when the table cannot be read.
    static std::vector<TMoxGateHolder> Holders(int FolderFd, const struct stat& Folder, std::string_view Name);

    // Leaves the gate. Close the lock file first.
    ~THostGate() override;
    THostGate(const THostGate&) = delete;
    THostGate& operator=(const THostGate&) = delete;

    // The flags to add to the lock file's open while inside.
    int OpenFlags() const noexcept override { return FOpenFlags; }
    // Whether the lock file must be opened write-only (a reader let in
    // without a place: WriteOnly).
    bool WriteOnly() const noexcept { return FWriteOnly; }

private:
    THostGate(int Fd, int OpenFlags, bool WriteOnly, int Place) noexcept
        : FFd(Fd), FOpenFlags(OpenFlags), FWriteOnly(WriteOnly), FPlace(Place) {}
    int FFd;          // the socket bound to our name
    int FOpenFlags;
    bool FWriteOnly;
    int FPlace;       // a read-only reader's place, or -1
};

}  // namespace moxlocker_detail
