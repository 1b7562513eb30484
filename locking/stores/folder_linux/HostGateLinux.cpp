#include "HostGate.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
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

TMoxRefusal THostGate::Enter(const struct stat& Folder, std::string_view Name, TMoxLockMode Mode,
                             std::unique_ptr<THostGate>& Gate) {
    const std::string Prefix = GateName(Folder, Name);

    // The entry makes looking and entering one step: a writer that finds no
    // reader's slot bound cannot miss a reader that binds one meanwhile.
    int Entry = -1;
    const auto GiveUpAt = std::chrono::steady_clock::now() + kEntryPatience;
    auto Nap = std::chrono::microseconds(50);
    while ((Entry = Bind(Prefix, "e")) < 0) {
        if (errno != EADDRINUSE || std::chrono::steady_clock::now() > GiveUpAt) {
            return Failed(errno);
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
            Outcome = Failed(errno);
        } else {
            for (int Slot = 0; Slot < kMoxGateReaderSlots; ++Slot) {
                if (Held(Prefix, ReaderRole(Slot), Error)) {
                    Outcome = Failed(Error);
                    ::close(Inside);
                    Inside = -1;
                    break;
                }
            }
        }
    } else if (Held(Prefix, "w", Error)) {
        Outcome = Failed(Error);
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
