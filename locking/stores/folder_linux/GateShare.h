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
// very file that it opened itself (passed along with its request, compared
// by device and inode; a path-only descriptor does not count). A process
// that can open the file could take part in it anyway; one that cannot gets
// nothing. Each holder that offers its descriptor is served by one thread
// of the process, which sleeps in poll while nobody asks.
#pragma once

#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace moxlocker_detail {

// Offers File (held, of the lock file Dev/Ino) to the readers who send a
// request to Socket, the socket bound to the offering reader's gate name.
// False when it cannot be offered (no thread, no memory): the reader then
// just holds alone.
bool OfferReaderFile(int Socket, int File, dev_t Dev, ino_t Ino) noexcept;

// Ends the offer made through Socket; returns once nothing serves it any
// more and the serving thread polls Socket no more (so that its close
// unbinds the name at once). True when File was passed to another process
// meanwhile: its description is then not this reader's alone.
bool WithdrawReaderFile(int Socket) noexcept;

// Asks the readers whose gate sockets are bound to the abstract names Names
// (at most 64 of them, all at once) for a descriptor, showing Proof (a
// descriptor of the lock file, ProofInfo its fstat). Returns the index of the
// name whose reader answered first with File (the held descriptor of that
// very file, read-only) and Socket (bound to that name), once they are
// checked; -1 when none answers within a moment with anything else.
int AskForReaderFile(const std::vector<std::string>& Names, int Proof, const struct stat& ProofInfo, int& File,
                     int& Socket) noexcept;

}  // namespace moxlocker_detail
