#include "FolderCheck.h"

#include "MoxLocker.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace moxlock {
namespace {

// mountinfo escapes space, tab, newline and backslash in paths as \ooo.
std::string Unescape(std::string_view Field) {
    std::string Out;
    Out.reserve(Field.size());
    for (std::size_t I = 0; I < Field.size(); ++I) {
        if (Field[I] == '\\' && I + 3 < Field.size() && Field[I + 1] >= '0' && Field[I + 1] <= '3' && Field[I + 2] >= '0' && Field[I + 2] <= '7' &&
            Field[I + 3] >= '0' && Field[I + 3] <= '7') {
            Out += static_cast<char>((Field[I + 1] - '0') * 64 + (Field[I + 2] - '0') * 8 + (Field[I + 3] - '0'));
            I += 3;
        } else {
            Out += Field[I];
        }
    }
    return Out;
}

std::vector<std::string_view> SplitFields(std::string_view Line, char Separator) {
    std::vector<std::string_view> Fields;
    std::size_t Start = 0;
    while (Start <= Line.size()) {
        const std::size_t End = Line.find(Separator, Start);
        const std::string_view Field = Line.substr(Start, End == std::string_view::npos ? End : End - Start);
        if (!Field.empty() || Separator == ',') {
            Fields.push_back(Field);
        }
        if (End == std::string_view::npos) {
            break;
        }
        Start = End + 1;
    }
    return Fields;
}

bool IsNfs(std::string_view FsType) { return FsType == "nfs" || FsType == "nfs4"; }

bool IsSmb(std::string_view FsType) { return FsType == "cifs" || FsType == "smb3" || FsType == "smbfs"; }

// Shared or remote file systems on which locks across machines were never
// put to the test.
bool IsOtherSharedFileSystem(std::string_view FsType) {
    static constexpr std::string_view kShared[] = {"ceph",   "afs",   "9p",       "glusterfs", "lustre",
                                                   "gpfs",   "ocfs2", "gfs2",     "beegfs",    "davfs",
                                                   "fuse",   "coda",  "orangefs", "virtiofs"};
    for (const std::string_view Name : kShared) {
        if (FsType == Name) {
            return true;
        }
    }
    return FsType.starts_with("fuse.");
}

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

std::string StatfsName(const std::string& Dir) {
    struct statfs Fs;
    if (::statfs(Dir.c_str(), &Fs) != 0) {
        return {};
    }
    switch (static_cast<unsigned long>(Fs.f_type)) {
    case 0x6969UL: return "nfs";
    case 0xFF534D42UL: return "cifs";
    case 0xFE534D42UL: return "smb3";
    case 0xEF53UL: return "ext4";
    case 0x01021994UL: return "tmpfs";
    case 0x58465342UL: return "xfs";
    case 0x9123683EUL: return "btrfs";
    default: {
        char Hex[40];
        std::snprintf(Hex, sizeof Hex, "statfs type 0x%lx", static_cast<unsigned long>(Fs.f_type));
        return Hex;
    }
    }
}

// Takes a scratch key twice through two lockers of this process and gives it
// back, to see what the library really does in Dir. Its lock file is removed
// again whatever happened.
void ProbeLocks(const std::string& Dir, FolderFacts& Facts) {
    std::random_device Seed;
    const std::string Key =
        "moxlock_check_" + std::to_string(::getpid()) + "_" + std::to_string(Seed() % 1000000U);
    const std::string Folder = Dir.ends_with('/') ? Dir : Dir + "/";
    const std::string LockFile = Folder + Key + ".lck";
    try {
        TMoxLocker First;
        TMoxLocker Second;
        First.SetSharedDirectory(Folder);
        Second.SetSharedDirectory(Folder);
        std::unique_ptr<TMoxLock> Held = First.Acquire(Key);
        if (!Held) {
            Facts.Problem = "cannot create a lock file here";
            if (::access(Folder.c_str(), W_OK) != 0) {
                Facts.Problem += std::string(": ") + std::strerror(errno);
            }
            return;
        }
        std::unique_ptr<TMoxLock> Rival = Second.Acquire(Key);
        Facts.LockersContend = Rival == nullptr;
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

std::optional<MountInfo> ParseMountInfoLine(std::string_view Line) {
    // id parent major:minor root mount-point mount-options [optional...] - type source super-options
    const std::vector<std::string_view> Fields = SplitFields(Line, ' ');
    std::size_t Dash = 6;
    while (Dash < Fields.size() && Fields[Dash] != "-") {
        ++Dash;
    }
    if (Fields.size() < 7 || Dash + 2 >= Fields.size()) {
        return std::nullopt;
    }
    MountInfo Info;
    const std::string_view Device = Fields[2];
    const std::size_t Colon = Device.find(':');
    if (Colon == std::string_view::npos) {
        return std::nullopt;
    }
    try {
        Info.Major = static_cast<unsigned>(std::stoul(std::string(Device.substr(0, Colon))));
        Info.Minor = static_cast<unsigned>(std::stoul(std::string(Device.substr(Colon + 1))));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    Info.Root = Unescape(Fields[3]);
    Info.MountPoint = Unescape(Fields[4]);
    Info.FsType = std::string(Fields[Dash + 1]);
    Info.Source = Unescape(Fields[Dash + 2]);
    for (const std::string_view Option : SplitFields(Fields[5], ',')) {
        Info.Options.emplace_back(Option);
    }
    if (Dash + 3 < Fields.size()) {
        for (const std::string_view Option : SplitFields(Fields[Dash + 3], ',')) {
            Info.Options.emplace_back(Option);
        }
    }
    return Info;
}

std::optional<MountInfo> FindMount(std::istream& MountInfoText, const std::string& CanonicalPath,
                                   unsigned Major, unsigned Minor) {
    std::optional<MountInfo> Best;
    bool BestOnDevice = false;
    std::string Line;
    while (std::getline(MountInfoText, Line)) {
        std::optional<MountInfo> Mount = ParseMountInfoLine(Line);
        if (!Mount) {
            continue;
        }
        const std::string& Point = Mount->MountPoint;
        const bool Above = Point == "/" || CanonicalPath == Point ||
                           (CanonicalPath.starts_with(Point) && CanonicalPath[Point.size()] == '/');
        if (!Above) {
            continue;
        }
        // A btrfs subvolume reports a device number of its own, so a mount of
        // another device still counts, but only when nothing on the path's
        // device is mounted as deep.
        const bool OnDevice = Mount->Major == Major && Mount->Minor == Minor;
        if (!Best || Point.size() > Best->MountPoint.size() ||
            (Point.size() == Best->MountPoint.size() && (OnDevice || !BestOnDevice))) {
            Best = std::move(Mount);
            BestOnDevice = OnDevice;
        }
    }
    return Best;
}

std::vector<std::string> LockRelevantOptions(const std::vector<std::string>& Options) {
    static constexpr std::string_view kValued[] = {"vers", "local_lock", "lookupcache", "actimeo"};
    static constexpr std::string_view kFlags[] = {"nolock", "nobrl", "noac"};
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

FolderVerdict JudgeFolder(const FolderFacts& Facts) {
    using enum FolderFitness;
    if (!Facts.Problem.empty()) {
        return {Unfit, "not fit: " + Facts.Problem};
    }
    if (Facts.LockersContend == false) {
        return {Unfit, "not fit: two lockers in one process do not exclude each other here"};
    }
    // nolock shows as local_lock=all too; name the option the user gave.
    if (HasOption(Facts.Options, "nolock")) {
        return {Unfit, "not fit: mount option nolock keeps locks on this machine (remount without it)"};
    }
    const std::string LocalLock = OptionValue(Facts.Options, "local_lock");
    if (LocalLock == "all" || LocalLock == "flock") {
        return {Unfit, "not fit: mount option local_lock=" + LocalLock +
                           " keeps flock locks on this machine (remount with local_lock=none)"};
    }
    if (HasOption(Facts.Options, "nobrl")) {
        return {Unfit, "not fit: mount option nobrl keeps locks on this machine"};
    }
    if (IsSmb(Facts.FsType)) {
        return {Unfit, "not fit: " + Facts.FsType +
                           " (SMB) did not keep flock exclusive across machines (measured between two Linux "
                           "clients of a Samba server: 15 lost updates in 238 holds)"};
    }
    if (IsNfs(Facts.FsType)) {
        if (Facts.KeepsLockFiles != true) {
            // The library deletes lock files only where it believes the file
            // system to be local; on NFS that would lose exclusion.
            return {Unfit, "not fit: the library does not recognise this NFS mount and would delete lock files"};
        }
        return {AcrossMachines, "fit: NFS forwards the locks to its server, and lock files are kept there"};
    }
    if (IsOtherSharedFileSystem(Facts.FsType) || Facts.KeepsLockFiles == true) {
        return {Unfit, "not fit: locks across machines on " + Facts.FsType + " have not been proven"};
    }
    return {ThisMachineOnly, "not fit across machines: " + Facts.FsType +
                                 " is local; fit for locks among programs on this machine only"};
}

FolderCheckReport CheckFolder(const std::string& Dir) {
    FolderCheckReport Report;
    Report.Folder = Dir;
    FolderFacts& Facts = Report.Facts;
    std::error_code Error;
    const std::filesystem::path Canonical = std::filesystem::canonical(Dir, Error);
    struct stat Info;
    if (Error || ::stat(Canonical.c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode)) {
        Facts.Problem = "no such folder";
        Report.Verdict = JudgeFolder(Facts);
        return Report;
    }
    std::ifstream MountInfoText("/proc/self/mountinfo");
    if (std::optional<MountInfo> Mount =
            FindMount(MountInfoText, Canonical.string(), major(Info.st_dev), minor(Info.st_dev))) {
        Facts.FsType = Mount->FsType;
        Facts.Options = LockRelevantOptions(Mount->Options);
        Report.MountPoint = Mount->MountPoint;
        Report.MountSource = Mount->Source;
    } else {
        Facts.FsType = StatfsName(Canonical.string());
    }
    ProbeLocks(Canonical.string(), Facts);
    Report.Verdict = JudgeFolder(Facts);
    return Report;
}

std::string FormatFolderCheck(const FolderCheckReport& Report) {
    const FolderFacts& Facts = Report.Facts;
    std::ostringstream Out;
    Out << "folder:        " << Report.Folder << '\n';
    Out << "file system:   " << (Facts.FsType.empty() ? "?" : Facts.FsType);
    if (!Report.MountPoint.empty()) {
        Out << " (" << Report.MountSource << " on " << Report.MountPoint << ')';
    }
    Out << '\n';
    Out << "lock options:  ";
    if (Facts.Options.empty()) {
        Out << "(none of local_lock=, nolock, nobrl, lookupcache=, actimeo=, noac)";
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
    Out << Report.Verdict.Reason << '\n';
    return Out.str();
}

int FolderCheckExitStatus(const FolderCheckReport& Report) {
    return Report.Verdict.Fitness == FolderFitness::AcrossMachines ? 0 : 1;
}

}  // namespace moxlock
