#include "HostGate.h"
#include "SysCalls.h"
#include "FolderKind.h"
#include "Mounts.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <sys/un.h>
#include <unistd.h>

namespace moxlocker_detail {
namespace {

// Reader slot N opens with these flags. O_SYNC includes O_DSYNC, so they
// are distinct as the kernel keeps them in the open file's flags, which is
// what the cifs client compares before it shares a handle (measured on the
// rig: a second read-only open that differed only by O_DIRECT, or only by
// O_ASYNC, got a handle of its own; one with the same flags was handed the
// first's). None of them matters to a file that nobody reads or writes
// through: a reader's descriptor is only locked, and the loss probe reads it
// with O_DIRECT anyway. O_ASYNC alone is left out: that is the open of
// THeldFile's Holder(), which closes again while readers hold. (O_NONBLOCK would double
// them, but every open of a lock file has it already.)
constexpr int kSyncs[] = {0, O_APPEND, O_DSYNC, O_APPEND | O_DSYNC, O_SYNC, O_APPEND | O_SYNC};
constexpr int kModes[] = {0, O_DIRECT, O_ASYNC, O_DIRECT | O_ASYNC};
constexpr std::array<int, kMoxGateReaderSlots> kSlotFlags = [] {
    std::array<int, kMoxGateReaderSlots> Flags{};
    std::size_t At = 0;
    for (const int Mode : kModes) {
        for (const int Sync : kSyncs) {
            if ((Mode != O_ASYNC || Sync != 0) && At < Flags.size()) {
                Flags[At++] = Mode | Sync;
            }
        }
    }
    return Flags;
}();
static_assert(kSlotFlags[kMoxGateReaderSlots - 1] == (O_DIRECT | O_ASYNC | O_APPEND | O_SYNC),
              "every combination but the one Holder() opens with has a place");

// Two takers that bound their names at the same moment both see the other
// and both step back; they try again after a random nap, this many times,
// before the key counts as held (one of them is most likely inside by then).
constexpr int kRaceRounds = 8;


// FNV-1a, 64 bits, from two different offsets: a name every program on the
// machine computes alike, whatever its compiler or standard library (which
// std::hash does not promise).
std::uint64_t Fnv1a(std::uint64_t Hash, std::string_view Bytes) noexcept {
    for (const char Byte : Bytes) {
        Hash ^= static_cast<unsigned char>(Byte);
        Hash *= 0x100000001B3ULL;
    }
    return Hash;
}

// The socket name prefix of one lock file: the folder as this machine's
// kernel knows it (device and inode) and the file's name in it.
std::string GateName(const struct stat& Folder, std::string_view Name) {
    char Identity[64];
    std::snprintf(Identity, sizeof Identity, "%llx:%llx:", static_cast<unsigned long long>(Folder.st_dev),
                  static_cast<unsigned long long>(Folder.st_ino));
    std::string Text = Identity;
    Text.append(Name);
    char Hash[40];
    std::snprintf(Hash, sizeof Hash, "%016llx%016llx/",
                  static_cast<unsigned long long>(Fnv1a(0xCBF29CE484222325ULL, Text)),
                  static_cast<unsigned long long>(Fnv1a(0x84222325CBF29CE4ULL, Text)));
    std::string Prefix = gFolderSysCalls.GateNamespace;
    Prefix += Hash;
    return Prefix;
}

// A name of the gate as the table lists it, with the socket's inode, which
// tells a taker's own name from the others.
struct TSeen {
    TMoxGateHolder Holder;
    unsigned long long Inode = 0;
};

// What a name under the key's prefix says of its binder: the text after the
// prefix up to the random part. A name that no taker binds counts as a
// writer's, so that nothing we cannot read is let past.
TMoxGateHolder Described(std::string_view Full, std::size_t PrefixSize) {
    TMoxGateHolder Holder;
    Holder.Name = std::string(Full);
    std::string_view Role = Full.substr(PrefixSize);
    Role = Role.substr(0, Role.find('.'));
    int Slot = -1;
    if (Role == "s") {
        Holder.OwnHandle = true;
        return Holder;  // a reader with a write-only descriptor of its own
    }
    if (Role.size() > 1 && Role.front() == 'r') {
        const auto [End, Error] = std::from_chars(Role.data() + 1, Role.data() + Role.size(), Slot);
        if (Error != std::errc() || End != Role.data() + Role.size() || Slot < 0 || Slot >= kMoxGateReaderSlots) {
            Slot = -1;
        }
    }
    Holder.Slot = Slot;
    Holder.Writer = Slot < 0;
    return Holder;
}

// The names under Prefix from the kernel's table of Unix sockets (sock_diag,
// which every user may read, and which tells each socket's user). Returns 0,
// or an errno when the table cannot be had this way.
int ScanDiag(const std::string& Prefix, std::vector<TSeen>& Seen) {
    const int Fd = FolderCalls().Socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (Fd < 0) {
        return errno;
    }
    struct {
        struct nlmsghdr Header;
        struct unix_diag_req Request;
    } Message{};
    Message.Header.nlmsg_len = sizeof Message;
    Message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    Message.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    Message.Request.sdiag_family = AF_UNIX;
    Message.Request.udiag_states = ~0U;
    Message.Request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    struct sockaddr_nl Kernel {};
    Kernel.nl_family = AF_NETLINK;
    ssize_t Sent;
    do {
        Sent = FolderCalls().SendTo(Fd, &Message, sizeof Message, 0, reinterpret_cast<const struct sockaddr*>(&Kernel),
                        sizeof Kernel);
    } while (Sent < 0 && errno == EINTR);
    if (Sent != static_cast<ssize_t>(sizeof Message)) {
        const int Error = Sent < 0 ? errno : EIO;
        FolderCalls().Close(Fd);
        return Error;
    }
    std::vector<char> Buffer(32768);
    int Outcome = EIO;  // a dump that ends without NLMSG_DONE was cut short
    for (bool Done = false; !Done;) {
        const ssize_t Length = FolderCalls().Recv(Fd, Buffer.data(), Buffer.size(), 0);
        if (Length < 0 && errno == EINTR) {
            continue;
        }
        if (Length <= 0) {
            Outcome = Length < 0 ? errno : EIO;
            break;
        }
        const auto Size = static_cast<std::size_t>(Length);
        for (std::size_t At = 0; At + sizeof(struct nlmsghdr) <= Size;) {
            struct nlmsghdr Header;
            std::memcpy(&Header, Buffer.data() + At, sizeof Header);
            if (Header.nlmsg_type == NLMSG_DONE) {
                Outcome = 0;
                Done = true;
                break;
            }
            if (Header.nlmsg_len < sizeof Header || At + Header.nlmsg_len > Size ||
                Header.nlmsg_type == NLMSG_ERROR) {
                Done = true;
                break;
            }
            struct unix_diag_msg Socket;
            std::memcpy(&Socket, Buffer.data() + At + NLMSG_ALIGN(sizeof(struct nlmsghdr)), sizeof Socket);
            const std::size_t Body = At + NLMSG_ALIGN(sizeof(struct nlmsghdr)) + NLMSG_ALIGN(sizeof(struct unix_diag_msg));
            const std::size_t End = At + Header.nlmsg_len;
            std::string_view Name;
            std::optional<uid_t> Uid;
            for (std::size_t Attr = Body; Attr + sizeof(struct rtattr) <= End;) {
                struct rtattr Head;
                std::memcpy(&Head, Buffer.data() + Attr, sizeof Head);
                if (Head.rta_len < sizeof Head || Attr + Head.rta_len > End) {
                    break;
                }
                const char* Data = Buffer.data() + Attr + RTA_ALIGN(sizeof Head);
                const std::size_t DataSize = Head.rta_len - RTA_ALIGN(sizeof Head);
                if (Head.rta_type == UNIX_DIAG_NAME) {
                    Name = std::string_view(Data, DataSize);
                } else if (Head.rta_type == UNIX_DIAG_UID && DataSize >= sizeof(std::uint32_t)) {
                    std::uint32_t Value;
                    std::memcpy(&Value, Data, sizeof Value);
                    Uid = static_cast<uid_t>(Value);
                }
                Attr += RTA_ALIGN(Head.rta_len);
            }
            // Abstract: a leading NUL.
            if (Name.size() > Prefix.size() && Name.front() == '\0' && Name.substr(1, Prefix.size()) == Prefix) {
                TSeen One{Described(Name.substr(1), Prefix.size()), Socket.udiag_ino};
                One.Holder.UidKnown = Uid.has_value();
                One.Holder.Uid = Uid.value_or(0);
                Seen.push_back(std::move(One));
            }
            At += NLMSG_ALIGN(Header.nlmsg_len);
        }
    }
    FolderCalls().Close(Fd);
    return Outcome;
}

// The whole of a file of /proc, read through the store's calls; nothing
// when it cannot be opened or read.
std::optional<std::string> ReadWhole(const std::string& Path) {
    const int Fd = FolderCalls().Open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
    if (Fd < 0) {
        return std::nullopt;
    }
    std::string Text;
    char Buffer[4096];
    for (;;) {
        const ssize_t Read = FolderCalls().Pread(Fd, Buffer, sizeof Buffer, static_cast<off_t>(Text.size()), false);
        if (Read < 0) {
            const int Error = errno;
            (void)FolderCalls().Close(Fd);
            errno = Error;
            return std::nullopt;
        }
        if (Read == 0) {
            break;
        }
        Text.append(Buffer, static_cast<std::size_t>(Read));
    }
    (void)FolderCalls().Close(Fd);
    return Text;
}

// Calls Each with every line of Text.
template <class TEach>
void EachLine(std::string_view Text, TEach&& Each) {
    while (!Text.empty()) {
        const std::size_t End = std::min(Text.find('\n'), Text.size());
        Each(Text.substr(0, End));
        Text.remove_prefix(std::min(End + 1, Text.size()));
    }
}

// A folder of /proc listed, its descriptor opened through the store's calls.
DIR* OpenDir(const std::string& Path) {
    const int Fd = FolderCalls().Open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (Fd < 0) {
        return nullptr;
    }
    DIR* Dir = ::fdopendir(Fd);
    if (Dir == nullptr) {
        (void)FolderCalls().Close(Fd);
    }
    return Dir;
}

// The same from /proc/net/unix, where the kernel has no sock_diag for Unix
// sockets: it does not tell the users, so every name there counts as a
// taker's.
int ScanProc(const std::string& Prefix, std::vector<TSeen>& Seen) {
    const std::optional<std::string> Table = ReadWhole("/proc/net/unix");
    if (!Table) {
        return errno != 0 ? errno : ENOENT;
    }
    const std::string Wanted = "@" + Prefix;
    EachLine(*Table, [&](std::string_view Line) {
        // Num RefCount Protocol Flags Type St Inode Path
        const std::size_t At = Line.find(Wanted);
        if (At == std::string_view::npos || At == 0 || Line[At - 1] != ' ') {
            return;
        }
        const std::size_t InodeEnd = At - 1;
        const std::size_t InodeStart = Line.rfind(' ', InodeEnd - 1) + 1;
        TSeen One{Described(Line.substr(At + 1), Prefix.size()), 0};
        (void)std::from_chars(Line.data() + InodeStart, Line.data() + InodeEnd, One.Inode);
        Seen.push_back(std::move(One));
    });
    return 0;
}

int Scan(const std::string& Prefix, std::vector<TSeen>& Seen) {
    Seen.clear();
    const int Error = ScanDiag(Prefix, Seen);
    if (Error == 0) {
        return 0;
    }
    Seen.clear();
    return ScanProc(Prefix, Seen) == 0 ? 0 : Error;
}

// A random part for a taker's own name, so that nobody can bind it first.
std::uint64_t Nonce() {
    std::uint64_t Value = 0;
    if (::getrandom(&Value, sizeof Value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof Value)) {
        return Value;
    }
    static std::atomic<std::uint64_t> Counter{0};
    Value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    Value ^= (static_cast<std::uint64_t>(::getpid()) << 32) ^ (++Counter * 0x9E3779B97F4A7C15ULL);
    return Value;
}

// Binds a new socket to Prefix + Role + "." + a random part. Returns 0 with
// the socket and its inode, or an errno.
int BindOwn(const std::string& Prefix, const std::string& Role, int& Fd, unsigned long long& Inode) {
    for (int Tries = 0; Tries < 16; ++Tries) {
        char Random[24];
        std::snprintf(Random, sizeof Random, ".%016llx", static_cast<unsigned long long>(Nonce()));
        const std::string Name = Prefix + Role + Random;
        struct sockaddr_un Address {};
        if (Name.size() + 1 > sizeof Address.sun_path) {
            return ENAMETOOLONG;
        }
        Address.sun_family = AF_UNIX;
        // Abstract: a leading NUL, no file anywhere, and the length says where it ends.
        std::memcpy(Address.sun_path + 1, Name.data(), Name.size());
        const auto Length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + Name.size());
        Fd = FolderCalls().Socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (Fd < 0) {
            return errno;
        }
        struct stat Info;
        if (FolderCalls().Bind(Fd, reinterpret_cast<const struct sockaddr*>(&Address), Length) == 0 && ::fstat(Fd, &Info) == 0) {
            Inode = static_cast<unsigned long long>(Info.st_ino);
            return 0;
        }
        const int Error = errno;
        FolderCalls().Close(Fd);
        Fd = -1;
        if (Error != EADDRINUSE) {
            return Error;
        }
    }
    return EADDRINUSE;
}

// Who may do what to a file or folder, as the kernel decides an open or a
// search there: by its access list (system.posix_acl_access) where it has
// one, else by its owner, group and mode.
struct TAccess {
    bool Unknown = false;  // could not be read: anyone may
    bool Listed = false;   // it has an access list
    uid_t Owner = 0;
    gid_t Group = 0;
    int OwnerBits = 0;     // R_OK, W_OK, X_OK, as an access list's entries are
    int GroupBits = 0;
    int OtherBits = 0;
    int Mask = R_OK | W_OK | X_OK;
    std::vector<std::pair<std::uint32_t, int>> Users;   // named entries
    std::vector<std::pair<std::uint32_t, int>> Groups;
};

TAccess AccessOf(const struct stat& Info, const std::string& Path) {
    TAccess Access;
    Access.Owner = Info.st_uid;
    Access.Group = Info.st_gid;
    Access.OwnerBits = static_cast<int>((Info.st_mode >> 6) & 7);
    Access.GroupBits = static_cast<int>((Info.st_mode >> 3) & 7);
    Access.OtherBits = static_cast<int>(Info.st_mode & 7);
    std::array<char, 4096> List;
    const ssize_t Size = FolderCalls().Lgetxattr(Path.c_str(), "system.posix_acl_access", List.data(), List.size());
    if (Size < 0) {
        // None, or a file system without them; anything else cannot be told.
        Access.Unknown = errno != ENODATA && errno != ENOTSUP;
        return Access;
    }
    // A little-endian version 2, then entries of tag (16 bits), permissions
    // (16) and id (32).
    const auto Read = [&](std::size_t At, std::size_t Bytes) {
        std::uint32_t Value = 0;
        for (std::size_t Byte = Bytes; Byte-- > 0;) {
            Value = (Value << 8) | static_cast<unsigned char>(List[At + Byte]);
        }
        return Value;
    };
    if (Size < 4 || (Size - 4) % 8 != 0 || Read(0, 4) != 2) {
        Access.Unknown = true;
        return Access;
    }
    Access.Listed = true;
    for (std::size_t At = 4; At + 8 <= static_cast<std::size_t>(Size); At += 8) {
        const std::uint32_t Tag = Read(At, 2);
        const int Bits = static_cast<int>(Read(At + 2, 2) & 7);
        const std::uint32_t Id = Read(At + 4, 4);
        switch (Tag) {
            case 0x01: Access.OwnerBits = Bits; break;
            case 0x02: Access.Users.emplace_back(Id, Bits); break;
            case 0x04: Access.GroupBits = Bits; break;
            case 0x08: Access.Groups.emplace_back(Id, Bits); break;
            case 0x10: Access.Mask = Bits; break;
            case 0x20: Access.OtherBits = Bits; break;
            default: Access.Unknown = true; break;
        }
    }
    return Access;
}

// What a process may act as, from /proc/<pid>/status: every uid and gid it
// may switch among without privilege (real, effective, saved, file system),
// its supplementary groups, and the capabilities it may raise (permitted).
struct TCredentials {
    std::vector<std::uint32_t> Uids;
    std::vector<std::uint32_t> Gids;  // with the supplementary groups
    std::uint64_t Capabilities = 0;
    // Its user namespace's maps, as this process sees them; nothing when
    // they could not be read.
    std::optional<std::string> UidMap;
    std::optional<std::string> GidMap;
};

std::optional<TCredentials> CredentialsOf(const std::string& Process) {
    const std::optional<std::string> Status = ReadWhole(Process + "/status");
    if (!Status) {
        return std::nullopt;
    }
    TCredentials Who;
    bool Complete = false;
    const auto Numbers = [](std::string_view Text, std::vector<std::uint32_t>& Into) {
        for (const char* At = Text.data(); At < Text.data() + Text.size();) {
            std::uint32_t Value = 0;
            const auto [End, Error] = std::from_chars(At, Text.data() + Text.size(), Value);
            if (Error == std::errc()) {
                Into.push_back(Value);
                At = End;
            } else {
                ++At;
            }
        }
    };
    EachLine(*Status, [&](std::string_view Text) {
        if (Text.starts_with("Uid:")) {
            Numbers(Text.substr(4), Who.Uids);
        } else if (Text.starts_with("Gid:") || Text.starts_with("Groups:")) {
            Numbers(Text.substr(Text.find(':') + 1), Who.Gids);
        } else if (Text.starts_with("CapPrm:")) {
            const std::string_view Hex = Text.substr(std::min(Text.find_first_not_of(" \t", 7), Text.size()));
            Complete = std::from_chars(Hex.data(), Hex.data() + Hex.size(), Who.Capabilities, 16).ec == std::errc();
        }
    });
    if (!Complete || Who.Uids.empty()) {
        return std::nullopt;
    }
    // Empty where the namespace maps nobody yet.
    Who.UidMap = ReadWhole(Process + "/uid_map");
    Who.GidMap = ReadWhole(Process + "/gid_map");
    return Who;
}

// Whether the mode or access list of Access lets a process that may act as
// Who do all of What. It may act as any of its uids, one at a time, with
// all of its groups.
bool Allows(const TAccess& Access, const TCredentials& Who, int What) {
    const auto Grants = [What](int Bits) { return (Bits & What) == What; };
    const auto InGroups = [&Who](std::uint32_t Gid) {
        return std::find(Who.Gids.begin(), Who.Gids.end(), Gid) != Who.Gids.end();
    };
    for (const std::uint32_t Uid : Who.Uids) {
        if (Uid == Access.Owner) {
            if (Grants(Access.OwnerBits)) return true;
            continue;
        }
        const auto Named = std::find_if(Access.Users.begin(), Access.Users.end(),
                                        [Uid](const auto& Entry) { return Entry.first == Uid; });
        if (Named != Access.Users.end()) {
            if (Grants(Named->second & Access.Mask)) return true;
            continue;
        }
        // The group class: a match that does not grant refuses, before the others' bits.
        bool Matched = InGroups(Access.Group);
        bool Granted = Matched && Grants(Access.GroupBits & Access.Mask);
        for (const auto& [Gid, Bits] : Access.Groups) {
            if (InGroups(Gid)) {
                Matched = true;
                Granted = Granted || Grants(Bits & Access.Mask);
            }
        }
        if (Matched ? Granted : Grants(Access.OtherBits)) return true;
    }
    return false;
}

// Whether Id is mapped by a namespace's map text ("inside outside count"
// lines, outside as this process sees it).
bool Maps(const std::string& Map, std::uint32_t Id) {
    std::istringstream Lines(Map);
    for (unsigned long long Inside, Outside, Count; Lines >> Inside >> Outside >> Count;) {
        if (Id >= Outside && Id - Outside < Count) return true;
    }
    return false;
}

// The capabilities that take a process past a file's permissions, or let
// it make itself one they let in (CAP_CHOWN, CAP_FOWNER, CAP_SETGID,
// CAP_SETUID); CAP_DAC_READ_SEARCH past those of a read or a search.
constexpr std::uint64_t kPastAll = (1ULL << 0) | (1ULL << 1) | (1ULL << 3) | (1ULL << 6) | (1ULL << 7);
constexpr std::uint64_t kPastReads = 1ULL << 2;

// Whether a process with Who's credentials may do What to the file of
// Access, as the kernel decides it. Its capabilities count where its user
// namespace is this one's or maps the file's owner and group (the kernel's
// rule for a capability over an inode).
bool MayDo(const TAccess& Access, const TCredentials& Who, int What, const TCredentials& Self) {
    if (Access.Unknown) {
        return true;
    }
    // A map that could not be read cannot rule its capabilities out.
    const bool CapsHere = !Who.UidMap || !Who.GidMap || (Who.UidMap == Self.UidMap && Who.GidMap == Self.GidMap) ||
                          (Maps(*Who.UidMap, Access.Owner) && Maps(*Who.GidMap, Access.Group));
    if (CapsHere && ((Who.Capabilities & kPastAll) != 0 || ((Who.Capabilities & kPastReads) != 0 && (What & W_OK) == 0))) {
        return true;
    }
    return Allows(Access, Who, What);
}

// Whether every process, whoever it runs as, may do What there.
bool AnyoneMay(const TAccess& Access, int What) {
    const auto Grants = [What](int Bits) { return (Bits & What) == What; };
    return Access.Unknown || (!Access.Listed && Grants(Access.OwnerBits) && Grants(Access.GroupBits) &&
                              Grants(Access.OtherBits));
}

// The refusal of a take that a taker of this machine is in the way of: it
// names the user who holds that taker's name.
TMoxRefusal HeldBy(const TMoxGateHolder& Holder) {
    TMoxRefusal Refusal{TMoxRefusalReason::HeldElsewhere, EWOULDBLOCK, {}};
    Refusal.Detail = "the host gate name @";
    Refusal.Detail += Holder.Name;
    Refusal.Detail += " is held by ";
    if (Holder.UidKnown) {
        Refusal.Detail += "uid ";
        Refusal.Detail += std::to_string(Holder.Uid);
    } else {
        Refusal.Detail += "a process of this machine";
    }
    return Refusal;
}

TMoxRefusal Failed(int Error) {
    if (Error == EMFILE || Error == ENFILE) {
        return TMoxRefusal{TMoxRefusalReason::TooManyOpenFiles, Error, {}};
    }
    return TMoxRefusal{TMoxRefusalReason::Other, Error, "the host gate of an SMB folder"};
}

// Whether the binder of a name counts as a taker of the key: one that might
// open the lock file, judged as the kernel would judge that open by it. The
// processes that have the name's socket open are judged where this process
// may see their descriptors; elsewhere every process of the name's user it
// cannot see into is (any of them might hold the socket), and a name none of
// whose processes can be seen counts.
class TTakers {
public:
    TTakers(int FolderFd, std::string_view Name) : FFolderFd(FolderFd), FName(Name) {}
    bool Counts(TSeen& One) {
        TMoxGateHolder& Holder = One.Holder;
        if (!Holder.UidKnown || Holder.Uid == 0 || Holder.Uid == ::geteuid()) {
            return true;
        }
        auto Found = FKnown.find(One.Inode);
        if (Found == FKnown.end()) {
            Found = FKnown.emplace(One.Inode, Judge(Holder.Uid, One.Inode)).first;
        }
        Holder.MayOpen = Found->second;
        return Found->second;
    }

private:
    struct TProcess {
        long long Pid = 0;
        TCredentials Who;
        bool Seen = false;  // its descriptors could be read
        std::vector<unsigned long long> Sockets;
    };

