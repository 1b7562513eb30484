// The POSIX folder store's rigs: a folder on this machine's disk, a FUSE
// mount (a network folder to the store), and its SMB path.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "FolderSeams.h"
#include "StoreRigs.h"
#include "TestSupport.h"

namespace {

std::atomic<int> gLocations{0};

// Makes Dir + a new subfolder, with a trailing '/'. Names are built by
// appending: g++ 12 at -O3 warns (-Wrestrict) about "literal" + temporary.
std::string FreshFolderIn(const std::string& Dir) {
    std::string Folder = Dir;
    Folder += "t";
    Folder += std::to_string(++gLocations);
    Folder += "/";
    std::filesystem::create_directory(Folder);
    return Folder;
}

const char* const kNoTable = "a shared library keeps the folder store's system-call table to itself";

// The store opens a key's lock file through its system-call table, where the
// seam refuses what could write it.
bool RefuseFolderWrites(const std::string& Location, const std::string& Key, std::string& Why) {
    if (!HaveFolderSeams()) {
        Why = kNoTable;
        return false;
    }
    const std::string Name = Key + ".lck";
    ::close(::open((Location + Name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    RefuseWritableOpensOf(Name);
    return true;
}

// A folder rig: its locations are subfolders of Root.
class TFolderRig : public TStoreRig {
public:
    bool RefuseWrites(const std::string& Location, const std::string& Key, std::string& Why) override {
        return RefuseFolderWrites(Location, Key, Why);
    }
    void AllowWrites() override { RefuseWritableOpensOf({}); }
};

class TLocalFolderRig : public TFolderRig {
public:
    std::string FreshLocation() override { return FreshFolderIn(FFolder.Dir()); }

private:
    TempFolder FFolder;
};

// On a network folder the store's own loss probe finds a hold lost (the
// seam answers EIO, as an NFSv4 client does once its server gave the lock
// away).
class TNetworkFolderRig : public TFolderRig {
public:
    TNetworkFolderRig() { InstallFolderLossSeam(); }
    bool LoseHolds(const std::string&, TLoss How, std::string& Why) override {
        if (How == TLoss::CutOff) {
            Why = "a network folder's client learns of a cut-off from its server once it answers again, as of a "
                  "revoked hold (the Revoked case)";
            return false;
        }
        if (!HaveFolderSeams()) {
            Why = kNoTable;
            return false;
        }
        LoseFolderHolds(true);
        return true;
    }
    void EndLoss() override { LoseFolderHolds(false); }
};

int RunQuietly(const std::string& Command) { return std::system((Command + " >/dev/null 2>&1").c_str()); }

// bindfs mirrors a folder through FUSE; the store sees fuse's magic and
// treats the mount as a folder other machines share.
class TFuseFolderRig : public TNetworkFolderRig {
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

private:
    TempFolder FBacking;
    TempFolder FMount;
    bool FMounted = false;
};

// The SMB path (its host gate, kept files, records), reached through the
// system-call table: statfs of any folder under this rig's answers SMB2's
// magic, in the helpers it starts too. What the gate guards against needs a
// real cifs client; what is checked here is that the path keeps the contract.
class TSmbFolderRig : public TNetworkFolderRig {
public:
    TSmbFolderRig() {
        if (!HaveFolderSeams()) {
            throw std::runtime_error(kNoTable);
        }
        AnswerAsSmbUnder(FFolder.Dir());
    }
    ~TSmbFolderRig() override { RestoreFolderSeams(); }
    std::string FreshLocation() override { return FreshFolderIn(FFolder.Dir()); }
    std::vector<std::string> HelperArguments() const override { return {"--seam", "smb-under=" + FFolder.Dir()}; }

private:
    TempFolder FFolder;
};

// The SMB path exists only where the table can be reached: a shared build
// has no such rig (rather than one that cannot run).
const bool kRegistered = RegisterStoreRig({"LocalFolder", [] { return std::make_unique<TLocalFolderRig>(); }}) &&
                         RegisterStoreRig({"FuseFolder", [] { return std::make_unique<TFuseFolderRig>(); }}) &&
                         (!HaveFolderSeams() ||
                          RegisterStoreRig({"SmbFolder", [] { return std::make_unique<TSmbFolderRig>(); }, {},
                                           [](const std::string& Name, const std::string& Value) {
                                               if (Name != "smb-under") return false;
                                               AnswerAsSmbUnder(Value);
                                               return true;
                                           }}));

}  // namespace
