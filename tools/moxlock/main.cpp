// moxlock: runs a command while it holds a named lock of a shared folder, or
// lists who holds which lock there. Usage and exit codes: Options.cpp.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <climits>

#include <signal.h>
#include <stdio_ext.h>
#include <unistd.h>

#include "FolderCheck.h"
#include "MoxLockStore.h"
#include "MoxLocker.h"
#include "Options.h"
#include "Printable.h"
#include "RunCommand.h"
#include "Status.h"
#ifdef MOXLOCK_WITH_ETCD
#include "MoxLockerEtcd.h"
#endif

namespace {

constexpr int kTrouble = 2;  // usage errors, broken folders, failed writes

std::string LowerCase(std::string Key) {
    for (char& Char : Key) {
        if (Char >= 'A' && Char <= 'Z') Char = static_cast<char>(Char - 'A' + 'a');
    }
    return Key;
}

// "database is held by pid 4242 (rsync) of alice on host build-7 since 10:32:05"
std::string DescribeHolder(const std::string& Key, const TMoxHolder& Holder) {
    std::string Text = Key + " is held by pid " + std::to_string(Holder.Pid);
    if (!Holder.Program.empty()) Text += " (" + Holder.Program + ")";
    if (!Holder.User.empty()) Text += " of " + Holder.User;
    if (!Holder.Host.empty()) Text += " on host " + Holder.Host;
    if (Holder.Since > 0) {
        const std::time_t Since = static_cast<std::time_t>(Holder.Since);
        struct tm Local;
        char Clock[16];
        if (::localtime_r(&Since, &Local) != nullptr && std::strftime(Clock, sizeof Clock, "%H:%M:%S", &Local) > 0) {
            Text += std::string(" since ") + Clock;
        }
    }
    if (!Holder.Verified) Text += " (as its record says; not checked from here)";
    return Text;
}

// Set by the store's thread when a hold is lost; the SIGCHLD that follows
// wakes the wait for the command (RunCommand.cpp), which stops it.
std::atomic<bool> HoldLost{false};

int Run(const TOptions& Options) {
    TMoxLocker Locker;
    Locker.SetLostHandler([](const std::string&) {
        HoldLost = true;
        ::kill(::getpid(), SIGCHLD);
    });
    if (!TMoxLocker::IsValidKeyName(Options.Key)) {
        // The key is checked before the folder, as the library does, and
        // reported in the library's own words: this throws.
        Locker.AcquireWithin(Options.Key, std::chrono::milliseconds(0));
    }
    if (Options.Directory) {
        Locker.SetSharedDirectory(*Options.Directory);
    }
    std::unique_ptr<TMoxLock> Lock =
        Options.Shared ? (Options.WaitForever ? Locker.AcquireSharedWaiting(Options.Key)
                                              : Locker.AcquireSharedWithin(Options.Key, Options.Wait))
                       : (Options.WaitForever ? Locker.AcquireWaiting(Options.Key)
                                              : Locker.AcquireWithin(Options.Key, Options.Wait));
    if (!Lock) {
        const TMoxRefusal& Refusal = Locker.LastRefusal();
        if (Refusal.Reason == TMoxRefusalReason::HeldElsewhere) {
            if (!Options.Quiet) {
                std::fprintf(stderr, "Failed to lock %s (because it is in use).\n", Printable(Options.Key).c_str());
                if (const std::optional<TMoxHolder> Holder = Locker.Holder(Options.Key)) {
                    std::fprintf(stderr, "moxlock: %s\n", Printable(DescribeHolder(LowerCase(Options.Key), *Holder)).c_str());
                }
            }
            return Options.RefusedCode;
        }
        // The key cannot be had at all here: no wait would help, and a
        // script that skips its work while the key is busy must not skip it
        // forever on a broken folder.
        std::string Line = "moxlock: cannot lock " + Printable(Options.Key) + ": " +
                           Printable(MoxLocationForDisplay(Locker.SharedDirectory()) + MoxLockFileName(LowerCase(Options.Key))) +
                           ": " + MoxRefusalText(Refusal.Reason);
        if (Refusal.Error != 0) {
            Line += std::string(" (") + std::strerror(Refusal.Error) + ")";
        }
        if (!Refusal.Detail.empty()) {
            Line += ": " + Printable(Refusal.Detail);
        }
        std::fprintf(stderr, "%s\n", Line.c_str());
        return kTrouble;
    }
    // The command can hand the token to whatever it guards (0 on a local
    // folder, whose holds cannot be lost).
    ::setenv("MOXLOCK_TOKEN", std::to_string(Lock->FencingToken()).c_str(), 1);
    return RunHoldingLock(Options.Command, Lock->NativeHandle(), TLossWatch{&HoldLost, Options.LostGrace});
    // The handle goes here: the file is deleted while still held, then closed.
}

#ifdef MOXLOCK_WITH_ETCD
// KEY<TAB>STATE<TAB>HOLDERS for an etcd location: STATE held or shared,
// HOLDERS the holders' PID@HOST (on any host), or - where a key's value is
// no holder record.
void PrintEtcdStatus(const std::string& Location) {
    for (const MoxLockerEtcd::THeldKey& Key : MoxLockerEtcd::HeldKeys(Location)) {
        std::string Holders;
        for (const MoxLockerEtcd::THeldKey::THolding& Holding : Key.Holders) {
            if (!Holders.empty()) Holders += ',';
            Holders += Holding.Holder ? std::to_string(Holding.Holder->Pid) + "@" + Holding.Holder->Host : "-";
        }
        std::printf("%s\t%s\t%s\n", Printable(Key.Key).c_str(),
                    Key.Mode == TMoxLockMode::Shared ? "shared" : "held", Printable(Holders).c_str());
    }
}
#endif

int Status(const TOptions& Options) {
#ifdef MOXLOCK_WITH_ETCD
    if (Options.Directory && MoxLockerEtcd::IsEtcdLocation(*Options.Directory)) {
        PrintEtcdStatus(*Options.Directory);
        return 0;
    }
#endif
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Options.Directory.value_or(Locker.SharedDirectory()));
    PrintStatus(Locker.SharedDirectory(), stdout);
    return 0;
}

