#include "StoreRigs.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MoxLocker.h"
#include "TestSupport.h"

#ifdef MOXLOCKER_CONFORMANCE_SEAM
#include "SysCalls.h"
#endif
#ifdef MOXLOCKER_CONFORMANCE_ETCD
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

class TLocalFolderRig : public TStoreRig {
public:
    std::string FreshLocation() override { return FreshFolderIn(FFolder.Dir()); }
    bool HasTokens() const override { return false; }

private:
    TempFolder FFolder;
};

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
std::string gSmbRoot;  // set once, before the seam is installed
std::string gSmbGates;

class TSmbFolderRig : public TStoreRig {
public:
    TSmbFolderRig() {
        gSmbRoot = FFolder.Dir();
        // Gate names of this run's own: other test programs on the machine
        // never meet them.
        gSmbGates = "moxlocker-gate-rig/";
        gSmbGates += std::to_string(::getpid());
        gSmbGates += '/';
        moxlocker_detail::gFolderSysCalls.GateNamespace = gSmbGates.c_str();
        moxlocker_detail::gFolderSysCalls.Fstatfs = [](int Fd, struct statfs* Info) {
            const int Result = moxlocker_detail::kRealFolderSysCalls.Fstatfs(Fd, Info);
            char Path[4096];
            const std::string Link = "/proc/self/fd/" + std::to_string(Fd);
            const ssize_t Length = ::readlink(Link.c_str(), Path, sizeof Path - 1);
            if (Result == 0 && Length > 0 &&
                std::string(Path, static_cast<std::size_t>(Length)).rfind(gSmbRoot.substr(0, gSmbRoot.size() - 1), 0) == 0) {
                Info->f_type = 0xFE534D42;  // SMB2
            }
            return Result;
        };
    }
    ~TSmbFolderRig() override { moxlocker_detail::gFolderSysCalls = moxlocker_detail::kRealFolderSysCalls; }
    std::string FreshLocation() override { return FreshFolderIn(FFolder.Dir()); }
    bool HasTokens() const override { return true; }

private:
    TempFolder FFolder;
};
#endif

#ifdef MOXLOCKER_CONFORMANCE_ETCD
class TEtcdRig : public TStoreRig {
public:
    explicit TEtcdRig(int Members) : FCluster(Members) { MoxLockerEtcd::Register(); }
    std::string FreshLocation() override {
        // A lease of a few election times (see EtcdClusterTest).
        std::string Prefix = "/";
        Prefix += FreshName();
        Prefix += '/';
        return FCluster.Location(Prefix, "lease=4&timeout=2");
    }
    bool HasTokens() const override { return true; }
    std::chrono::milliseconds Lease() const override { return std::chrono::seconds(4); }

private:
    TEtcdCluster FCluster;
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
    default: break;
    }
    throw std::runtime_error("this build has no such rig");
}

}  // namespace

std::vector<TRigKind> AvailableRigs() {
    std::vector<TRigKind> Kinds{TRigKind::LocalFolder, TRigKind::FuseFolder};
#ifdef MOXLOCKER_CONFORMANCE_SEAM
    Kinds.push_back(TRigKind::SmbFolder);
#endif
#ifdef MOXLOCKER_CONFORMANCE_ETCD
    Kinds.push_back(TRigKind::Etcd1);
    Kinds.push_back(TRigKind::Etcd3);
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
