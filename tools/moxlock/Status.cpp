// Everything here is read from /proc, never from the lock files themselves:
// probing a file with a try-lock would refuse whoever takes it at that very
// moment. /proc/locks lists every flock on this machine by device and inode;
// /proc/PID/fdinfo/N shows the locks held through each open descriptor,
// which names every process that holds a key - also the command of a
// moxlock that was killed, where /proc/locks still shows the dead taker.
#include "Status.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include "MoxFileSystems.h"
#include "MoxLocker.h"
#include "Printable.h"

namespace {

struct FileId {
    unsigned Major = 0, Minor = 0;
    unsigned long long Inode = 0;
    auto operator<=>(const FileId&) const = default;
};

// One flock of the lock table (a /proc/locks line, or an fdinfo "lock:"
// line after its tag); false for waiters and locks of other kinds.
bool ParseFlockHolder(std::string_view Line, FileId& Id, pid_t& Pid, bool* Exclusive = nullptr) {
    const std::optional<TMoxFlockEntry> Entry = MoxParseFlockLine(Line);
    if (!Entry) {
        return false;
    }
    Id = FileId{Entry->Major, Entry->Minor, Entry->Inode};
    Pid = static_cast<pid_t>(Entry->Pid);
    if (Exclusive != nullptr) *Exclusive = Entry->Exclusive;
    return true;
}

// The files that somebody holds exclusively (the rest of the lock table's
// files are held shared).
std::set<FileId> ExclusivelyHeld() {
    std::set<FileId> Files;
    std::ifstream Locks("/proc/locks");
    for (std::string Line; std::getline(Locks, Line);) {
        FileId Id;
        pid_t Pid;
        bool Exclusive = false;
        if (ParseFlockHolder(Line, Id, Pid, &Exclusive) && Exclusive) Files.insert(Id);
    }
    return Files;
}

std::map<FileId, std::set<pid_t>> FlockTakers() {
    std::map<FileId, std::set<pid_t>> Takers;
    std::ifstream Locks("/proc/locks");
    for (std::string Line; std::getline(Locks, Line);) {
        FileId Id;
        pid_t Pid;
        if (ParseFlockHolder(Line, Id, Pid)) {
            Takers[Id].insert(Pid);
        }
    }
    return Takers;
}

// The processes that have one of Wanted's locked files open through a
// descriptor that carries the lock (processes we may not inspect are missed).
std::map<FileId, std::set<pid_t>> FlockHolders(const std::set<FileId>& Wanted) {
    std::map<FileId, std::set<pid_t>> Holders;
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
                FileId Id;
                pid_t Taker;
                if (Line.rfind("lock:", 0) == 0 && ParseFlockHolder(std::string_view(Line).substr(5), Id, Taker) &&
                    Wanted.count(Id) != 0) {
                    Holders[Id].insert(static_cast<pid_t>(std::stol(std::string(Name))));
                }
            }
        }
        ::closedir(Fds);
    }
    ::closedir(Proc);
    return Holders;
}

struct LockFileRow {
    std::string Key;
    bool Regular = false;
    bool Usable = false;  // the library could take it, as far as stat can tell
    FileId Id;            // as stat reports it
    FileId MountId;       // the same file, with the mount's device number
};

// Whether a take of ours could hold this file, judged without opening it by
// the rules of the folder store: a regular file with one name, not another
// user's in a sticky folder, and one we may open for writing or at least for
// reading (a read-only descriptor locks as well).
bool Usable(int DirFd, const char* Name, const struct stat& File, const struct stat& Folder) {
    if (!S_ISREG(File.st_mode) || File.st_nlink != 1) {
        return false;
    }
    const uid_t Owner = File.st_uid;
    if ((Folder.st_mode & S_ISVTX) != 0 && Owner != ::geteuid() && Owner != 0 && Owner != Folder.st_uid) {
        return false;
    }
    return ::faccessat(DirFd, Name, W_OK, AT_EACCESS) == 0 ||
           ::faccessat(DirFd, Name, R_OK, AT_EACCESS) == 0;
}

}  // namespace