int Check(const TOptions& Options) {
#ifdef MOXLOCK_WITH_ETCD
    if (MoxLockerEtcd::IsEtcdLocation(*Options.Directory)) {
        const std::string Shown = Printable(MoxLocationForDisplay(*Options.Directory));
        try {
            const std::string Cluster = MoxLockerEtcd::CheckLocation(*Options.Directory);
            std::printf("%s: fit for locks across machines (etcd cluster: %s)\n", Shown.c_str(),
                        Printable(Cluster).c_str());
            return 0;
        } catch (const EMoxLockerException& Error) {
            std::printf("%s: not fit for locks now: %s\n", Shown.c_str(), Printable(Error.what()).c_str());
            return 1;
        }
    }
#endif
    const std::optional<moxlock::FolderCheckReport> Report = moxlock::CheckFolder(*Options.Directory);
    if (!Report) {
        std::fprintf(stderr, "moxlock: --check: %s: no such folder\n", Printable(*Options.Directory).c_str());
        return kTrouble;
    }
    std::fputs(moxlock::FormatFolderCheck(*Report).c_str(), stdout);
    return moxlock::FolderCheckExitStatus(*Report);
}

// What util-linux's close_stdout does: output that did not arrive is an
// error, also when the failed write was an earlier one that nobody looked
// at. A standard output that was closed before moxlock started and never
// written to is no error.
int CloseStdout(int Status) {
    const bool Pending = __fpending(stdout) != 0;
    const bool EarlierFailure = std::ferror(stdout) != 0;
    errno = 0;
    const bool FlushFailed = std::fflush(stdout) != 0;
    int Error = errno;
    const bool CloseFailed = std::fclose(stdout) != 0;
    if (!FlushFailed && CloseFailed) Error = errno;
    if (EarlierFailure || FlushFailed || (CloseFailed && (Pending || Error != EBADF))) {
        if (EarlierFailure && !FlushFailed && !CloseFailed) {
            std::fprintf(stderr, "moxlock: write error\n");
        } else {
            std::fprintf(stderr, "moxlock: write error: %s\n", std::strerror(Error));
        }
        return kTrouble;
    }
    return Status;
}

int Dispatch(const TOptions& Options) {
    switch (Options.Mode) {
    case TOptions::TMode::Help:
        std::fputs(kUsage, stdout);
        return CloseStdout(0);
    case TOptions::TMode::Version:
        std::printf("moxlock %s\n", MOXLOCK_VERSION);
        return CloseStdout(0);
    case TOptions::TMode::Status:
        return CloseStdout(Status(Options));
    case TOptions::TMode::Check:
        return CloseStdout(Check(Options));
    case TOptions::TMode::Run:
        return Run(Options);
    }
    return kTrouble;
}

#ifdef MOXLOCK_STORE_HELPER
// A location with a scheme ("etcd://...") rather than a folder.
bool IsStoreLocation(const std::optional<std::string>& Location) {
    if (!Location) return false;
    const std::size_t Colon = Location->find("://");
    return Colon != std::string::npos && Colon > 0 &&
           Location->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") >= Colon;
}

// Locations of stores other than folders are served by a helper program,
// which carries the store's client libraries (gRPC for etcd): linking them
// into moxlock itself would make every call pay their loading and start-up
// - several times what a whole take and give-up of a folder costs. The
// helper lies at a fixed place relative to this program, in the build tree
// as in every installed prefix. Returns only when it cannot be run.
int RunStoreHelper(char** argv) {
    char Self[PATH_MAX];
    const ssize_t Length = ::readlink("/proc/self/exe", Self, sizeof Self - 1);
    if (Length <= 0) {
        std::fprintf(stderr, "moxlock: cannot find its own program: %s\n", std::strerror(errno));
        return kTrouble;
    }
    std::string Helper(Self, static_cast<std::size_t>(Length));
    Helper.erase(Helper.rfind('/') + 1);
    Helper += MOXLOCK_STORE_HELPER;
    ::execv(Helper.c_str(), argv);
    std::fprintf(stderr, "moxlock: cannot run %s for this location: %s\n", Printable(Helper).c_str(),
                 std::strerror(errno));
    return kTrouble;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    TOptions Options;
    try {
        Options = ParseOptions(argc, argv);
    } catch (const EUsageError& Error) {
        std::fprintf(stderr, "moxlock: %s\nTry 'moxlock --help' for more information.\n",
                     Printable(Error.what()).c_str());
        return kTrouble;
    }
#ifdef MOXLOCK_STORE_HELPER
    if (IsStoreLocation(Options.Directory)) {
        return RunStoreHelper(argv);
    }
#endif
    // Only now: the helper must find the signals as moxlock was given them.
    // And before the library or gRPC start a thread, which inherits the
    // signals blocked here.
    PrepareToRunCommands();
#ifdef MOXLOCK_WITH_ETCD
    MoxLockerEtcd::Register();
#endif
    try {
        return Dispatch(Options);
    } catch (const EMoxLockerException& Error) {
        std::fprintf(stderr, "%s\n", Printable(Error.what()).c_str());
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "moxlock: %s\n", Printable(Error.what()).c_str());
    }
    return kTrouble;
}
