#include "StoreRigs.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoxLocker.h"
#include "RigSeams.h"
#include "TestSupport.h"

#ifdef MOXLOCKER_CONFORMANCE_ETCD
#include <csignal>
#include <cstdio>

#include "EtcdTestSupport.h"
#include "MoxLockerEtcd.h"
#endif

namespace {

std::atomic<int> gLocations{0};

// Names are built by appending: g++ 12 at -O3 warns (-Wrestrict) about the
// insert that "literal" + a temporary string makes.
std::string FreshName() {
    std::string Name = "t";
    Name += std::to_string(++gLocations);
    return Name;
}

// Makes Dir + a new subfolder, with a trailing '/'.
std::string FreshFolderIn(const std::string& Dir) {
    const std::string Folder = Dir + FreshName() + "/";
    std::filesystem::create_directory(Folder);
    return Folder;
}

// The folder store opens a key's lock file through its system-call table,
// where the seam refuses what could write it.
bool RefuseFolderWrites(const std::string& Location, const std::string& Key, std::string& Why) {
    if (!HaveStoreSeams()) {
        Why = "a shared library keeps the folder store's system-call table to itself";
        return false;
    }
    const std::string Name = Key + ".lck";
    ::close(::open((Location + Name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    RefuseWritableOpensOf(Name);
    return true;
}

class TLocalFolderRig : public TStoreRig {
public:
    std::string FreshLocation() override { return FreshFolderIn(FFolder.Dir()); }
    bool HasTokens() const override { return false; }
    bool LoseHolds(const std::string&, TLoss, std::string& Why) override {
        Why = "a hold on a local disk cannot be lost: its lock ends only with its descriptor";
        return false;
    }
    bool RefuseWrites(const std::string& Location, const std::string& Key, std::string& Why) override {
        return RefuseFolderWrites(Location, Key, Why);
    }
    void AllowWrites() override { RefuseWritableOpensOf({}); }

protected:
    std::string CrashRigName() const override { return "LocalFolder"; }

private:
    TempFolder FFolder;
};

// On a network folder the store's own loss probe finds a hold lost (the
// seam answers EIO, as an NFSv4 client does once its server gave the lock
// away).
bool LoseNetworkFolderHolds(TStoreRig::TLoss How, std::string& Why) {
    if (How == TStoreRig::TLoss::CutOff) {
        Why = "a network folder's client learns of a cut-off from its server once it answers again, as of a "
              "revoked hold (the Revoked case)";
        return false;
    }
    if (!HaveStoreSeams()) {
        Why = "a shared library keeps the folder store's system-call table to itself";
        return false;
    }
    LoseFolderHolds(true);
    return true;
}

int RunQuietly(const std::string& Command) { return std::system((Command + " >/dev/null 2>&1").c_str()); }

// bindfs mirrors a folder through FUSE; the library sees fuse's magic and
// treats the mount as a folder other machines share: holder records,
// fencing tokens, kept lock files, polling waiters.
class TFuseFolderRig : public TStoreRig {
public:
    TFuseFolderRig() {
        const std::string Mount = FMount.Dir().substr(0, FMount.Dir().size() - 1);
        if (RunQuietly("bindfs --no-allow-other '" + FBacking.Dir() + "' '" + Mount + "'") != 0 &&
            RunQuietly("bindfs '" + FBacking.Dir() + "' '" + Mount + "'") != 0) {
            throw std::runtime_error("bindfs could not mount a folder (is bindfs installed, /dev/fuse there?)");
        }
        FMounted = true;
        InstallFolderLossSeam();
    }
    ~TFuseFolderRig() override {
        if (FMounted) {
            const std::string Mount = FMount.Dir().substr(0, FMount.Dir().size() - 1);
            if (RunQuietly("fusermount3 -u '" + Mount + "'") != 0 && RunQuietly("fusermount -u '" + Mount + "'") != 0) {
                RunQuietly("umount -l '" + Mount + "'");
            }
        }
    }
    std::string FreshLocation() override { return FreshFolderIn(FMount.Dir()); }
    bool HasTokens() const override { return true; }
    bool LoseHolds(const std::string&, TLoss How, std::string& Why) override {
        return LoseNetworkFolderHolds(How, Why);
    }
    void EndLoss() override { LoseFolderHolds(false); }
    bool RefuseWrites(const std::string& Location, const std::string& Key, std::string& Why) override {
        return RefuseFolderWrites(Location, Key, Why);
    }
    void AllowWrites() override { RefuseWritableOpensOf({}); }

protected:
    std::string CrashRigName() const override { return "FuseFolder"; }

private:
    TempFolder FBacking;
    TempFolder FMount;
    bool FMounted = false;
};

#ifdef MOXLOCKER_CONFORMANCE_SEAM
// The SMB path of the folder store (its host gate, kept files, records),
// reached through the store's system-call table: statfs of any folder under
// this rig's answers SMB2's magic. What the gate guards against needs a real
// cifs client; what is checked here is that the path keeps the contract.
class TSmbFolderRig : public TStoreRig {
public:
    TSmbFolderRig() {
        AnswerAsSmbUnder(FFolder.Dir());
        InstallFolderLossSeam();
    }
    ~TSmbFolderRig() override { RestoreStoreSeams(); }
    std::string FreshLocation() override { return FreshFolderIn(FFolder.Dir()); }
    bool HasTokens() const override { return true; }
    bool LoseHolds(const std::string&, TLoss How, std::string& Why) override {
        return LoseNetworkFolderHolds(How, Why);
    }
    void EndLoss() override { LoseFolderHolds(false); }
    bool RefuseWrites(const std::string& Location, const std::string& Key, std::string& Why) override {
        return RefuseFolderWrites(Location, Key, Why);
    }
    void AllowWrites() override { RefuseWritableOpensOf({}); }

protected:
    std::string CrashRigName() const override { return "SmbFolder"; }
    // The crashed taker answers SMB's magic under the same folder.
    std::string CrashRigExtra() const override { return FFolder.Dir(); }

private:
    TempFolder FFolder;
};
#endif

#ifdef MOXLOCKER_CONFORMANCE_ETCD
class TEtcdRig : public TStoreRig {
public:
    explicit TEtcdRig(int Members) : FCluster(Members) { MoxLockerEtcd::Register(); }
    ~TEtcdRig() override {
        EndLoss();
        BringBack();
    }
    std::string FreshLocation() override {
        // A lease of a few election times (see EtcdClusterTest).
        std::string Prefix = "/";
        Prefix += FreshName();
        Prefix += '/';
        return FCluster.Location(Prefix, "lease=4&timeout=2");
    }
    bool HasTokens() const override { return true; }
    std::chrono::milliseconds Lease() const override { return std::chrono::seconds(4); }

    // Revoked: the cluster revokes the lease of every hold there, as an
    // administrator would (etcdctl lease revoke). Cut off: every member
    // stops (SIGSTOP) until EndLoss.
    bool LoseHolds(const std::string& Location, TLoss How, std::string& Why) override {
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
        for (const std::int64_t Id : Leases) {
            char Lease[32];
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

protected:
    std::string CrashRigName() const override { return FCluster.Size() < 3 ? "Etcd1" : "Etcd3"; }

private:
    bool LeadFrom(int Member, std::string& Why) {
        const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (FCluster.Leader() != Member && std::chrono::steady_clock::now() < Until) {
            std::string Members;
            if (FCluster.Leader() >= 0 && FCluster.Etcdctl({"member", "list"}, &Members) == 0) {
                // "8e9e05c52164694d, started, m0, http://..."
                std::string Name = ", m";
                Name += std::to_string(Member);
                Name += ',';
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

private:
    TEtcdCluster FCluster;
    int FKilled = -1;
    bool FStopped = false;
};
#endif

struct TRigs {
    std::mutex Mutex;
    std::map<TRigKind, std::unique_ptr<TStoreRig>> Made;
    std::map<TRigKind, std::string> Failed;
};

TRigs& Rigs() {
    // Destroyed at exit: bindfs is unmounted, etcd members are stopped.
    static TRigs Instance;
    return Instance;
}

std::unique_ptr<TStoreRig> MakeRig(TRigKind Kind) {
    switch (Kind) {
    case TRigKind::LocalFolder: return std::make_unique<TLocalFolderRig>();
    case TRigKind::FuseFolder: return std::make_unique<TFuseFolderRig>();
#ifdef MOXLOCKER_CONFORMANCE_SEAM
    case TRigKind::SmbFolder: return std::make_unique<TSmbFolderRig>();
#endif
#ifdef MOXLOCKER_CONFORMANCE_ETCD
    case TRigKind::Etcd1: return std::make_unique<TEtcdRig>(1);
    case TRigKind::Etcd3: return std::make_unique<TEtcdRig>(3);
#endif
#ifdef MOXLOCKER_CONFORMANCE_POSTGRES
    case TRigKind::Postgres: return MakePostgresRig();
#endif
    default: break;
    }
    throw std::runtime_error("this build has no such rig");
}

}  // namespace

bool TStoreRig::CrashTakerAt(const std::string& Location, const std::string& Key, int Step, bool After,
                             TCrashedTaker& Outcome, [[maybe_unused]] std::string& Why) {
#ifdef STORE_CRASH_HELPER
    std::vector<std::string> Argv{STORE_CRASH_HELPER, CrashRigName(), Location, Key, std::to_string(Step),
                                  After ? "after" : "before"};
    if (!CrashRigExtra().empty()) {
        Argv.push_back(CrashRigExtra());
    }
    ChildProcess Taker(Argv);
    Taker.CloseInput();
    Outcome = {};
    for (std::string Line = Taker.ReadLine(); !Line.empty(); Line = Taker.ReadLine()) {
        if (Line.rfind("held ", 0) == 0) {
            Outcome.Held = true;
            Outcome.Token = std::stoull(Line.substr(5));
        } else if (Line.rfind("done ", 0) == 0) {
            Outcome.Steps = std::stoi(Line.substr(5));
        } else {
            Outcome.Trouble += Line + "; ";
        }
    }
    const int Code = Taker.Wait();
    Outcome.Died = Code == kDiedAtStep;
    if (Code != 0 && Code != kDiedAtStep) {
        Outcome.Trouble += "exit code ";
        Outcome.Trouble += std::to_string(Code);
    }
    return true;
#else
    (void)Location, (void)Key, (void)Step, (void)After, (void)Outcome;
    Why = "a shared library keeps the store's system calls and requests to itself: no step can be counted";
    return false;
#endif
}

bool TStoreRig::LoseHolds(const std::string&, TLoss, std::string& Why) {
    Why = "this rig cannot make the store lose a hold";
    return false;
}

bool TStoreRig::RefuseWrites(const std::string&, const std::string&, std::string& Why) {
    Why = "this store's keys have no file that a reader could be kept from writing";
    return false;
}

bool TStoreRig::KillLeader(std::string& Why) {
    Why = "a folder has no leader: its locks are kept by one kernel or one server";
    return false;
}

std::vector<TRigKind> AvailableRigs() {
    std::vector<TRigKind> Kinds{TRigKind::LocalFolder, TRigKind::FuseFolder};
#ifdef MOXLOCKER_CONFORMANCE_SEAM
    Kinds.push_back(TRigKind::SmbFolder);
#endif
#ifdef MOXLOCKER_CONFORMANCE_ETCD
    Kinds.push_back(TRigKind::Etcd1);
    Kinds.push_back(TRigKind::Etcd3);
#endif
#ifdef MOXLOCKER_CONFORMANCE_POSTGRES
    Kinds.push_back(TRigKind::Postgres);
#endif
    return Kinds;
}

const char* RigName(TRigKind Kind) {
    switch (Kind) {
    case TRigKind::LocalFolder: return "LocalFolder";
    case TRigKind::FuseFolder: return "FuseFolder";
    case TRigKind::SmbFolder: return "SmbFolder";
    case TRigKind::Etcd1: return "Etcd1";
    case TRigKind::Etcd3: return "Etcd3";
    case TRigKind::Postgres: return "Postgres";
    }
    return "?";
}

TStoreRig* Rig(TRigKind Kind, std::string& Why) {
    TRigs& All = Rigs();
    std::lock_guard<std::mutex> Guard(All.Mutex);
    if (const auto Found = All.Made.find(Kind); Found != All.Made.end()) {
        return Found->second.get();
    }
    if (All.Failed.count(Kind) == 0) {
        try {
            All.Made[Kind] = MakeRig(Kind);
            return All.Made[Kind].get();
        } catch (const std::exception& Error) {
            All.Failed[Kind] = Error.what();
        }
    }
    Why = All.Failed[Kind];
    return nullptr;
}
