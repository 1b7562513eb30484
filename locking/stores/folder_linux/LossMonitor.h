// Noticing that a hold on a network folder was lost (Linux NFS).
//
// An NFSv4 server frees the locks of a client it has not heard from for a
// lease time (90 s by default); a host cut off from its server that long
// comes back to find its locks given to others, and nothing tells its
// programs: fstat, pread, pwrite and even fsync of the held descriptor go on
// succeeding from the client's caches. What does fail is a read that must
// reach the server with the open's lost state: with O_DIRECT switched on for
// the held descriptor, a one-byte read answers EIO once the client has found
// the loss (within a second of the host's return, measured), and stays EIO.
// So every held file on a network folder is probed that way, by one thread
// of the process, every kLossCheckInterval. A reader's descriptor on SMB is
// write-only (smb/HostGate.h) and cannot be read: it is probed with a flush,
// which the cifs client sends to the server with the handle (fdatasync: 0 on
// the rig's SMB mount, where a read of that descriptor answers EBADF, which
// counts as lost). What that flush answers once the server has dropped the
// handle's locks was not measured.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace moxlocker_detail {

constexpr auto kLossCheckInterval = std::chrono::seconds(2);

// One held file under watch. The monitor and the holder share it.
struct TLossProbe {
    std::mutex Mutex;   // held while the descriptor is probed or given up
    int Fd = -1;        // -1 once the holder let go
    std::atomic<bool> Lost{false};
    std::string Key;
    std::shared_ptr<std::function<void(const std::string&)>> Handler;
};

// Starts watching Probe (its Fd set). The monitor's thread runs while any
// probe is watched.
void WatchForLoss(const std::shared_ptr<TLossProbe>& Probe);
// Stops watching it; returns with Probe->Mutex held by nobody and the
// monitor no longer touching its descriptor.
void StopWatchingForLoss(const std::shared_ptr<TLossProbe>& Probe) noexcept;

}  // namespace moxlocker_detail
