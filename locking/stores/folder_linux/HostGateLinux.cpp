#include "HostGate.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <sys/un.h>
#include <unistd.h>

namespace moxlocker_detail {
namespace {

// Reader slot N opens with these flags. O_SYNC includes O_DSYNC, so the six
// are distinct as the kernel keeps them in the open file's flags.
constexpr std::array<int, kMoxGateReaderSlots> kSlotFlags = {
    0, O_APPEND, O_DSYNC, O_APPEND | O_DSYNC, O_SYNC, O_APPEND | O_SYNC};

// The entry is held for a few system calls only; a taker that finds it
// busy for this long is most likely stopped inside, and the key counts as
// held.
constexpr auto kEntryPatience = std::chrono::milliseconds(200);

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
    char Prefix[64];
    std::snprintf(Prefix, sizeof Prefix, "moxlocker-gate/%016llx%016llx/",
                  static_cast<unsigned long long>(Fnv1a(0xCBF29CE484222325ULL, Text)),
                  static_cast<unsigned long long>(Fnv1a(0x84222325CBF29CE4ULL, Text)));
    return Prefix;
}

// The role of reader slot N: "r0", "r1"...
std::string ReaderRole(int Slot) {
    char Role[16];
    std::snprintf(Role, sizeof Role, "r%d", Slot);
    return Role;
}

// Binds a new socket to the abstract name Prefix + Role. Returns the socket,
// or -1 with errno (EADDRINUSE: somebody holds that name).
int Bind(const std::string& Prefix, const std::string& Role) {
    struct sockaddr_un Address {};
    Address.sun_family = AF_UNIX;
    // Abstract: a leading NUL, no file anywhere, and the length says where it ends.
    const int Size = std::snprintf(Address.sun_path + 1, sizeof Address.sun_path - 1, "%s%s",
                                   Prefix.c_str(), Role.c_str());
    const auto Length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 +
                                               static_cast<std::size_t>(Size));
    const int Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) {
        return -1;
    }
    if (::bind(Fd, reinterpret_cast<const struct sockaddr*>(&Address), Length) != 0) {
        const int Error = errno;
        ::close(Fd);
        errno = Error;
        return -1;
    }
    return Fd;
}