    bool Judge(uid_t Uid, unsigned long long Inode) {
        if (!FLooked) {
            FLooked = true;
            Look();
        }
        if (FAnyone) {
            return true;
        }
        bool Held = false;
        for (const TProcess& Process : FProcesses) {
            if (Process.Seen && std::find(Process.Sockets.begin(), Process.Sockets.end(), Inode) != Process.Sockets.end()) {
                Held = true;
                if (MayOpen(Process)) return true;
            }
        }
        if (Held) {
            return false;
        }
        bool Candidate = false;
        for (const TProcess& Process : FProcesses) {
            if (!Process.Seen && std::find(Process.Who.Uids.begin(), Process.Who.Uids.end(), Uid) != Process.Who.Uids.end()) {
                Candidate = true;
                if (MayOpen(Process)) return true;
            }
        }
        return !Candidate;
    }

    // An open of the file by a taker: read-only or write-only at the least,
    // and where it is missing, made in the folder. A process that holds a
    // lock of the file has opened it, whatever it may do now.
    bool MayOpen(const TProcess& Process) const {
        if (std::find(FLockers.begin(), FLockers.end(), Process.Pid) != FLockers.end()) return true;
        const TCredentials& Who = Process.Who;
        if (!MayDo(FFolder, Who, X_OK, FSelf)) return false;
        if (!FFile) return MayDo(FFolder, Who, W_OK | X_OK, FSelf);
        return MayDo(*FFile, Who, R_OK, FSelf) || MayDo(*FFile, Who, W_OK, FSelf);
    }

