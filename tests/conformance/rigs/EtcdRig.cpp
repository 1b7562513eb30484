// The etcd store's rigs: one real member, and three.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "EtcdTestSupport.h"
#include "MoxLockerEtcd.h"
#include "StoreRigs.h"

namespace {

// Runs the conformance cases against real etcd clusters, of one member or of three, each owned by
// one rig object. FreshLocation hands out a key prefix in that cluster, and the fault methods then
// work from outside the store, through etcdctl or through signals to the members' processes. Two
// faults outlast their call and are remembered in the rig: stopped members until EndLoss, a killed
// leader until BringBack. The counter below is shared by both rigs, so a prefix such as /t1/ is
// used once per process.
int gLocations = 0;

class TEtcdRig : public TStoreRig {
public:
    explicit TEtcdRig(int Members) : FCluster(Members) {}
    // Undoes a fault that a case left behind while FCluster still exists: members are destroyed
    // only after this body has run.
    ~TEtcdRig() override {
        EndLoss();
        BringBack();
    }
    std::string FreshLocation() override {
        // A lease of a few election times (see EtcdClusterTest).
        std::string Prefix = "/t";
        Prefix += std::to_string(++gLocations);
        Prefix += '/';
        return FCluster.Location(Prefix, "lease=4&timeout=2");
    }
    // Must stay equal to the lease=4 in FreshLocation, which is in seconds.
    std::chrono::milliseconds Lease() const override { return std::chrono::seconds(4); }

    // Revoked: the cluster revokes the lease of every hold there, as an
    // administrator would (etcdctl lease revoke). Cut off: every member
    // stops (SIGSTOP) until EndLoss.
    bool LoseHolds(const std::string& Location, TLoss How, std::string& Why) override {
        // Stops the whole cluster, so holds at its other locations are cut off too. A stopped
        // process keeps its sockets open, so requests to it hang instead of being refused.
        if (How == TLoss::CutOff) {
            for (int Member = 0; Member < FCluster.Size(); ++Member) {
                ::kill(FCluster.Pid(Member), SIGSTOP);
            }
            FStopped = true;
            return true;
        }
        std::set<std::int64_t> Leases;  // a locker's holds share its lease
        for (const MoxLockerEtcd::THeldKey& Key : MoxLockerEtcd::HeldKeys(Location)) {
            for (const auto& Holding : Key.Holders) {
                Leases.insert(Holding.Lease);
            }
        }
        // The set has each lease once, however many keys hang on it. With nothing held the loop
        // does nothing and the loss still counts as inflicted.
        for (const std::int64_t Id : Leases) {
            char Lease[32];
            // etcdctl takes lease ids in hexadecimal: 255 is passed as "ff". The longest id has 16
            // digits, which fits the buffer.
            std::snprintf(Lease, sizeof Lease, "%llx", static_cast<unsigned long long>(Id));
            std::string Output;
            if (FCluster.Etcdctl({"lease", "revoke", Lease}, &Output) != 0) {
                Why = "etcdctl lease revoke ";
                Why += Lease;
                Why += " failed: " + Output;
                return false;
            }
        }
        return true;
    }

    // The held key is deleted (etcdctl del), its lease left alive: renewals
    // go on as before.
    bool TakeAwayHold(const std::string& Location, const std::string& Key, std::string& Why) override {
        for (const MoxLockerEtcd::THeldKey& Held : MoxLockerEtcd::HeldKeys(Location)) {
            if (Held.Key != Key) continue;
            // A shared hold has one etcd key per holder; all of them go, so no reader keeps its
            // hold.
            for (const auto& Holding : Held.Holders) {
                std::string Output;
                if (FCluster.Etcdctl({"del", Holding.EtcdKey}, &Output) != 0) {
                    Why = "etcdctl del " + Holding.EtcdKey + " failed: " + Output;
                    return false;
                }
            }
            return true;
        }
        Why = "no key " + Key + " is held at " + Location;
        return false;
    }

    void EndLoss() override {
        if (FStopped) {
            for (int Member = 0; Member < FCluster.Size(); ++Member) {
                ::kill(FCluster.Pid(Member), SIGCONT);
            }
            FStopped = false;
        }
    }

    bool KillLeader(std::string& Why) override {
        if (FCluster.Size() < 3) {
            Why = "one member: killing it takes the whole cluster away (a lost hold, not a new leader)";
            return false;
        }
        // The leader is made the first member, the one lockers talk to
        // first: its death then cuts their renewals too, unless they move on.
        if (!LeadFrom(0, Why)) {
            return false;
        }
        // Set only once the leadership has moved, so BringBack after a refused KillLeader restarts
        // nothing.
        FKilled = 0;
        FCluster.Kill(FKilled);
        return true;
    }
    void BringBack() override {
        if (FKilled >= 0) {
            FCluster.Restart(FKilled);
            FKilled = -1;
        }
    }

private:
    // Asks for the move again every 100 ms, for up to about 10 seconds, and judges success only by
    // who leads; a failed move-leader is simply retried.
    bool LeadFrom(int Member, std::string& Why) {
        const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (FCluster.Leader() != Member && std::chrono::steady_clock::now() < Until) {
            std::string Members;
            if (FCluster.Leader() >= 0 && FCluster.Etcdctl({"member", "list"}, &Members) == 0) {
                // "8e9e05c52164694d, started, m0, http://..."
                std::string Name = ", m";
                Name += std::to_string(Member);
                Name += ',';
                // The commas on both sides keep m1 from matching m10. From the match the search
                // goes back to the start of the line, whose first field is the member id that
                // move-leader wants.
                const std::size_t At = Members.find(Name);
                if (At != std::string::npos) {
                    const std::size_t LineBefore = Members.rfind('\n', At);
                    const std::size_t Start = LineBefore == std::string::npos ? 0 : LineBefore + 1;
                    (void)FCluster.Etcdctl({"move-leader", Members.substr(Start, Members.find(',', Start) - Start)});
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (FCluster.Leader() != Member) {
            Why = "the leadership could not be moved to the member lockers talk to first";
            return false;
        }
        return true;
    }

    TEtcdCluster FCluster;
    // Index of the killed member; -1 for none, as 0 is a real member.
    int FKilled = -1;
    bool FStopped = false;
};

void RegisterEtcd() { MoxLockerEtcd::Register(); }

// Only the names are registered here; a cluster starts when its rig is first made.
const bool kRegistered =
    RegisterStoreRig({"Etcd1", [] { return std::make_unique<TEtcdRig>(1); }, RegisterEtcd}) &&
    RegisterStoreRig({"Etcd3", [] { return std::make_unique<TEtcdRig>(3); }, RegisterEtcd});

}  // namespace
