#include "RigSeams.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#ifdef MOXLOCKER_CONFORMANCE_SEAM
#include "SysCalls.h"
#endif
#if defined(MOXLOCKER_CONFORMANCE_SEAM) && defined(MOXLOCKER_CONFORMANCE_ETCD)
#include "EtcdCallSeam.h"
#endif

#ifdef MOXLOCKER_CONFORMANCE_SEAM
namespace {

using moxlocker_detail::gFolderSysCalls;
using moxlocker_detail::kRealFolderSysCalls;
using moxlocker_detail::TFolderSysCalls;

std::string gSmbRoot;  // set once, before the seam is installed
std::string gSmbGates;
std::atomic<bool> gLoseHolds{false};

// The step counter. The thread is set before the counting starts and read
// only by the threads the counted calls start later.
std::thread::id gCountedThread;
std::atomic<int> gSteps{0};
int gDieAt = -1;
bool gDieAfter = false;

void Step(bool After) {
    if (std::this_thread::get_id() != gCountedThread) {
        return;
    }
    const int Now = After ? gSteps.load() - 1 : gSteps++;
    if (Now == gDieAt && After == gDieAfter) {
        ::_exit(kDiedAtStep);
    }
}

// The table as it was when the counting started (the SMB answer included),
// which each counted call passes on to.
TFolderSysCalls gUnder{};

template <auto Entry, class TFunction>
struct TCounted;

template <auto Entry, class TResult, class... TArguments>
struct TCounted<Entry, TResult (*)(TArguments...)> {
    static TResult Call(TArguments... Arguments) {
        Step(false);
        const TResult Result = (gUnder.*Entry)(Arguments...);
        const int Error = errno;
        Step(true);
        errno = Error;
        return Result;
    }
};

template <auto Entry>
void Count() {
    gFolderSysCalls.*Entry = &TCounted<Entry, std::remove_reference_t<decltype(gFolderSysCalls.*Entry)>>::Call;
}

}  // namespace

bool HaveStoreSeams() { return true; }

void AnswerAsSmbUnder(const std::string& Root) {
    gSmbRoot = Root;
    // Gate names of this folder's own, the same for the rig and the takers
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

std::string gReadOnlyName;
decltype(TFolderSysCalls::OpenAt) gOpenAtBefore = nullptr;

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

void DieAtStep(int At, bool After) {
    gCountedThread = std::this_thread::get_id();
    gDieAt = At;
    gDieAfter = After;
    gUnder = gFolderSysCalls;
    Count<&TFolderSysCalls::Open>();
    Count<&TFolderSysCalls::OpenAt>();
    Count<&TFolderSysCalls::Stat>();
    Count<&TFolderSysCalls::Fstat>();
    Count<&TFolderSysCalls::FstatAt>();
    Count<&TFolderSysCalls::Fstatfs>();
    Count<&TFolderSysCalls::Flock>();
    Count<&TFolderSysCalls::UnlinkAt>();
    Count<&TFolderSysCalls::Pread>();
    Count<&TFolderSysCalls::Pwrite>();
    Count<&TFolderSysCalls::Ftruncate>();
#ifdef MOXLOCKER_CONFORMANCE_ETCD
    moxlocker_etcd::gCallSeam = &Step;
#endif
}

int StepsCounted() { return gSteps; }

void RestoreStoreSeams() {
    gFolderSysCalls = kRealFolderSysCalls;
    gOpenAtBefore = nullptr;
    gReadOnlyName.clear();
#ifdef MOXLOCKER_CONFORMANCE_ETCD
    moxlocker_etcd::gCallSeam = nullptr;
#endif
}

#else

bool HaveStoreSeams() { return false; }
void AnswerAsSmbUnder(const std::string&) {}
void InstallFolderLossSeam() {}
void LoseFolderHolds(bool) {}
void RefuseWritableOpensOf(const std::string&) {}
void DieAtStep(int, bool) {}
int StepsCounted() { return 0; }
void RestoreStoreSeams() {}

#endif