    void Look() {
        const std::string FolderPath = "/proc/self/fd/" + std::to_string(FFolderFd);
        struct stat Info;
        if (FolderCalls().Fstat(FFolderFd, &Info) != 0) {
            FAnyone = true;
            return;
        }
        FFolder = AccessOf(Info, FolderPath + "/.");  // the folder, not the descriptor's link
        const std::string FileName(FName);
        if (FolderCalls().FstatAt(FFolderFd, FileName.c_str(), &Info, AT_SYMLINK_NOFOLLOW) == 0) {
            FFile = AccessOf(Info, FolderPath + "/" + FileName);
            for (const TMoxFlockEntry& Lock : ReadFlockTable()) {
                if (Lock.Major == major(Info.st_dev) && Lock.Minor == minor(Info.st_dev) && Lock.Inode == Info.st_ino) {
                    FLockers.push_back(Lock.Pid);
                }
            }
        }
        // A cifs mount with noperm lets every local user open any file (the
        // server alone decides, as the mount's user).
        const std::optional<TMoxMount> Mount = MoxMountOf(FolderPath);
        const bool NoPerm = !Mount || std::find(Mount->Options.begin(), Mount->Options.end(), "noperm") != Mount->Options.end();
        FAnyone = NoPerm || (AnyoneMay(FFolder, X_OK) && (FFile ? AnyoneMay(*FFile, R_OK) || AnyoneMay(*FFile, W_OK)
                                                                : AnyoneMay(FFolder, W_OK | X_OK)));
        const std::optional<TCredentials> Self = CredentialsOf("/proc/self");
        if (FAnyone || !Self) {
            FAnyone = true;
            return;
        }
        FSelf = *Self;
        DIR* Processes = OpenDir("/proc");
        if (Processes == nullptr) {
            FAnyone = true;
            return;
        }
        while (const dirent* Entry = ::readdir(Processes)) {
            const std::string_view Number = Entry->d_name;
            long long Pid = 0;
            if (std::from_chars(Number.data(), Number.data() + Number.size(), Pid).ptr != Number.data() + Number.size()) {
                continue;
            }
            const std::string Path = "/proc/" + std::string(Number);
            std::optional<TCredentials> Who = CredentialsOf(Path);
            if (!Who) {
                continue;  // gone
            }
            TProcess Process{Pid, std::move(*Who), false, {}};
            if (DIR* Open = OpenDir(Path + "/fd"); Open != nullptr) {
                Process.Seen = true;
                while (const dirent* Fd = ::readdir(Open)) {
                    char Target[64];
                    const ssize_t Length = FolderCalls().ReadLinkAt(::dirfd(Open), Fd->d_name, Target, sizeof Target - 1);
                    unsigned long long Socket = 0;
                    if (Length > 8 && std::strncmp(Target, "socket:[", 8) == 0 &&
                        std::from_chars(Target + 8, Target + Length - 1, Socket).ec == std::errc()) {
                        Process.Sockets.push_back(Socket);
                    }
                }
                ::closedir(Open);
            }
            FProcesses.push_back(std::move(Process));
        }
        ::closedir(Processes);
    }

