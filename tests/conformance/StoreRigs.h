// The conformance suite as a kit: a store is checked by writing one rig file
// (rigs/), which makes fresh locations of the store and inflicts the faults
// it can, and by adding that file to the build list (CMakeLists.txt). The
// cases never name a store: each asks the store made for its location what
// it offers (TMoxStoreCapabilities) and the rig what it can do, and runs, or
// is skipped with the reason, on that alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MoxLockStore.h"
#include "MoxLocker.h"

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
    // Holds end by themselves after this long without renewal (0: never).
    virtual std::chrono::milliseconds Lease() const { return std::chrono::milliseconds(0); }
    // What the other process of a cross-process case (store_helper) must be
    // told to see the location as this rig does: its seams (--seam NAME=VALUE).
    virtual std::vector<std::string> HelperArguments() const { return {}; }

    // A take and give-up of Key at Location in another process that dies at
    // its Step-th step (0 the first), before it or just after it. A step is
    // a call of the store to what holds its keys: a system call, a request
    // to its server (MoxStoreSeams.h).
    bool CrashTakerAt(const std::string& Location, const std::string& Key, int Step, bool After,
                      TCrashedTaker& Outcome, std::string& Why);

    // Every hold at Location is lost, How, and the store must find that out
    // itself; EndLoss ends the fault (the holds stay lost).
    enum class TLoss {
        Revoked,  // taken back at the store's end: a lease revoked, a server that gave the locks away
        CutOff,   // the store's servers stop answering until the holds ran out by this process's clock
    };
    virtual bool LoseHolds(const std::string& Location, TLoss How, std::string& Why);
    virtual void EndLoss() {}

    // What holds Key at Location (exclusively or shared) is taken away at
    // the store's server, behind the holders' backs, while everything else
    // goes on as before (a key deleted, a session ended), so that only the
    // server's word can tell them.
    virtual bool TakeAwayHold(const std::string& Location, const std::string& Key, std::string& Why);

    // From now on Key's lock file at Location is there, made by somebody
    // else, and refuses every open that could write it (a leftover of
    // another user, a read-only share); AllowWrites ends that.
    virtual bool RefuseWrites(const std::string& Location, const std::string& Key, std::string& Why);
    virtual void AllowWrites() {}

    // The member that leads the store's servers is killed; BringBack starts
    // it again, so that later cases find the store whole.
    virtual bool KillLeader(std::string& Why);
    virtual void BringBack() {}
};

// A rig as its file registers it: a name for the cases' names, how to make
// it (once, on first use; it may throw when this machine cannot run it), and
// what a process must do before it can use the store's locations (register
// a store that is a library of its own), which store_helper does too, and
// how store_helper applies a seam that the rig's HelperArguments name
// (true when the rig knows the name).
struct TRigEntry {
    std::string Name;
    std::function<std::unique_ptr<TStoreRig>()> Make;
    std::function<void()> PrepareProcess = {};
    std::function<bool(const std::string& Name, const std::string& Value)> ApplySeam = {};
};

// Called from a rig file's static initialiser:
//     const bool kRegistered = RegisterStoreRig({"Name", [] { return ...; }, [] { ... }});
bool RegisterStoreRig(TRigEntry Entry);
// The registered rigs' names, sorted.
std::vector<std::string> RigNames();
// Runs every rig's PrepareProcess (once).
void PrepareProcessForEveryRig();
// The rig of Name, made on first use and kept for the whole run (servers
// start once); nullptr with the reason in Why when this machine cannot run it.
TStoreRig* Rig(const std::string& Name, std::string& Why);

// store_helper's --seam NAME=VALUE: false when no rig knows NAME.
bool ApplyHelperSeam(const std::string& Name, const std::string& Value);

// The other process of cross-process cases (store_helper.cpp), on Location
// as Rig sees it.
std::vector<std::string> HelperCommand(const TStoreRig& Rig, const std::string& Location);
