// What the folder store knows about file systems (Linux): which ones other
// machines can reach, and whether lock files are kept or deleted there. Its
// takes, ListKeys, Describe (`moxlock --check`) and Capabilities all answer
// from this one table; programs ask the store (TMoxLockStore::Capabilities).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


struct TMoxFileSystem {
    // statfs's f_type (0 for a type that has no magic of its own).
    std::uint64_t Magic = 0;
    // The canonical name, as /proc/self/mountinfo spells the type ("nfs4").
    std::string_view Name;
    // Other machines may see the same files: a release must never delete the
    // lock file there (a client may answer a fresh open of a deleted name from
    // its cache), and change notification does not cross machines.
    bool Shared = false;
    // Proven exclusive across machines with this library's locks (NFS).
    bool ProvenAcrossMachines = false;
    // A one-line note for --check (what is known to break, what to add).
    std::string_view Note;
    // SMB: a refused taker's close on this machine may drop the holder's lock
    // on the server, so takes pass this machine's host gate first.
    bool HostGate = false;
};

// The entry for a statfs magic number; nothing for a type the table does not
// know (which the library treats as local).
const TMoxFileSystem* MoxFileSystemByMagic(std::uint64_t Magic) noexcept;
// The entry for a mountinfo type name ("nfs", "nfs4", "cifs", "fuse.sshfs").
const TMoxFileSystem* MoxFileSystemByName(std::string_view Name) noexcept;
// Whether lock files are kept on give-up on the file system of this magic.
bool MoxKeepsLockFiles(std::uint64_t Magic) noexcept;