// The user of the socket bound to the abstract name Full (without its
// leading NUL), from the kernel's table of Unix sockets (sock_diag, which
// every user may read); nothing when it cannot be told (the name was let go
// meanwhile, or the kernel has no such table).
std::optional<uid_t> BinderOf(const std::string& Full) {
    const int Fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (Fd < 0) {
        return std::nullopt;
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
    std::optional<uid_t> Found;
    if (::sendto(Fd, &Message, sizeof Message, 0, reinterpret_cast<const struct sockaddr*>(&Kernel),
                 sizeof Kernel) != static_cast<ssize_t>(sizeof Message)) {
        ::close(Fd);
        return std::nullopt;
    }
    std::vector<char> Buffer(32768);
    for (bool Done = false; !Done;) {
        const ssize_t Length = ::recv(Fd, Buffer.data(), Buffer.size(), 0);
        if (Length < 0 && errno == EINTR) {
            continue;
        }
        if (Length <= 0) {
            break;
        }
        const auto Size = static_cast<std::size_t>(Length);
        for (std::size_t At = 0; At + sizeof(struct nlmsghdr) <= Size;) {
            struct nlmsghdr Header;
            std::memcpy(&Header, Buffer.data() + At, sizeof Header);
            if (Header.nlmsg_len < sizeof Header || At + Header.nlmsg_len > Size ||
                Header.nlmsg_type == NLMSG_DONE || Header.nlmsg_type == NLMSG_ERROR) {
                Done = true;
                break;
            }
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
            if (Uid && Name.size() == Full.size() + 1 && Name.front() == '\0' && Name.substr(1) == Full) {
                Found = Uid;
            }
            At += NLMSG_ALIGN(Header.nlmsg_len);
        }
    }
    ::close(Fd);
    return Found;
}

// Whether the mode bits of Info let user Uid (in Groups, when they are
// known) do What: R_OK, W_OK or X_OK, or several of them.
bool ModeAllows(const struct stat& Info, uid_t Uid, const std::optional<std::vector<gid_t>>& Groups, int What) {
    const auto Has = [&](mode_t Read, mode_t Write, mode_t Search) {
        return ((What & R_OK) == 0 || (Info.st_mode & Read) != 0) &&
               ((What & W_OK) == 0 || (Info.st_mode & Write) != 0) &&
               ((What & X_OK) == 0 || (Info.st_mode & Search) != 0);
    };
    if (Info.st_uid == Uid) {
        return Has(S_IRUSR, S_IWUSR, S_IXUSR);
    }
    const bool InGroup = Groups && std::find(Groups->begin(), Groups->end(), Info.st_gid) != Groups->end();
    if (InGroup) {
        return Has(S_IRGRP, S_IWGRP, S_IXGRP);
    }
    // Groups unknown (a user with no entry): the group's bits may be its.
    return Has(S_IROTH, S_IWOTH, S_IXOTH) || (!Groups && Has(S_IRGRP, S_IWGRP, S_IXGRP));
}

bool HasAccessList(const std::string& Path) {
    return ::getxattr(Path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// Whether user Uid might open the lock file Name in the folder open at
// FolderFd: false only where the modes of the folder and the file, as they
// are now, plainly forbid it (and no access list could allow it).
bool MightOpen(uid_t Uid, int FolderFd, std::string_view Name) {
    if (Uid == 0 || Uid == ::geteuid()) {
        return true;
    }
    std::optional<std::vector<gid_t>> Groups;
    std::vector<char> Buffer(4096);
    struct passwd Entry;
    struct passwd* User = nullptr;
    if (::getpwuid_r(Uid, &Entry, Buffer.data(), Buffer.size(), &User) == 0 && User != nullptr) {
        int Count = 64;
        std::vector<gid_t> List(static_cast<std::size_t>(Count));
        if (::getgrouplist(User->pw_name, User->pw_gid, List.data(), &Count) < 0 && Count > 64) {
            List.resize(static_cast<std::size_t>(Count));
            (void)::getgrouplist(User->pw_name, User->pw_gid, List.data(), &Count);
        }
        List.resize(static_cast<std::size_t>(std::max(Count, 0)));
        Groups = std::move(List);
    }
    const std::string FolderPath = "/proc/self/fd/" + std::to_string(FolderFd);
    struct stat Now;
    if (HasAccessList(FolderPath) || ::fstat(FolderFd, &Now) != 0) {
        return true;
    }
    if (!ModeAllows(Now, Uid, Groups, X_OK)) {
        return false;
    }
    struct stat File;
    const std::string FileName(Name);
    if (::fstatat(FolderFd, FileName.c_str(), &File, AT_SYMLINK_NOFOLLOW) != 0) {
        return ModeAllows(Now, Uid, Groups, W_OK | X_OK);  // it would have to create it
    }
    return HasAccessList(FolderPath + "/" + FileName) || ModeAllows(File, Uid, Groups, R_OK);
}

// Where a gate name (Prefix + Role) that somebody holds keeps a taker out:
// the refusal names the user who holds it. A user whom the modes forbid to
// open the lock file cannot be inside with it, so the key is not held: the
// refusal then says that a name of the gate is blocked, not "in use".
TMoxRefusal Blocked(const std::string& Prefix, const std::string& Role, int FolderFd, std::string_view Name) {
    TMoxRefusal Refusal{TMoxRefusalReason::HeldElsewhere, EWOULDBLOCK, {}};
    const std::optional<uid_t> Uid = BinderOf(Prefix + Role);
    if (!Uid) {
        return Refusal;
    }
    Refusal.Detail = "the host gate name @" + Prefix + Role + " is held by uid " + std::to_string(*Uid);
    if (!MightOpen(*Uid, FolderFd, Name)) {
        Refusal.Reason = TMoxRefusalReason::Other;
        Refusal.Error = EADDRINUSE;
        Refusal.Detail += ", who may not open the lock file: the key is blocked on this machine until it lets go";
    }
    return Refusal;
}

TMoxRefusal Failed(int Error) {
    if (Error == EADDRINUSE) {
        return TMoxRefusal{TMoxRefusalReason::HeldElsewhere, EWOULDBLOCK, {}};
    }
    if (Error == EMFILE || Error == ENFILE) {
        return TMoxRefusal{TMoxRefusalReason::TooManyOpenFiles, Error, {}};
    }
    return TMoxRefusal{TMoxRefusalReason::Other, Error, "the host gate of an SMB folder"};
}

// Whether somebody holds Prefix + Role now: a bind that succeeds is undone at once.
bool Held(const std::string& Prefix, const std::string& Role, int& Error) {
    const int Fd = Bind(Prefix, Role);
    if (Fd >= 0) {
        ::close(Fd);
        return false;
    }
    Error = errno;
    return true;
}

}  // namespace

TMoxRefusal THostGate::Enter(int FolderFd, const struct stat& Folder, std::string_view Name, TMoxLockMode Mode,
                             std::unique_ptr<THostGate>& Gate) {
    const std::string Prefix = GateName(Folder, Name);
    const auto BlockedBy = [&](const std::string& Role) { return Blocked(Prefix, Role, FolderFd, Name); };

    // The entry makes looking and entering one step: a writer that finds no
    // reader's slot bound cannot miss a reader that binds one meanwhile.
    int Entry = -1;
    const auto GiveUpAt = std::chrono::steady_clock::now() + kEntryPatience;
    auto Nap = std::chrono::microseconds(50);
    while ((Entry = Bind(Prefix, "e")) < 0) {
        if (errno != EADDRINUSE) {
            return Failed(errno);
        }
        if (std::chrono::steady_clock::now() > GiveUpAt) {
            return BlockedBy("e");
        }
        std::this_thread::sleep_for(Nap);
        Nap = std::min(Nap * 2, std::chrono::microseconds(2000));
    }

    TMoxRefusal Outcome{TMoxRefusalReason::HeldElsewhere, EWOULDBLOCK, {}};
    int Inside = -1;
    int Flags = 0;
    int Error = 0;
    if (Mode == TMoxLockMode::Exclusive) {
        Inside = Bind(Prefix, "w");
        if (Inside < 0) {
            Outcome = errno == EADDRINUSE ? BlockedBy("w") : Failed(errno);
        } else {
            for (int Slot = 0; Slot < kMoxGateReaderSlots; ++Slot) {
                if (Held(Prefix, ReaderRole(Slot), Error)) {
                    Outcome = Error == EADDRINUSE ? BlockedBy(ReaderRole(Slot)) : Failed(Error);
                    ::close(Inside);
                    Inside = -1;
                    break;
                }
            }
        }
    } else if (Held(Prefix, "w", Error)) {
        Outcome = Error == EADDRINUSE ? BlockedBy("w") : Failed(Error);
    } else {
        for (int Slot = 0; Slot < kMoxGateReaderSlots && Inside < 0; ++Slot) {
            Inside = Bind(Prefix, ReaderRole(Slot));
            if (Inside >= 0) {
                Flags = kSlotFlags[static_cast<std::size_t>(Slot)];
            } else if (errno != EADDRINUSE) {
                Outcome = Failed(errno);
                break;
            }
        }
        if (Inside < 0 && Outcome.Reason == TMoxRefusalReason::HeldElsewhere) {
            // Every reader's place is bound. Blocked, rather than held, only
            // when none of them may be a reader inside.
            bool AllBlocked = true;
            for (int Slot = 0; Slot < kMoxGateReaderSlots; ++Slot) {
                TMoxRefusal Slotted = BlockedBy(ReaderRole(Slot));
                AllBlocked = AllBlocked && Slotted.Reason == TMoxRefusalReason::Other;
                if (Slot == 0 || Slotted.Reason == TMoxRefusalReason::HeldElsewhere) {
                    Outcome = std::move(Slotted);
                }
                if (!AllBlocked) {
                    break;
                }
            }
        }
    }
    ::close(Entry);
    if (Inside < 0) {
        return Outcome;
    }
    try {
        Gate.reset(new THostGate(Inside, Flags));
    } catch (...) {
        ::close(Inside);  // a failed allocation ends the take as anywhere else in it
        throw;
    }
    return {};
}

THostGate::~THostGate() { ::close(FFd); }

}  // namespace moxlocker_detail
