// moxlock: runs a command while it holds a named lock of a shared folder, or
// lists who holds which lock there. Usage and exit codes: Options.cpp.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "FolderCheck.h"
#include "MoxLocker.h"
#include "Options.h"
#include "RunCommand.h"
#include "Status.h"

namespace {

int Run(const TOptions& Options) {
    TMoxLocker Locker;
    if (!TMoxLocker::IsValidKeyName(Options.Key)) {
        // The key is checked before the folder, as the library does, and
        // reported in the library's own words: this throws.
        Locker.AcquireWithin(Options.Key, std::chrono::milliseconds(0));
    }
    if (Options.Directory) {
        Locker.SetSharedDirectory(*Options.Directory);
    }
    std::unique_ptr<TMoxLock> Lock = Options.WaitForever
                                         ? Locker.AcquireWaiting(Options.Key)
                                         : Locker.AcquireWithin(Options.Key, Options.Wait);
    if (!Lock) {
        std::fprintf(stderr, "Failed to lock %s (because it is in use).\n", Options.Key.c_str());
        return Options.RefusedCode;
    }
    return RunHoldingLock(Options.Command, Lock->NativeHandle());
    // The handle goes here: the file is deleted while still held, then closed.
}

int Status(const TOptions& Options) {
    TMoxLocker Locker;
    Locker.SetSharedDirectory(Options.Directory.value_or(Locker.SharedDirectory()));
    PrintStatus(Locker.SharedDirectory(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 2;
}

int Check(const TOptions& Options) {
    const moxlock::FolderCheckReport Report = moxlock::CheckFolder(*Options.Directory);
    std::fputs(moxlock::FormatFolderCheck(Report).c_str(), stdout);
    return moxlock::FolderCheckExitStatus(Report);
}

}  // namespace

int main(int argc, char** argv) {
    PrepareToRunCommands();
    TOptions Options;
    try {
        Options = ParseOptions(argc, argv);
    } catch (const EUsageError& Error) {
        std::fprintf(stderr, "moxlock: %s\nTry 'moxlock --help' for more information.\n", Error.what());
        return 2;
    }
    try {
        switch (Options.Mode) {
        case TOptions::TMode::Help:
            std::fputs(kUsage, stdout);
            return 0;
        case TOptions::TMode::Version:
            std::printf("moxlock %s\n", MOXLOCK_VERSION);
            return 0;
        case TOptions::TMode::Status:
            return Status(Options);
        case TOptions::TMode::Check:
            return Check(Options);
        case TOptions::TMode::Run:
            return Run(Options);
        }
    } catch (const EMoxLockerException& Error) {
        std::fprintf(stderr, "%s\n", Error.what());
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "moxlock: %s\n", Error.what());
    }
    return 2;
}
