// The places the store contract is checked on: every store, each on the
// locations that take a different path through it. A rig makes a fresh
// location for every test, so that tests never see each other's keys.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MoxLocker.h"

enum class TRigKind {
    LocalFolder,    // a folder on this machine's disk
    FuseFolder,     // a FUSE mount (bindfs): a network folder to the library
    SmbFolder,      // a local folder that the store's system calls report as SMB
    Etcd1,          // one etcd member
    Etcd3,          // three etcd members
    Postgres,       // one PostgreSQL server
};

// What a taker that the rig made die told before it died.
struct TCrashedTaker {
    bool Died = false;        // at the chosen step; false: it got through
    bool Held = false;        // it said it held the key
    std::uint64_t Token = 0;  // the token it said it was handed
    int Steps = 0;            // when it got through: the steps of its take and give-up
    std::string Trouble;      // what went wrong otherwise (a crash elsewhere, a refusal...)
};

// The faults a rig inflicts, so that a case says only what must hold
// afterwards. Each answers false, with the reason in Why, where the fault
// means nothing for the location or this build cannot inflict it.
class TStoreRig {
public:
    virtual ~TStoreRig() = default;
    // A location no other test uses.
    virtual std::string FreshLocation() = 0;
    // Where the rig can pause nothing, hold no lease...: what it promises.
    virtual bool HasTokens() const = 0;
    // Holds end by themselves after this long without renewal (0: never).
    virtual std::chrono::milliseconds Lease() const { return std::chrono::milliseconds(0); }

    // A take and give-up of Key at Location in another process that dies at
    // its Step-th step (0 the first), before it or just after it. A step is
    // a call to what holds the keys: a system call of the folder store, a
    // request of the etcd store to the cluster.
    virtual bool CrashTakerAt(const std::string& Location, const std::string& Key, int Step, bool After,
                              TCrashedTaker& Outcome, std::string& Why);

    // Every hold at Location is lost, How, and the store must find that out
    // itself; EndLoss ends the fault (the holds stay lost).
    enum class TLoss {
        Revoked,  // taken back at the store's end: a lease revoked, a server that gave the locks away
        CutOff,   // the store's servers stop answering until the holds ran out by this process's clock
    };
    virtual bool LoseHolds(const std::string& Location, TLoss How, std::string& Why);
    virtual void EndLoss() {}

    // From now on Key's lock file at Location is there, made by somebody
    // else, and refuses every open that could write it (a leftover of
    // another user, a read-only share); AllowWrites ends that.
    virtual bool RefuseWrites(const std::string& Location, const std::string& Key, std::string& Why);
    virtual void AllowWrites() {}

    // The member that leads the store's servers is killed; BringBack starts
    // it again, so that later cases find the store whole.
    virtual bool KillLeader(std::string& Why);
    virtual void BringBack() {}

protected:
    // The rig's name as the crashed taker knows it, and what else it needs.
    virtual std::string CrashRigName() const = 0;
    virtual std::string CrashRigExtra() const { return {}; }
};

// The PostgreSQL server's rig (PostgresRig.cpp).
std::unique_ptr<TStoreRig> MakePostgresRig();

// The rigs this build can run, in the order of TRigKind.
std::vector<TRigKind> AvailableRigs();
const char* RigName(TRigKind Kind);
// The rig of Kind, made on first use and kept for the whole run (etcd
// members start once); nullptr with the reason in Why when this machine
// cannot run it.
TStoreRig* Rig(TRigKind Kind, std::string& Why);

// A case of the suite, run once per location: a fresh location of the rig
// (a rig this machine cannot run is skipped, or fails when
// MOXLOCKER_CONFORMANCE_ALL is set) and lockers on it.
class TStoreCase : public ::testing::TestWithParam<TRigKind> {
protected:
    void SetUp() override {
        std::string Why;
        FRig = Rig(GetParam(), Why);
        if (FRig == nullptr) {
            if (std::getenv("MOXLOCKER_CONFORMANCE_ALL") != nullptr) {
                FAIL() << RigName(GetParam()) << " cannot run here: " << Why;
            }
            GTEST_SKIP() << RigName(GetParam()) << " cannot run here: " << Why;
        }
        FLocation = FRig->FreshLocation();
    }

    std::unique_ptr<TMoxLocker> Locker() {
        auto Made = std::make_unique<TMoxLocker>();
        Made->SetSharedDirectory(FLocation);
        return Made;
    }

    TStoreRig* FRig = nullptr;
    std::string FLocation;
};
