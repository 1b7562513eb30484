#include "GateShare.h"
#include "QuietThread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace moxlocker_detail {
namespace {

constexpr std::string_view kRequest = "moxlocker-gate-share/1";
constexpr std::string_view kAnswer = "moxlocker-gate-file/1";
// How long a reader waits for the holders' answers. A holder of a library
// that shares nothing never reads the request.
constexpr auto kAnswerWait = std::chrono::milliseconds(250);
// How many holders are asked at once, at most.
constexpr std::size_t kMaxAsked = 64;

// The descriptors that came with one message.
struct TPassed {
    int Fds[4];
    std::size_t Count = 0;
    ~TPassed() {
        for (std::size_t At = 0; At < Count; ++At) {
            if (Fds[At] >= 0) {
                ::close(Fds[At]);
            }
        }
    }
    int Take(std::size_t At) noexcept { return std::exchange(Fds[At], -1); }
};

// Receives one message of up to Size bytes into Data and the descriptors
// that came with it (close-on-exec). -1 when there was none to receive.
ssize_t Receive(int Socket, char* Data, std::size_t Size, TPassed& Passed) noexcept {
    struct iovec Part = {Data, Size};
    alignas(struct cmsghdr) char Control[CMSG_SPACE(sizeof(int) * 4)];
    struct msghdr Message {};
    Message.msg_iov = &Part;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = sizeof Control;
    ssize_t Length;
    do {
        Length = ::recvmsg(Socket, &Message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (Length < 0 && errno == EINTR);
    if (Length < 0) {
        return -1;
    }
    // Descriptors that did not fit (MSG_CTRUNC) were closed by the kernel.
    for (struct cmsghdr* Part2 = CMSG_FIRSTHDR(&Message); Part2 != nullptr; Part2 = CMSG_NXTHDR(&Message, Part2)) {
        if (Part2->cmsg_level == SOL_SOCKET && Part2->cmsg_type == SCM_RIGHTS) {
            const std::size_t Count = (Part2->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t At = 0; At < Count && Passed.Count < std::size(Passed.Fds); ++At) {
                std::memcpy(&Passed.Fds[Passed.Count++], CMSG_DATA(Part2) + At * sizeof(int), sizeof(int));
            }
        }
    }
    return Length;
}

// Sends Text with two descriptors. Never blocks.
bool SendWith(int Socket, const struct sockaddr_un* To, socklen_t ToLength, std::string_view Text, int First,
              int Second) {
    struct iovec Part = {const_cast<char*>(Text.data()), Text.size()};
    alignas(struct cmsghdr) char Control[CMSG_SPACE(sizeof(int) * 2)] = {};
    struct msghdr Message {};
    Message.msg_name = const_cast<struct sockaddr_un*>(To);
    Message.msg_namelen = To != nullptr ? ToLength : 0;
    Message.msg_iov = &Part;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = sizeof Control;
    struct cmsghdr* Head = CMSG_FIRSTHDR(&Message);
    Head->cmsg_level = SOL_SOCKET;
    Head->cmsg_type = SCM_RIGHTS;
    Head->cmsg_len = CMSG_LEN(sizeof(int) * 2);
    const int Both[2] = {First, Second};
    std::memcpy(CMSG_DATA(Head), Both, sizeof Both);
    ssize_t Sent;
    do {
        Sent = ::sendmsg(Socket, &Message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (Sent < 0 && errno == EINTR);
    return Sent == static_cast<ssize_t>(Text.size());
}

// Whether Fd is an open of the file Dev/Ino that can be read through: what a
// process can show only if it could open the file itself.
bool ReadableOpenOf(int Fd, dev_t Dev, ino_t Ino) {
    struct stat Info;
    const int Flags = ::fcntl(Fd, F_GETFL);
    return Flags >= 0 && (Flags & O_PATH) == 0 && (Flags & O_ACCMODE) != O_WRONLY && ::fstat(Fd, &Info) == 0 &&
           S_ISREG(Info.st_mode) && Info.st_dev == Dev && Info.st_ino == Ino;
}

// Takes an answer from Answers, the way back from the holder bound at
// Address: true with its two descriptors once they are checked.
bool Take(int Answers, const struct sockaddr_un& Address, socklen_t Length, const struct stat& ProofInfo, int& File,
          int& Socket) noexcept {
    TPassed Fds;
    char Text[64];
    const ssize_t Size = Receive(Answers, Text, sizeof Text, Fds);
    if (Size != static_cast<ssize_t>(kAnswer.size()) || std::string_view(Text, kAnswer.size()) != kAnswer ||
        Fds.Count != 2) {
        return false;
    }
    // The held descriptor: that very file, read-only, as a place's is.
    const int Flags = ::fcntl(Fds.Fds[0], F_GETFL);
    if (!ReadableOpenOf(Fds.Fds[0], ProofInfo.st_dev, ProofInfo.st_ino) || (Flags & O_ACCMODE) != O_RDONLY) {
        return false;
    }
    // The socket bound to the very name asked: it keeps that place taken.
    struct sockaddr_un Bound {};
    socklen_t BoundLength = sizeof Bound;
    int Type = 0;
    socklen_t TypeLength = sizeof Type;
    if (::getsockname(Fds.Fds[1], reinterpret_cast<struct sockaddr*>(&Bound), &BoundLength) != 0 ||
        BoundLength != Length || Bound.sun_family != AF_UNIX ||
        std::memcmp(Bound.sun_path, Address.sun_path, Length - offsetof(struct sockaddr_un, sun_path)) != 0 ||
        ::getsockopt(Fds.Fds[1], SOL_SOCKET, SO_TYPE, &Type, &TypeLength) != 0 || Type != SOCK_DGRAM) {
        return false;
    }
    File = Fds.Take(0);
    Socket = Fds.Take(1);
    return true;
}

class TShareServer {
public:
    static TShareServer& Instance() {
        // Never destroyed: its thread may still be polling while the program exits.
        static TShareServer* const Instance = new TShareServer;
        return *Instance;
    }

    bool Offer(int Socket, int File, dev_t Dev, ino_t Ino) noexcept {
        std::lock_guard Lock(FMutex);
        try {
            if (FEvent < 0) {
                FEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (FEvent < 0) {
                    return false;
                }
            }
            FOffers.push_back(TOffer{Socket, File, Dev, Ino, false});
            if (!FRunning) {
                StartQuietThread(&TShareServer::Run, this, FGeneration);
                FRunning = true;
            }
        } catch (...) {
            FOffers.erase(std::remove_if(FOffers.begin(), FOffers.end(),
                                         [&](const TOffer& One) { return One.Socket == Socket; }),
                          FOffers.end());
            return false;
        }
        Changed();
        return true;
    }

    bool Withdraw(int Socket) noexcept {
        std::unique_lock Lock(FMutex);
        const auto Found = std::find_if(FOffers.begin(), FOffers.end(),
                                        [&](const TOffer& One) { return One.Socket == Socket; });
        if (Found == FOffers.end()) {
            return false;
        }
        const bool Passed = Found->Passed;
        FOffers.erase(Found);
        if (FRunning) {
            // The thread may be in poll on this socket, which keeps it -
            // and its name - alive until poll returns: wait for the thread
            // to come back and leave it out.
            const unsigned long Change = Changed();
            FPolled.wait(Lock, [&] { return FSeen >= Change || !FRunning; });
        }
        return Passed;
    }

private:
    struct TOffer {
        int Socket;
        int File;
        dev_t Dev;
        ino_t Ino;
        bool Passed;
    };

    TShareServer() {
        ::pthread_atfork([] { Instance().FMutex.lock(); }, [] { Instance().FMutex.unlock(); },
                         [] {
                             // The child has no thread and offers nothing:
                             // what it inherited is the parent's to serve.
                             TShareServer& Self = Instance();
                             new (&Self.FPolled) std::condition_variable;
                             Self.FOffers.clear();
                             Self.FRunning = false;
                             ++Self.FGeneration;
                             if (Self.FEvent >= 0) {
                                 ::close(Self.FEvent);
                                 Self.FEvent = -1;
                             }
                             Self.FMutex.unlock();
                         });
    }

    // Under FMutex: tells the thread that the offers changed.
    unsigned long Changed() noexcept {
        const std::uint64_t One = 1;
        (void)!::write(FEvent, &One, sizeof One);
        return ++FChange;
    }

    void Run(unsigned long Generation) noexcept {
        try {
            Loop(Generation);
        } catch (...) {
            // No memory for the list to poll: the offers stay unserved (a
            // reader that asks is refused as before), and nobody waits for
            // this thread any more.
            std::lock_guard Lock(FMutex);
            if (FGeneration == Generation) {
                FRunning = false;
                FPolled.notify_all();
            }
        }
    }

    void Loop(unsigned long Generation) {
        std::vector<struct pollfd> Polled;
        std::unique_lock Lock(FMutex);
        for (;;) {
            if (FGeneration != Generation) {
                return;
            }
            FSeen = FChange;
            FPolled.notify_all();
            Polled.clear();
            Polled.push_back({FEvent, POLLIN, 0});
            for (const TOffer& One : FOffers) {
                Polled.push_back({One.Socket, POLLIN, 0});
            }
            Lock.unlock();
            // Nobody asks for most of a hold's life: this sleeps in the
            // kernel until somebody does, or the offers change.
            const int Ready = ::poll(Polled.data(), Polled.size(), -1);
            Lock.lock();
            if (Ready <= 0 || FGeneration != Generation) {
                continue;
            }
            if ((Polled[0].revents & POLLIN) != 0) {
                std::uint64_t Count;
                (void)!::read(FEvent, &Count, sizeof Count);
            }
            for (std::size_t At = 1; At < Polled.size(); ++At) {
                if (Polled[At].revents == 0) {
                    continue;
                }
                // Only a socket that is still offered: a withdrawn one may be
                // closed by now, its number another file's.
                const auto Found = std::find_if(FOffers.begin(), FOffers.end(), [&](const TOffer& One) {
                    return One.Socket == Polled[At].fd;
                });
                if (Found != FOffers.end()) {
                    Serve(*Found);
                }
            }
        }
    }

    // One request from Offer's socket. Anybody may send to a gate name; what
    // does not come with a readable open of the held file is dropped.
    static void Serve(TOffer& Offer) noexcept {
        char Text[64];
        TPassed Fds;
        const ssize_t Length = Receive(Offer.Socket, Text, sizeof Text, Fds);
        if (Length == static_cast<ssize_t>(kRequest.size()) &&
            std::string_view(Text, static_cast<std::size_t>(Length)) == kRequest && Fds.Count == 2 &&
            ReadableOpenOf(Fds.Fds[0], Offer.Dev, Offer.Ino)) {
            // Counted as passed before it is sent: the other may hold the
            // key through it as soon as it arrives.
            Offer.Passed = true;
            (void)SendWith(Fds.Fds[1], nullptr, 0, kAnswer, Offer.File, Offer.Socket);
        }
    }

    std::mutex FMutex;
    std::condition_variable FPolled;
    std::vector<TOffer> FOffers;
    int FEvent = -1;
    bool FRunning = false;
    unsigned long FGeneration = 0;
    unsigned long FChange = 0;  // counts the changes of FOffers
    unsigned long FSeen = 0;    // the last change the thread polls with
};

}  // namespace

bool OfferReaderFile(int Socket, int File, dev_t Dev, ino_t Ino) noexcept {
    return TShareServer::Instance().Offer(Socket, File, Dev, Ino);
}

bool WithdrawReaderFile(int Socket) noexcept { return TShareServer::Instance().Withdraw(Socket); }

int AskForReaderFile(const std::vector<std::string>& Names, int Proof, const struct stat& ProofInfo, int& File,
                     int& Socket) noexcept {
    // Our ends of the answers' ways, one per name asked.
    struct TAsked {
        int Answers = -1;
        struct sockaddr_un Address {};
        socklen_t Length = 0;
    };
    TAsked Asked[kMaxAsked];
    struct pollfd Polled[kMaxAsked];
    std::size_t Count = 0;
    const int Sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (std::size_t At = 0; Sender >= 0 && At < Names.size() && Count < kMaxAsked; ++At) {
        TAsked& One = Asked[Count];
        const std::string& Name = Names[At];
        if (Name.size() + 1 > sizeof One.Address.sun_path) {
            continue;
        }
        One.Address.sun_family = AF_UNIX;
        std::memcpy(One.Address.sun_path + 1, Name.data(), Name.size());
        One.Length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + Name.size());
        int Pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, Pair) != 0) {
            break;
        }
        const bool Sent = SendWith(Sender, &One.Address, One.Length, kRequest, Proof, Pair[1]);
        // Our end of the answer's way only: should the holder go without
        // answering, its copy goes with its socket and the wait ends.
        ::close(Pair[1]);
        if (!Sent) {
            ::close(Pair[0]);
            continue;
        }
        One.Answers = Pair[0];
        Polled[Count] = {Pair[0], POLLIN, 0};
        ++Count;
    }
    if (Sender >= 0) {
        ::close(Sender);
    }
    // All at once: a holder of a library that shares nothing never reads
    // its request, and asking one after another would wait for each.
    int Found = -1;
    const auto Until = std::chrono::steady_clock::now() + kAnswerWait;
    std::size_t Open = Count;
    while (Found < 0 && Open > 0) {
        const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - std::chrono::steady_clock::now());
        const int Ready = ::poll(Polled, Count, static_cast<int>(std::max<long long>(Left.count(), 0)));
        if (Ready < 0 && errno == EINTR) {
            continue;
        }
        if (Ready <= 0) {
            break;
        }
        for (std::size_t At = 0; At < Count && Found < 0; ++At) {
            if (Polled[At].revents == 0) {
                continue;
            }
            Polled[At].fd = -1;  // answered, or gone: not polled again
            --Open;
            if (Take(Asked[At].Answers, Asked[At].Address, Asked[At].Length, ProofInfo, File, Socket)) {
                Found = static_cast<int>(At);
            }
        }
    }
    for (std::size_t At = 0; At < Count; ++At) {
        ::close(Asked[At].Answers);  // late answers are dropped with them
    }
    if (Found < 0) {
        return -1;
    }
    // The index among Names, which skipped none that was asked.
    for (std::size_t At = 0, Seen = 0; At < Names.size(); ++At) {
        if (Names[At].size() + 1 <= sizeof Asked[0].Address.sun_path && Seen++ == static_cast<std::size_t>(Found)) {
            return static_cast<int>(At);
        }
    }
    return -1;
}

}  // namespace moxlocker_detail
