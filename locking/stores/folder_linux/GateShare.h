// Readers of one machine that share one descriptor of an SMB lock file.
//
// A reader that may not write the lock file needs a place of the host gate
// (HostGate.h): open flags of its own, so that no other open of this
// machine is handed its SMB handle. There are kMoxGateReaderSlots such
// combinations. A reader that finds every one of them in use joins one of
// the readers inside instead: that reader passes it, over the gate's own
// socket, the very descriptor it holds the key with and the socket that
// keeps its place bound.
//
// Why that is sound: a flock belongs to the open file description, and the
// kernel lets it go only with the description's last close (or an unlock
// through any of its descriptors, which is why a shared description is
// never unlocked, only closed). The two readers hold the key together
// through one description and one SMB handle, and the place stays bound for
// as long as either of them holds it, so nobody else on this machine opens
// a descriptor with that place's flags meanwhile. No second handle, no
// second open with the same flags: the fault the gate closes cannot happen.
//
// Who is given a descriptor: only a process that shows a descriptor of that
// very file that it opened itself (passed along with its request; a
// path-only descriptor does not count). A process that can open the file
// could take part in it anyway; one that cannot gets nothing. Each holder
// that offers its descriptor is served by one thread of the process, which
// sleeps in poll while nobody asks.
//
// The trap in taking descriptors from other processes: whoever sends one
// chooses its file, and a file of a FUSE mount of the sender's can hold up
// any call that reaches its file system - fstat, and close, which asks it to
// flush - for as long as the sender likes. So the sender's user (as the
// kernel tells it, not as the message says) is looked at before anything it
// sent is taken in: a user who may not open the lock file gets its
// descriptors dropped unseen (the kernel lets go of them without a close).
// What is taken in is compared through /proc/self/fdinfo (mount and inode
// as the kernel keeps them for the open file), which asks no file system;
// where the kernel shows no inode there (older ones), nothing is shared.
// What remains: a user who may open the lock file can send a descriptor
// whose close holds up the thread that serves the offers, or a reader that
// asked; such a user can keep the key's takers of this machine out anyway
// (HostGate.h). A stuck serving thread never holds up a give-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace moxlocker_detail {

// Offers File (held, of the lock file) to the readers who send a request to
// Socket, the socket bound to the offering reader's gate name. IsTaker tells
// whether a user counts as a taker of the key (may open the lock file);
// requests of other users are dropped unseen. False when it cannot be
// offered (no thread, no memory): the reader then just holds alone.
bool OfferReaderFile(int Socket, int File, std::function<bool(uid_t)> IsTaker) noexcept;

// Ends the offer made through Socket; returns once the serving thread uses
// Socket and File no more and polls Socket no more (so that its close
// unbinds the name at once). True when File was passed to another process
// meanwhile: its description is then not this reader's alone.
bool WithdrawReaderFile(int Socket) noexcept;

// A reader bound at a gate name, to be asked.
struct TReaderToAsk {
    std::string Name;  // the abstract name, without its leading NUL
    bool UidKnown = false;
    uid_t Uid = 0;     // who bound it: the only user whose answer is taken in
};

// Asks the readers Asked (at most 64, all at once) for a descriptor,
// showing Proof (a descriptor of the lock file this process opened). Returns
// the index of the reader that answered first with File (a descriptor of
// the very file Proof is open on, read-only) and Socket (bound to that
// reader's name), once they are checked; -1 when none answers so within a
// moment.
int AskForReaderFile(const std::vector<TReaderToAsk>& Asked, int Proof, int& File, int& Socket) noexcept;

}  // namespace moxlocker_detail
