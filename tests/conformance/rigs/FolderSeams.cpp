#include "FolderSeams.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#ifdef MOXLOCKER_FOLDER_SEAMS
#include "SysCalls.h"

namespace {

using moxlocker_detail::gFolderSysCalls;
using moxlocker_detail::kRealFolderSysCalls;
using moxlocker_detail::TFolderSysCalls;

std::string gSmbRoot;  // set once, before the seam is installed
std::string gSmbGates;
std::atomic<bool> gLoseHolds{false};
std::string gReadOnlyName;
decltype(TFolderSysCalls::OpenAt) gOpenAtBefore = nullptr;

}  // namespace

bool HaveFolderSeams() { return true; }

void AnswerAsSmbUnder(const std::string& Root) {
    gSmbRoot = Root;
    // Gate names of this folder's own, the same for the rig and the helpers
    // it starts: other test programs on the machine never meet them.
    gSmbGates = "moxlocker-gate-rig/";  // appended: g++ 12 -O3 -Wrestrict
    gSmbGates += std::to_string(std::hash<std::string>{}(Root));
    gSmbGates += '/';
    gFolderSysCalls.GateNamespace = gSmbGates.c_str();
    gFolderSysCalls.Fstatfs = [](int Fd, struct statfs* Info) {
        const int Result = kRealFolderSysCalls.Fstatfs(Fd, Info);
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

void InstallFolderLossSeam() {
    gFolderSysCalls.ProbeHeld = [](int Fd) {
        // EIO: what an NFSv4 client answers once its server gave the lock away.
        return gLoseHolds ? EIO : kRealFolderSysCalls.ProbeHeld(Fd);
    };
}

void LoseFolderHolds(bool Lose) { gLoseHolds = Lose; }

void RefuseWritableOpensOf(const std::string& Name) {
    if (gOpenAtBefore != nullptr) {
        gFolderSysCalls.OpenAt = std::exchange(gOpenAtBefore, nullptr);
    }
    gReadOnlyName = Name;
    if (Name.empty()) {
        return;
    }
    gOpenAtBefore = gFolderSysCalls.OpenAt;
    gFolderSysCalls.OpenAt = [](int Dir, const char* File, int Flags, mode_t Mode) {
        if ((Flags & O_ACCMODE) != O_RDONLY && gReadOnlyName == File) {
            errno = EACCES;
            return -1;
        }
        return gOpenAtBefore(Dir, File, Flags, Mode);
    };
}

void RestoreFolderSeams() {
    gFolderSysCalls = kRealFolderSysCalls;
    gOpenAtBefore = nullptr;
    gReadOnlyName.clear();
}

#else

bool HaveFolderSeams() { return false; }
void AnswerAsSmbUnder(const std::string&) {}
void InstallFolderLossSeam() {}
void LoseFolderHolds(bool) {}
void RefuseWritableOpensOf(const std::string&) {}
void RestoreFolderSeams() {}

#endif