    int FFolderFd;
    std::string_view FName;
    std::map<unsigned long long, bool> FKnown;  // by socket
    bool FLooked = false;
    bool FAnyone = false;
    TAccess FFolder;
    std::optional<TAccess> FFile;
    TCredentials FSelf;
    std::vector<TProcess> FProcesses;
    std::vector<long long> FLockers;  // the processes that hold a lock of the file
};

// The processes that have the sockets Inodes open, from /proc/*/fd.
std::map<unsigned long long, long long> SocketOwners(const std::vector<unsigned long long>& Inodes) {
    std::map<unsigned long long, long long> Owners;
    DIR* Processes = OpenDir("/proc");
    if (Processes == nullptr) {
        return Owners;
    }
    while (const dirent* Process = ::readdir(Processes)) {
        long long Pid = 0;
        const std::string_view Number = Process->d_name;
        if (std::from_chars(Number.data(), Number.data() + Number.size(), Pid).ptr != Number.data() + Number.size()) {
            continue;
        }
        std::string Fds = "/proc/";
        Fds += Number;
        Fds += "/fd";
        DIR* Open = OpenDir(Fds);
        if (Open == nullptr) {
            continue;
        }
        while (const dirent* Entry = ::readdir(Open)) {
            char Target[64];
            const ssize_t Length = FolderCalls().ReadLinkAt(::dirfd(Open), Entry->d_name, Target, sizeof Target - 1);
            if (Length <= 8 || std::strncmp(Target, "socket:[", 8) != 0) {
                continue;
            }
            unsigned long long Inode = 0;
            (void)std::from_chars(Target + 8, Target + Length - 1, Inode);
            if (std::find(Inodes.begin(), Inodes.end(), Inode) != Inodes.end()) {
                Owners.emplace(Inode, Pid);
            }
        }
        ::closedir(Open);
    }
    ::closedir(Processes);
    return Owners;
}

}  // namespace