std::vector<TStatusRow> ReadStatus(const std::string& Prefix) {
    const std::size_t Slash = Prefix.rfind('/');
    const std::string Folder =
        Slash == std::string::npos ? "." : Slash == 0 ? "/" : Prefix.substr(0, Slash);
    const std::string Start = Slash == std::string::npos ? Prefix : Prefix.substr(Slash + 1);

    DIR* Dir = ::opendir(Folder.c_str());
    if (Dir == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + Folder);
    }
    // The device number the kernel's lock table uses for files in Folder. For
    // most file systems it is the st_dev that stat reports, but not for all:
    // btrfs reports a device of its own per subvolume, while the lock table
    // uses the file system's, which mountinfo lists for the folder's mount.
    const std::optional<TMoxMount> Mount = MoxMountOf(Folder);
    struct stat FolderInfo {};
    ::fstat(::dirfd(Dir), &FolderInfo);
    std::vector<LockFileRow> Rows;
    while (const dirent* Entry = ::readdir(Dir)) {
        const std::string_view Name = Entry->d_name;
        if (!Name.starts_with(Start)) {
            continue;
        }
        // Only files that a key names (the library's naming rule).
        std::optional<std::string> Key = MoxKeyOfLockFileName(Name.substr(Start.size()));
        struct stat Info;
        if (!Key || ::fstatat(::dirfd(Dir), Entry->d_name, &Info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;  // no key's file, or gone already: a free key either way
        }
        LockFileRow Row;
        Row.Key = std::move(*Key);
        Row.Regular = S_ISREG(Info.st_mode);
        Row.Usable = Usable(::dirfd(Dir), Entry->d_name, Info, FolderInfo);
        Row.Id = {major(Info.st_dev), minor(Info.st_dev), static_cast<unsigned long long>(Info.st_ino)};
        Row.MountId = Row.Id;
        if (Mount) {
            Row.MountId.Major = Mount->Major;
            Row.MountId.Minor = Mount->Minor;
        }
        Rows.push_back(std::move(Row));
    }
    ::closedir(Dir);
    std::sort(Rows.begin(), Rows.end(),
              [](const LockFileRow& A, const LockFileRow& B) { return A.Key < B.Key; });

    const auto Takers = FlockTakers();
    std::set<FileId> Held;
    for (const LockFileRow& Row : Rows) {
        for (const FileId& Id : {Row.Id, Row.MountId}) {
            if (Row.Regular && Takers.count(Id) != 0) Held.insert(Id);
        }
    }
    const auto Holders = Held.empty() ? std::map<FileId, std::set<pid_t>>() : FlockHolders(Held);

    // Where other machines may hold keys, a key that nobody here holds may
    // still be held: its state is unknown. So it is where the file system
    // cannot be told.
    const TMoxFileSystem* FileSystem = Mount ? MoxFileSystemByName(Mount->FsType) : nullptr;
    bool Told = Mount.has_value();
    struct statfs Fs;
    if (FileSystem == nullptr && ::statfs(Folder.c_str(), &Fs) == 0) {
        FileSystem = MoxFileSystemByMagic(static_cast<std::uint64_t>(Fs.f_type));
        Told = true;
    }
    const bool Network = !Told || (FileSystem != nullptr && FileSystem->Shared);
    const std::set<FileId> Exclusive = Held.empty() ? std::set<FileId>() : ExclusivelyHeld();
    // On a network folder, the holder records of keys held on other hosts.
    std::optional<TMoxLocker> Reader;
    if (Network) {
        Reader.emplace();
        Reader->SetSharedDirectory(Prefix);
    }
    std::vector<TStatusRow> Result;
    for (const LockFileRow& Row : Rows) {
        std::set<pid_t> Pids;
        bool IsHeld = false;
        bool Shared = true;
        for (const FileId& Id : {Row.Id, Row.MountId}) {
            if (!Row.Regular || Held.count(Id) == 0) continue;
            IsHeld = true;
            Shared = Shared && Exclusive.count(Id) == 0;
            const auto Found = Holders.find(Id);
            // The taker from the lock table only when no holder could be
            // seen: it may have ended, leaving the lock to a child.
            const std::set<pid_t>& From = Found != Holders.end() ? Found->second : Takers.at(Id);
            Pids.insert(From.begin(), From.end());
        }
        const char* State = IsHeld ? (Shared ? "shared" : "held")
                            : !Row.Usable ? "unusable"
                            : Network     ? "unknown"
                                          : "free";
        TStatusRow Out{Row.Key, State, {}};
        for (const pid_t Pid : Pids) {
            if (Pid <= 0) continue;  // a taker outside our PID namespace
            Out.Holders.push_back({Pid, "", false});
        }
        if (!IsHeld && Network && Row.Usable) {
            // Held on another host, as its holder's record says.
            if (const std::optional<TMoxHolder> Holder = Reader->Holder(Row.Key)) {
                Out.State = "held";
                Out.Holders = {{Holder->Pid, Holder->Host, true}};
            }
        }
        Result.push_back(std::move(Out));
    }
    return Result;
}

