// The places the store contract is checked on: every store, each on the
// locations that take a different path through it. A rig makes a fresh
// location for every test, so that tests never see each other's keys.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

enum class TRigKind {
    LocalFolder,    // a folder on this machine's disk
    FuseFolder,     // a FUSE mount (bindfs): a network folder to the library
    SmbFolder,      // a local folder that the store's system calls report as SMB
    Etcd1,          // one etcd member
    Etcd3,          // three etcd members
};

class TStoreRig {
public:
    virtual ~TStoreRig() = default;
    // A location no other test uses.
    virtual std::string FreshLocation() = 0;
    // Where the rig can pause nothing, hold no lease...: what it promises.
    virtual bool HasTokens() const = 0;
    // Holds end by themselves after this long without renewal (0: never).
    virtual std::chrono::milliseconds Lease() const { return std::chrono::milliseconds(0); }
};

// The rigs this build can run, in the order of TRigKind.
std::vector<TRigKind> AvailableRigs();
const char* RigName(TRigKind Kind);
// The rig of Kind, made on first use and kept for the whole run (etcd
// members start once); nullptr with the reason in Why when this machine
// cannot run it.
TStoreRig* Rig(TRigKind Kind, std::string& Why);
