// Everything here is read from /proc and from directory entries, never by a
// try-lock of a key: probing would refuse whoever takes it at that very
// moment. /proc/locks lists every flock on this machine by device and inode;
// /proc/PID/fdinfo/N shows the locks held through each open descriptor,
// which names every process that holds a key - also the command of a
// moxlock that was killed, where /proc/locks still shows the dead taker.
#include "FolderAdmin.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "HolderRecord.h"
#include "smb/HostGate.h"
#include "SysCalls.h"
#include "MoxLockStore.h"

namespace moxlocker_detail {
namespace {

struct TFileId {
    unsigned Major = 0, Minor = 0;
    unsigned long long Inode = 0;
    auto operator<=>(const TFileId&) const = default;
};

TFileId IdOf(const TMoxFlockEntry& Entry) { return TFileId{Entry.Major, Entry.Minor, Entry.Inode}; }

// The processes that have one of Wanted's locked files open through a
// descriptor that carries the lock (processes we may not inspect are missed).
std::map<TFileId, std::set<long long>> FlockHolders(const std::set<TFileId>& Wanted) {
    std::map<TFileId, std::set<long long>> Holders;
    DIR* Proc = ::opendir("/proc");
    if (Proc == nullptr) {
        return Holders;
    }
    while (const dirent* Process = ::readdir(Proc)) {
        const std::string_view Name = Process->d_name;
        if (Name.empty() || Name.find_first_not_of("0123456789") != std::string_view::npos) {
            continue;
        }
        const std::string FdInfo = "/proc/" + std::string(Name) + "/fdinfo";
        DIR* Fds = ::opendir(FdInfo.c_str());
        if (Fds == nullptr) {
            continue;  // gone, or not ours to read
        }
        while (const dirent* Fd = ::readdir(Fds)) {
            if (Fd->d_name[0] == '.') continue;
            std::ifstream Info(FdInfo + "/" + Fd->d_name);
            for (std::string Line; std::getline(Info, Line);) {
                if (Line.rfind("lock:", 0) != 0) continue;
                const std::optional<TMoxFlockEntry> Entry = MoxParseFlockLine(std::string_view(Line).substr(5));
                if (Entry && Wanted.count(IdOf(*Entry)) != 0) {
                    Holders[IdOf(*Entry)].insert(std::stoll(std::string(Name)));
                }
            }
        }
        ::closedir(Fds);
    }
    ::closedir(Proc);
    return Holders;
}

// The kernel's flock table in one read: the locks held, and the requests
// blocked behind them ("ID: -> FLOCK ..."), in the order it lists them -
// which is the order they began to wait in.
struct TFlockTable {
    std::vector<TMoxFlockEntry> Held, Blocked;
};

TFlockTable ReadFlockTableAndWaiters() {
    TFlockTable Table;
    std::ifstream Locks("/proc/locks");
    for (std::string Line; std::getline(Locks, Line);) {
        const std::size_t Arrow = Line.find(" -> ");
        const bool Waits = Arrow != std::string::npos && Line.find(':') < Arrow;
        if (Waits) Line.erase(Arrow, 3);
        if (std::optional<TMoxFlockEntry> Entry = MoxParseFlockLine(Line)) {
            (Waits ? Table.Blocked : Table.Held).push_back(*Entry);
        }
    }
    return Table;
}

// The process a blocked request waits for: the library blocks in a task of
// the waiting process that shares its memory (and so is no program of its
// own); that process is the waiter. Kept as the kernel shows it where that
// cannot be told.
long long WaitingProcess(long long Pid) {
    char Path[64];
    std::snprintf(Path, sizeof Path, "/proc/%lld/stat", Pid);
    std::FILE* Stat = std::fopen(Path, "re");
    if (Stat == nullptr) return Pid;
    char Text[512];
    const std::size_t Got = std::fread(Text, 1, sizeof Text - 1, Stat);
    std::fclose(Stat);
    Text[Got] = '\0';
    // "PID (COMM) STATE PPID ...": COMM may hold anything, ')' too.
    const char* After = std::strrchr(Text, ')');
    char State = 0;
    long long Parent = 0;
    if (After == nullptr || std::sscanf(After + 1, " %c %lld", &State, &Parent) != 2 || Parent <= 1) return Pid;
    return ::syscall(SYS_kcmp, static_cast<pid_t>(Parent), static_cast<pid_t>(Pid), KCMP_VM, 0, 0) == 0 ? Parent
                                                                                                        : Pid;
}

struct TLockFileRow {
    std::string Key;
    bool Regular = false;
    std::string Unusable;  // why a take could not hold it, as far as stat can tell; empty: it could
    TFileId Id;           // as stat reports it
    TFileId MountId;      // the same file, with the mount's device number
    std::vector<TMoxGateHolder> Gate;  // SMB: the names of its host gate bound now
};

// Why a take could not hold this file (empty: it could), judged without
// opening it by the store's rules: a regular file with one name, not
// another user's in a sticky folder, and one we may open for writing or at
// least for reading (a read-only descriptor locks as well).
std::string Unusable(int DirFd, const char* Name, const struct stat& File, const struct stat& Folder) {
    if (!S_ISREG(File.st_mode)) {
        return "not a regular file";
    }
    if (File.st_nlink != 1) {
        return "a file with " + std::to_string(File.st_nlink) + " names (hard links)";
    }
    const uid_t Owner = File.st_uid;
    if ((Folder.st_mode & S_ISVTX) != 0 && Owner != ::geteuid() && Owner != 0 && Owner != Folder.st_uid) {
        return "a file of uid " + std::to_string(Owner) + " in a sticky folder";
    }
    if (::faccessat(DirFd, Name, W_OK, AT_EACCESS) == 0 || ::faccessat(DirFd, Name, R_OK, AT_EACCESS) == 0) {
        return {};
    }
    return "a file this user may not open";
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
    return std::find(Options.begin(), Options.end(), Name) != Options.end();
}

// Locks a scratch file of Dir through two opens of this process, to see
// whether locks here exclude each other as the store's do (flock on open
// file descriptions); the file is removed again whatever happened. The
// store keeps its lock files where the file system is one that other
// machines may reach: its own rule, read from the same classification.
void ProbeLocks(const std::string& Dir, TFolderFacts& Facts) {
    std::random_device Seed;
    const std::string Folder = Dir.ends_with('/') ? Dir : Dir + "/";
    const std::string Scratch =
        Folder + MoxLockFileName("moxlock_check_" + std::to_string(::getpid()) + "_" + std::to_string(Seed() % 1000000U));
    const TFolderSysCalls& Sys = gFolderSysCalls;
    const int First = Sys.Open(Scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (First < 0) {
        Facts.Problem = std::string("cannot make a lock file here (") + std::strerror(errno) + ")";
        return;
    }
    const int Second = Sys.Open(Scratch.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (Sys.Flock(First, LOCK_EX | LOCK_NB) != 0) {
        Facts.Problem = std::string("cannot take a lock here (") + std::strerror(errno) + ")";
    } else if (Second >= 0) {
        Facts.LockersContend = Sys.Flock(Second, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    struct statfs Fs;
    if (Sys.Fstatfs(First, &Fs) == 0) {
        Facts.KeepsLockFiles = ClassifyFolder(&Fs, Folder, false).Shared;
    }
    ::unlink(Scratch.c_str());
    if (Second >= 0) {
        ::close(Second);
    }
    ::close(First);
}

TFolderFileSystem ClassifyFolderAt(int DirFd, const std::string& Path) {
    struct statfs Fs;
    const bool Known = gFolderSysCalls.Fstatfs(DirFd, &Fs) == 0;
    return ClassifyFolder(Known ? &Fs : nullptr, Path, true);
}

}  // namespace

std::vector<std::string> LockRelevantOptions(const std::vector<std::string>& Options) {
    static constexpr std::string_view kValued[] = {"vers", "local_lock", "lookupcache", "actimeo"};
    static constexpr std::string_view kFlags[] = {"nolock", "nobrl", "localflocks", "localflock", "noac", "nolease"};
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

TFolderVerdict JudgeFolder(const TFolderFacts& Facts) {
    using enum TFolderFitness;
    if (!Facts.Problem.empty()) {
        return {Unfit, "not fit: " + Facts.Problem, {}};
    }
    if (Facts.LockersContend == false) {
        return {Unfit, "not fit: two lockers in one process do not exclude each other here", {}};
    }
    // nolock shows as local_lock=all too; name the option the user gave.
    if (HasOption(Facts.Options, "nolock")) {
        return {Unfit, "not fit: mount option nolock keeps locks on this machine (remount without it)", {}};
    }
    const std::string LocalLock = OptionValue(Facts.Options, "local_lock");
    if (LocalLock == "all" || LocalLock == "flock") {
        return {Unfit, "not fit: mount option local_lock=" + LocalLock +
                           " keeps flock locks on this machine (remount with local_lock=none)", {}};
    }
    for (const char* Option : {"nobrl", "localflocks", "localflock"}) {
        if (HasOption(Facts.Options, Option)) {
            return {Unfit, std::string("not fit: mount option ") + Option + " keeps locks on this machine", {}};
        }
    }
    const TMoxFileSystem* FileSystem = MoxFileSystemByName(Facts.FsType);
    if (FileSystem != nullptr && FileSystem->ProvenAcrossMachines) {
        if (Facts.KeepsLockFiles != true) {
            // The store deletes lock files only where it believes the file
            // system to be local; here that would lose exclusion.
            return {Unfit, "not fit: the library does not recognise this " + Facts.FsType +
                               " mount and would delete lock files", {}};
        }
        TFolderVerdict Fit{AcrossMachines, "fit: " + Facts.FsType + " - " + std::string(FileSystem->Note), {}};
        // Measured on two machines sharing a Samba folder: with leases, one
        // machine's calls to the share (even opening the folder) stalled for
        // 6-9 s while the other's readers came and went, and its readers got a
        // fifth of the takes; with nolease both got alike and every waiting
        // writer got in.
        if ((Facts.FsType == "cifs" || Facts.FsType == "smb3") && !HasOption(Facts.Options, "nolease")) {
            Fit.Advice = "mount with nolease: with leases one machine's takes can stall for seconds while "
                         "another's come and go, past a waiting writer's deadline";
        }
        return Fit;
    }
    if (FileSystem != nullptr && FileSystem->Shared) {
        return {Unfit, "not fit: " + Facts.FsType + " - " + std::string(FileSystem->Note), {}};
    }
    if (FileSystem == nullptr && Facts.KeepsLockFiles == true) {
        return {Unfit, "not fit: " + Facts.FsType + " - not proven across machines", {}};
    }
    return {ThisMachineOnly, "not fit across machines: " + Facts.FsType +
                                 " is local; fit for locks among programs on this machine only", {}};
}

std::vector<TMoxKeyState> ListFolderKeys(const std::string& Prefix, std::string_view Only) {
    const std::size_t Slash = Prefix.rfind('/');
    const std::string Folder = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Prefix.substr(0, Slash);
    const std::string Start = Slash == std::string::npos ? Prefix : Prefix.substr(Slash + 1);

    DIR* Dir = ::opendir(Folder.c_str());
    if (Dir == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + Folder);
    }
    // The device number the kernel's lock table uses for files in Folder. For
    // most file systems it is the st_dev that stat reports, but not for all:
    // btrfs reports a device of its own per subvolume, while the lock table
    // uses the file system's, which mountinfo lists for the folder's mount.
    const TFolderFileSystem Kind = ClassifyFolderAt(::dirfd(Dir), Folder);
    struct stat FolderInfo {};
    ::fstat(::dirfd(Dir), &FolderInfo);
    std::vector<TLockFileRow> Rows;
    while (const dirent* Entry = ::readdir(Dir)) {
        const std::string_view Name = Entry->d_name;
        if (!Name.starts_with(Start)) {
            continue;
        }
        std::optional<std::string> Key = MoxKeyOfLockFileName(Name.substr(Start.size()));
        struct stat Info;
        if (!Key || (!Only.empty() && *Key != Only) || ::fstatat(::dirfd(Dir), Entry->d_name, &Info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // no key's file, or gone already: a free key either way
        }
        TLockFileRow Row;
        Row.Key = std::move(*Key);
        Row.Regular = S_ISREG(Info.st_mode);
        Row.Unusable = Unusable(::dirfd(Dir), Entry->d_name, Info, FolderInfo);
        Row.Id = {major(Info.st_dev), minor(Info.st_dev), static_cast<unsigned long long>(Info.st_ino)};
        Row.MountId = Row.Id;
        if (Kind.Mount) {
            Row.MountId.Major = Kind.Mount->Major;
            Row.MountId.Minor = Kind.Mount->Minor;
        }
        if (Kind.NeedsHostGate && Row.Regular) {
            Row.Gate = THostGate::Holders(::dirfd(Dir), FolderInfo, Entry->d_name);
        }
        Rows.push_back(std::move(Row));
    }
    ::closedir(Dir);
    std::sort(Rows.begin(), Rows.end(), [](const TLockFileRow& A, const TLockFileRow& B) { return A.Key < B.Key; });

    std::map<TFileId, std::set<long long>> Takers;
    std::set<TFileId> Exclusive;
    const TFlockTable Table = ReadFlockTableAndWaiters();
    for (const TMoxFlockEntry& Entry : Table.Held) {
        Takers[IdOf(Entry)].insert(Entry.Pid);
        if (Entry.Exclusive) Exclusive.insert(IdOf(Entry));
    }
    std::set<TFileId> Held;
    for (const TLockFileRow& Row : Rows) {
        for (const TFileId& Id : {Row.Id, Row.MountId}) {
            if (Row.Regular && Takers.count(Id) != 0) Held.insert(Id);
        }
    }
    const auto Holders = Held.empty() ? std::map<TFileId, std::set<long long>>() : FlockHolders(Held);

    // Where other machines may hold keys, a key that nobody here holds may
    // still be held: its state is unknown, unless its holder's record says.
    std::vector<TMoxKeyState> Keys;
    for (const TLockFileRow& Row : Rows) {
        TMoxKeyState State;
        State.Key = Row.Key;
        std::set<long long> Pids;
        bool IsHeld = false;
        bool Shared = true;
        for (const TFileId& Id : {Row.Id, Row.MountId}) {
            if (!Row.Regular || Held.count(Id) == 0) continue;
            IsHeld = true;
            Shared = Shared && Exclusive.count(Id) == 0;
            const auto Found = Holders.find(Id);
            // The taker from the lock table only when no holder could be
            // seen: it may have ended, leaving the lock to a child.
            const std::set<long long>& From = Found != Holders.end() ? Found->second : Takers.at(Id);
            Pids.insert(From.begin(), From.end());
        }
        State.Condition = IsHeld                  ? TMoxKeyCondition::Held
                          : !Row.Unusable.empty() ? TMoxKeyCondition::Unusable
                          : Kind.Shared           ? TMoxKeyCondition::Unknown
                                                  : TMoxKeyCondition::Free;
        State.Mode = IsHeld && Shared ? TMoxLockMode::Shared : TMoxLockMode::Exclusive;
        if (State.Condition == TMoxKeyCondition::Unusable) {
            State.Note = Row.Unusable;
        }
        // Who waits here: this machine's processes in the kernel's queue (a
        // network folder's other machines are not seen).
        for (const TMoxFlockEntry& Entry : Table.Blocked) {
            if (!Row.Regular || (IdOf(Entry) != Row.Id && IdOf(Entry) != Row.MountId) || Entry.Pid <= 0) continue;
            TMoxKeyWaiter Waiting;
            const long long Pid = WaitingProcess(Entry.Pid);
            Waiting.Waiter.Holder = LocalProcess(Pid).value_or(TMoxHolder{});
            Waiting.Waiter.Holder.Pid = Pid;
            Waiting.Waiter.Holder.Verified = true;
            Waiting.Waiter.SeenHere = true;
            Waiting.Mode = Entry.Exclusive ? TMoxLockMode::Exclusive : TMoxLockMode::Shared;
            State.Waiters.push_back(std::move(Waiting));
        }
        for (const long long Pid : Pids) {
            if (Pid > 0) {  // not a taker outside our PID namespace
                TMoxKeyHolder Seen;
                Seen.Holder = LocalProcess(Pid).value_or(TMoxHolder{});
                Seen.Holder.Pid = Pid;  // also one that ended meanwhile
                // No Since: the file's times tell nothing of the take (a
                // leftover keeps an old one, a waiting writer touches it).
                Seen.Holder.Verified = true;
                Seen.SeenHere = true;
                State.Holders.push_back(std::move(Seen));
            }
        }
        // A name of the host gate keeps this machine's takers out as the
        // file's lock would, whether or not its holder has the file open yet;
        // a name of a user who may not open the file keeps nobody out.
        for (const TMoxGateHolder& Gate : Row.Gate) {
            if (!Gate.MayOpen) {
                if (!State.Note.empty()) State.Note += "; ";
                State.Note += "host gate name @" + Gate.Name + " bound by uid " + std::to_string(Gate.Uid) +
                              ", who may not open the lock file: ignored by takers";
                continue;
            }
            if (!IsHeld || (Gate.Writer && State.Mode == TMoxLockMode::Shared)) {
                State.Mode = Gate.Writer ? TMoxLockMode::Exclusive : TMoxLockMode::Shared;
            }
            IsHeld = true;
            State.Condition = TMoxKeyCondition::Held;
            if (Gate.Pid > 0 && Pids.insert(Gate.Pid).second) {
                TMoxKeyHolder Seen;
                Seen.Holder = LocalProcess(Gate.Pid).value_or(TMoxHolder{});
                Seen.Holder.Pid = Gate.Pid;
                Seen.Holder.Verified = true;
                Seen.SeenHere = true;
                State.Holders.push_back(std::move(Seen));
            }
        }
        if (!IsHeld && Kind.Shared && Row.Unusable.empty()) {
            // Held on another host, as its holder's record says.
            if (std::optional<TMoxHolder> Holder = MoxFolderHolder(Prefix, Row.Key)) {
                State.Condition = TMoxKeyCondition::Held;
                State.Holders.push_back(TMoxKeyHolder{std::move(*Holder), false});
            }
        }
        Keys.push_back(std::move(State));
    }
    return Keys;
}

TMoxLocationReport DescribeFolder(const std::string& Location) {
    std::error_code Error;
    const std::filesystem::path Canonical = std::filesystem::canonical(Location, Error);
    const int Dir = Error ? -1 : ::open(Canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (Dir < 0) {
        throw EMoxLockerException("no such folder");
    }
    const TFolderFileSystem Kind = ClassifyFolderAt(Dir, Canonical.string());
    ::close(Dir);
    TFolderFacts Facts;
    Facts.FsType = Kind.Name;
    if (Kind.Mount) {
        Facts.Options = LockRelevantOptions(Kind.Mount->Options);
    }
    ProbeLocks(Canonical.string(), Facts);
    const TFolderVerdict Verdict = JudgeFolder(Facts);

    TMoxLocationReport Report;
    Report.FitAcrossHosts = Verdict.Fitness == TFolderFitness::AcrossMachines;
    Report.Verdict = Verdict.Reason;
    std::string FileSystem = "file system:   " + (Facts.FsType.empty() ? std::string("?") : Facts.FsType);
    if (Kind.Mount) {
        FileSystem += " (" + Kind.Mount->Source + " on " + Kind.Mount->MountPoint + ")";
    }
    std::string Options = "lock options:  ";
    if (Facts.Options.empty()) {
        Options += "(none of local_lock=, nolock, nobrl, localflocks, localflock, lookupcache=, actimeo=, noac, nolease)";
    }
    for (std::size_t I = 0; I < Facts.Options.size(); ++I) {
        Options += (I ? " " : "") + Facts.Options[I];
    }
    Report.Findings = {
        "folder:        " + Location,
        FileSystem,
        Options,
        std::string("two lockers:   ") + (!Facts.LockersContend    ? "not tested"
                                          : *Facts.LockersContend ? "exclude each other in one process"
                                                                  : "do NOT exclude each other"),
        std::string("lock files:    ") + (!Facts.KeepsLockFiles    ? "not tested"
                                          : *Facts.KeepsLockFiles ? "kept on release (deleting is unsafe on network folders)"
                                                                  : "deleted on release"),
    };
    if (!Verdict.Advice.empty()) {
        Report.Findings.push_back("advice:        " + Verdict.Advice);
    }
    return Report;
}

}  // namespace moxlocker_detail