namespace {

// JSON's string escapes; the text is Printable already, so bytes that are
// no UTF-8 do not reach here.
std::string JsonString(const std::string& Text) {
    std::string Out = "\"";
    for (const char Char : Text) {
        const unsigned char Byte = static_cast<unsigned char>(Char);
        if (Char == '"' || Char == '\\') {
            Out += '\\';
            Out += Char;
        } else if (Byte < 0x20 || Byte == 0x7f) {
            char Escape[8];
            std::snprintf(Escape, sizeof Escape, "\\u%04x", Byte);
            Out += Escape;
        } else {
            Out += Char;
        }
    }
    return Out + "\"";
}

}  // namespace

void PrintStatus(const std::vector<TStatusRow>& Rows, std::FILE* Out, bool Json) {
    if (Json) {
        std::fputs("{\"locks\": [", Out);
        const char* RowSeparator = "";
        for (const TStatusRow& Row : Rows) {
            std::fprintf(Out, "%s\n  {\"key\": %s, \"state\": %s, \"holders\": [", RowSeparator,
                         JsonString(Printable(Row.Key)).c_str(), JsonString(Row.State).c_str());
            const char* Separator = "";
            for (const TStatusHolder& Holder : Row.Holders) {
                const std::string Pid = Holder.Pid > 0 ? std::to_string(Holder.Pid) : "null";
                const std::string Host = Holder.Host.empty() ? "null" : JsonString(Printable(Holder.Host));
                std::fprintf(Out, "%s{\"pid\": %s, \"host\": %s, \"record\": %s}", Separator, Pid.c_str(),
                             Host.c_str(), Holder.FromRecord ? "true" : "false");
                Separator = ", ";
            }
            std::fputs("]}", Out);
            RowSeparator = ",";
        }
        std::fputs(Rows.empty() ? "]}\n" : "\n]}\n", Out);
        return;
    }
    std::fputs("KEY\tSTATE\tHOLDERS\n", Out);
    for (const TStatusRow& Row : Rows) {
        std::string Holders;
        for (const TStatusHolder& Holder : Row.Holders) {
            if (!Holders.empty()) Holders += ',';
            Holders += Holder.Pid > 0 ? std::to_string(Holder.Pid) : "-";
            if (!Holder.Host.empty()) Holders += "@" + Holder.Host;
            if (Holder.FromRecord) Holders += "(record)";
        }
        std::fprintf(Out, "%s\t%s\t%s\n", Printable(Row.Key).c_str(), Row.State.c_str(),
                     Holders.empty() ? "-" : Printable(Holders).c_str());
    }
}

bool HeldSharedHere(const std::string& Path) {
    struct stat Info;
    if (::stat(Path.c_str(), &Info) != 0) return false;
    FileId Id{major(Info.st_dev), minor(Info.st_dev), static_cast<unsigned long long>(Info.st_ino)};
    FileId MountId = Id;
    const std::size_t Slash = Path.rfind('/');
    if (const std::optional<TMoxMount> Mount = MoxMountOf(Slash == std::string::npos ? "." : Path.substr(0, Slash + 1))) {
        MountId.Major = Mount->Major;
        MountId.Minor = Mount->Minor;
    }
    bool Held = false;
    std::ifstream Locks("/proc/locks");
    for (std::string Line; std::getline(Locks, Line);) {
        FileId Locked;
        pid_t Pid;
        bool Exclusive = false;
        if (ParseFlockHolder(Line, Locked, Pid, &Exclusive) && (Locked == Id || Locked == MountId)) {
            if (Exclusive) return false;
            Held = true;
        }
    }
    return Held;
}
