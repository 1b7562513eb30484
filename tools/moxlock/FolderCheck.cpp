/*
 * Judges whether a folder can hold lock files that exclude programs on several machines.
 * CheckFolder gathers facts in two ways: it reads the mount's type and options, then takes and
 * releases a real lock there. JudgeFolder turns those facts into a verdict without touching the
 * disk, so its result depends on the facts and the file system table alone. FormatFolderCheck and
 * FolderCheckExitStatus then present the finished report. A fact that could not be established
 * stays an unset optional, which the rules treat differently from false.
 */
#include "FolderCheck.h"

#include "MoxFileSystems.h"
#include "MoxLocker.h"
#include "Printable.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <system_error>

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace moxlock {
namespace {

// The character after the name must be '=', so "local_lock" matches "local_lock=all" and gives
// "all", but does not match a longer option name that merely starts the same way. The first match
// wins; a missing option and one with nothing after '=' both give an empty string.
std::string OptionValue(const std::vector<std::string>& Options, std::string_view Name) {
    for (const std::string& Option : Options) {
        if (Option.starts_with(Name) && Option.size() > Name.size() && Option[Name.size()] == '=') {
            return Option.substr(Name.size() + 1);
        }
    }
    return {};
}

bool HasOption(const std::vector<std::string>& Options, std::string_view Name) {
    for (const std::string& Option : Options) {
        if (Option == Name) {
            return true;
        }
    }
    return false;
}

// The table's name for Dir's file system when mountinfo has no mount for
// it (a process whose /proc is not mounted, say).
std::string StatfsName(const std::string& Dir) {
    struct statfs Fs;
    // An empty name is the sign of failure here; FormatFolderCheck prints it as "?".
    if (::statfs(Dir.c_str(), &Fs) != 0) {
        return {};
    }
    const auto Magic = static_cast<std::uint64_t>(Fs.f_type);
    if (const TMoxFileSystem* FileSystem = MoxFileSystemByMagic(Magic)) {
        return std::string(FileSystem->Name);
    }
    // The mask keeps the number to eight hex digits, so the text always fits the buffer.
    char Hex[40];
    std::snprintf(Hex, sizeof Hex, "statfs type 0x%llx", static_cast<unsigned long long>(Magic & 0xFFFFFFFFu));
    return Hex;
}

// Takes a scratch key twice through two lockers of this process and gives it
// back, to see what the library really does in Dir. Its lock file is removed
// again whatever happened.
void ProbeLocks(const std::string& Dir, FolderFacts& Facts) {
    std::random_device Seed;
    // The process id and a random number below 1000000 make it unlikely that two checks running at
    // once pick the same key, which would make First's Acquire refuse.
    const std::string Key =
        "moxlock_check_" + std::to_string(::getpid()) + "_" + std::to_string(Seed() % 1000000U);
    const std::string Folder = Dir.ends_with('/') ? Dir : Dir + "/";
    const std::string LockFile = Folder + MoxLockFileName(Key);
    try {
        TMoxLocker First;
        TMoxLocker Second;
        First.SetSharedDirectory(Folder);
        Second.SetSharedDirectory(Folder);
        std::unique_ptr<TMoxLock> Held = First.Acquire(Key);
        if (!Held) {
            // Returning here leaves LockersContend and KeepsLockFiles unset, so the report says
            // "not tested" for both while Problem carries the reason.
            const TMoxRefusal& Refusal = First.LastRefusal();
            Facts.Problem = std::string("cannot take a lock here: ") + MoxRefusalText(Refusal.Reason);
            if (Refusal.Error != 0) {
                Facts.Problem += std::string(" (") + std::strerror(Refusal.Error) + ")";
            }
            return;
        }
        // Held must still be alive at this point: the test is whether Second gets the key while
        // First has it.
        std::unique_ptr<TMoxLock> Rival = Second.Acquire(Key);
        Facts.LockersContend = Rival == nullptr;
        // Both locks have to be released before the lstat, since the question is whether the file
        // outlives its last holder.
        Rival.reset();
        Held.reset();
        struct stat Info;
        Facts.KeepsLockFiles = ::lstat(LockFile.c_str(), &Info) == 0;
    } catch (const EMoxLockerException& Error) {
        Facts.Problem = Error.what();
    }
    ::unlink(LockFile.c_str());
}

}  // namespace

// A 9p mount whose aname option begins with "aname=drvfs" is looked up as "drvfs", whatever
// follows that prefix. Every other mount keeps the type it reports.
std::string TableName(const TMoxMount& Mount) {
    if (Mount.FsType == "9p") {
        for (const std::string& Option : Mount.Options) {
            if (Option.starts_with("aname=drvfs")) {
                return "drvfs";
            }
        }
    }
    return Mount.FsType;
}

// Keeps whole options in mount order, so "local_lock=none" stays intact for OptionValue to split
// later. Some of them, such as lookupcache and noac, only inform the reader: JudgeFolder does not
// decide on them.
std::vector<std::string> LockRelevantOptions(const std::vector<std::string>& Options) {
    static constexpr std::string_view kValued[] = {"vers", "local_lock", "lookupcache", "actimeo"};
    static constexpr std::string_view kFlags[] = {"nolock", "nobrl", "localflocks", "localflock", "noac"};
    std::vector<std::string> Relevant;
    for (const std::string& Option : Options) {
        bool Wanted = false;
        for (const std::string_view Name : kValued) {
            Wanted |= Option.starts_with(Name) && Option.size() > Name.size() && Option[Name.size()] == '=';
        }
        for (const std::string_view Name : kFlags) {
            Wanted |= Option == Name;
        }
        if (Wanted) {
            Relevant.push_back(Option);
        }
    }
    return Relevant;
}

// The first rule that applies decides, so the order matters: a failed probe or a disqualifying
// mount option overrules a file system that the table lists as proven.
FolderVerdict JudgeFolder(const FolderFacts& Facts) {
    using enum FolderFitness;
    if (!Facts.Problem.empty()) {
        return {Unfit, "not fit: " + Facts.Problem};
    }
    // Only a tested false counts; an unset value passes on to the later rules.
    if (Facts.LockersContend == false) {
        return {Unfit, "not fit: two lockers in one process do not exclude each other here"};
    }
    // nolock shows as local_lock=all too; name the option the user gave.
    if (HasOption(Facts.Options, "nolock")) {
        return {Unfit, "not fit: mount option nolock keeps locks on this machine (remount without it)"};
    }
    const std::string LocalLock = OptionValue(Facts.Options, "local_lock");
    // Other values pass, for example local_lock=posix, which leaves flock locks shared with the
    // server.
    if (LocalLock == "all" || LocalLock == "flock") {
        return {Unfit, "not fit: mount option local_lock=" + LocalLock +
                           " keeps flock locks on this machine (remount with local_lock=none)"};
    }
    for (const char* Option : {"nobrl", "localflocks", "localflock"}) {
        if (HasOption(Facts.Options, Option)) {
            return {Unfit, std::string("not fit: mount option ") + Option + " keeps locks on this machine"};
        }
    }
    const TMoxFileSystem* FileSystem = MoxFileSystemByName(Facts.FsType);
    if (FileSystem != nullptr && FileSystem->ProvenAcrossMachines) {
        // Unlike the contention test above, an unset value fails here too: fitness across machines
        // needs a positive sighting of the kept file.
        if (Facts.KeepsLockFiles != true) {
            // The library deletes lock files only where it believes the file
            // system to be local; here that would lose exclusion.
            return {Unfit, "not fit: the library does not recognise this " + Facts.FsType +
                               " mount and would delete lock files"};
        }
        return {AcrossMachines, "fit: " + Facts.FsType + " - " + std::string(FileSystem->Note)};
    }
    // Reached by file systems the table knows to be shared but does not list as proven.
    if (FileSystem != nullptr && FileSystem->Shared) {
        return {Unfit, "not fit: " + Facts.FsType + " - " + std::string(FileSystem->Note)};
    }
    // For a type the table lacks, a kept lock file is the hint that the library does not take the
    // folder for local.
    if (FileSystem == nullptr && Facts.KeepsLockFiles == true) {
        return {Unfit, "not fit: " + Facts.FsType + " - not proven across machines"};
    }
    // What remains is a file system the table lists as not shared, or an unlisted one where lock
    // files were not seen to be kept.
    return {ThisMachineOnly, "not fit across machines: " + Facts.FsType +
                                 " is local; fit for locks among programs on this machine only"};
}

// Gives nullopt when the path does not resolve or is not a directory. Any later trouble is
// reported through the verdict instead.
std::optional<FolderCheckReport> CheckFolder(const std::string& Dir) {
    FolderCheckReport Report;
    Report.Folder = Dir;
    FolderFacts& Facts = Report.Facts;
    std::error_code Error;
    // Symbolic links are resolved first, so the mount looked up is the one that really holds the
    // folder. The error_code overload reports a missing path without throwing.
    const std::filesystem::path Canonical = std::filesystem::canonical(Dir, Error);
    struct stat Info;
    if (Error || ::stat(Canonical.c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode)) {
        return std::nullopt;
    }
    if (std::optional<TMoxMount> Mount = MoxMountOf(Canonical.string())) {
        Facts.FsType = TableName(*Mount);
        Facts.Options = LockRelevantOptions(Mount->Options);
        Report.MountPoint = Mount->MountPoint;
        Report.MountSource = Mount->Source;
    } else {
        // Without a mount entry the options and mount point stay empty, so no option rule can fire
        // and the report leaves out the "on" part.
        Facts.FsType = StatfsName(Canonical.string());
    }
    ProbeLocks(Canonical.string(), Facts);
    Report.Verdict = JudgeFolder(Facts);
    return Report;
}

std::string FormatFolderCheck(const FolderCheckReport& Report) {
    const FolderFacts& Facts = Report.Facts;
    std::ostringstream Out;
    Out << "folder:        " << Printable(Report.Folder) << '\n';
    Out << "file system:   " << (Facts.FsType.empty() ? "?" : Printable(Facts.FsType));
    if (!Report.MountPoint.empty()) {
        Out << " (" << Printable(Report.MountSource) << " on " << Printable(Report.MountPoint) << ')';
    }
    Out << '\n';
    Out << "lock options:  ";
    if (Facts.Options.empty()) {
        Out << "(none of local_lock=, nolock, nobrl, localflocks, localflock, lookupcache=, actimeo=, noac)";
    }
    for (std::size_t I = 0; I < Facts.Options.size(); ++I) {
        Out << (I ? " " : "") << Facts.Options[I];
    }
    Out << '\n';
    Out << "two lockers:   "
        << (!Facts.LockersContend ? "not tested" : *Facts.LockersContend ? "exclude each other in one process"
                                                                         : "do NOT exclude each other")
        << '\n';
    Out << "lock files:    "
        << (!Facts.KeepsLockFiles ? "not tested"
                                  : *Facts.KeepsLockFiles ? "kept on release (deleting is unsafe on network folders)"
                                                          : "deleted on release")
        << '\n';
    Out << Printable(Report.Verdict.Reason) << '\n';
    return Out.str();
}

// ThisMachineOnly gives 1 just as Unfit does, so a script that needs to tell them apart must read
// the text.
int FolderCheckExitStatus(const FolderCheckReport& Report) {
    return Report.Verdict.Fitness == FolderFitness::AcrossMachines ? 0 : 1;
}

}  // namespace moxlock