TMoxRefusal THostGate::Enter(int FolderFd, const struct stat& Folder, std::string_view Name, TMoxLockMode Mode,
                             bool WriteOnly, std::unique_ptr<THostGate>& Gate) {
    const std::string Prefix = GateName(Folder, Name);
    const bool Writer = Mode == TMoxLockMode::Exclusive;
    const bool OwnHandle = !Writer && WriteOnly;
    TTakers Takers(FolderFd, Name);
    std::vector<TSeen> Seen;
    std::minstd_rand Random(static_cast<std::minstd_rand::result_type>(Nonce()));
    int Met = 0;  // meetings with another taker that entered at the same moment
    for (int Race = 0;;) {
        // Who is in the way, before binding anything: the commonest answer
        // of a busy key costs one look.
        if (const int Error = Scan(Prefix, Seen); Error != 0) {
            return Failed(Error);
        }
        std::array<bool, kMoxGateReaderSlots> Used{};
        for (TSeen& One : Seen) {
            if (!Takers.Counts(One)) {
                continue;
            }
            if (Writer || One.Holder.Writer) {
                return HeldBy(One.Holder);
            }
            if (!One.Holder.OwnHandle) {
                Used[static_cast<std::size_t>(One.Holder.Slot)] = true;
            }
        }
        int Slot = -1;
        if (!Writer && !OwnHandle) {
            const auto Free = std::find(Used.begin(), Used.end(), false);
            if (Free == Used.end()) {
                // Only readers in the way, and no combination of flags left:
                // a second descriptor with one of theirs could drop that
                // reader's lock on the server. A take that waits waits here
                // as for any holder - with its deadline and its stop - and
                // gets the first place freed; one that only looks is told why.
                return TMoxRefusal{TMoxRefusalReason::HeldElsewhere, EWOULDBLOCK,
                                   "every one of the " + std::to_string(kMoxGateReaderSlots) +
                                   " places of this machine for readers that may not write the lock file of an "
                                   "SMB folder is taken (each needs open flags no other descriptor here has); a "
                                   "reader that waits gets the first place they leave"};
            }
            Slot = static_cast<int>(Free - Used.begin());
            if (Met > 0) {
                // Readers that chose the same place and both stepped back
                // would choose it again: after a meeting, any free place.
                std::vector<int> Places;
                for (int Place = 0; Place < kMoxGateReaderSlots; ++Place) {
                    if (!Used[static_cast<std::size_t>(Place)]) Places.push_back(Place);
                }
                Slot = Places[std::uniform_int_distribution<std::size_t>(0, Places.size() - 1)(Random)];
            }
        }
        int Fd = -1;
        unsigned long long Inode = 0;
        // Built by appending: g++ 12 at -O3 warns (-Wrestrict) about "r" + a
        // temporary string.
        std::string Role = Writer ? "w" : OwnHandle ? "s" : "r";
        if (!Writer && !OwnHandle) {
            Role += std::to_string(Slot);
        }
        if (const int Error = BindOwn(Prefix, Role, Fd, Inode); Error != 0) {
            return Failed(Error);
        }
        // Bound, then looked: of two takers that do this at once, at least
        // one sees the other.
        if (const int Error = Scan(Prefix, Seen); Error != 0) {
            FolderCalls().Close(Fd);
            return Failed(Error);
        }
        const TSeen* InWay = nullptr;
        for (TSeen& One : Seen) {
            if (One.Inode != Inode && Takers.Counts(One) &&
                (Writer || One.Holder.Writer || (!OwnHandle && !One.Holder.OwnHandle && One.Holder.Slot == Slot))) {
                InWay = &One;
                break;
            }
        }
        if (InWay == nullptr) {
            try {
                Gate.reset(new THostGate(Fd, Writer || OwnHandle ? 0 : kSlotFlags[static_cast<std::size_t>(Slot)],
                                         OwnHandle, Slot));
            } catch (...) {
                FolderCalls().Close(Fd);  // a failed allocation ends the take as anywhere else in it
                throw;
            }
            return {};
        }
        FolderCalls().Close(Fd);
        // Readers never keep readers out: two that met over one place try
        // again, however often they meet, and only a writer's meetings can
        // end in a refusal.
        Met = std::min(Met + 1, kRaceRounds);
        if ((Writer || InWay->Holder.Writer) && ++Race >= kRaceRounds) {
            return HeldBy(InWay->Holder);
        }
        // The other may have stepped back too: a random nap, so that the
        // two do not meet again.
        std::uniform_int_distribution<int> Micros(20, 200 * Met);
        std::this_thread::sleep_for(std::chrono::microseconds(Micros(Random)));
    }
}

std::vector<TMoxGateHolder> THostGate::Holders(int FolderFd, const struct stat& Folder, std::string_view Name) {
    std::vector<TSeen> Seen;
    if (Scan(GateName(Folder, Name), Seen) != 0) {
        return {};
    }
    TTakers Takers(FolderFd, Name);
    std::vector<unsigned long long> Inodes;
    for (TSeen& One : Seen) {
        (void)Takers.Counts(One);
        Inodes.push_back(One.Inode);
    }
    const std::map<unsigned long long, long long> Owners = Seen.empty() ? decltype(Owners)() : SocketOwners(Inodes);
    std::vector<TMoxGateHolder> Holders;
    for (TSeen& One : Seen) {
        if (const auto Found = Owners.find(One.Inode); Found != Owners.end()) {
            One.Holder.Pid = Found->second;
        }
        Holders.push_back(std::move(One.Holder));
    }
    return Holders;
}

THostGate::~THostGate() { (void)FolderCalls().Close(FFd); }

}  // namespace moxlocker_detail
