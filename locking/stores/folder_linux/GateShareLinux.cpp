#include "GateShare.h"
#include "QuietThread.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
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

// The descriptors that came with one message, closed with it.
struct TPassed {
    int Fds[4];
    std::size_t Count = 0;
    TPassed() = default;
    TPassed(const TPassed&) = delete;
    TPassed& operator=(const TPassed&) = delete;
    ~TPassed() { CloseAll(); }
    void CloseAll() noexcept {
        for (std::size_t At = 0; At < Count; ++At) {
            if (Fds[At] >= 0) {
                ::close(Fds[At]);
            }
        }
        Count = 0;
    }
    int Take(std::size_t At) noexcept { return std::exchange(Fds[At], -1); }
};

// One recvmsg of Socket into Data and Control (either may be empty), never
// blocking; Message then tells what came.
ssize_t ReceiveInto(int Socket, void* Data, std::size_t Size, void* Control, std::size_t ControlSize, int Flags,
                    struct msghdr& Message) noexcept {
    struct iovec Part = {Data, Size};
    Message = {};
    Message.msg_iov = &Part;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = ControlSize;
    ssize_t Length;
    do {
        Length = ::recvmsg(Socket, &Message, Flags | MSG_DONTWAIT);
    } while (Length < 0 && errno == EINTR);
    Message.msg_iov = nullptr;  // Part is gone with this call
    Message.msg_iovlen = 0;
    return Length;
}

// The user who sent the next message of Socket (which has SO_PASSCRED), as
// the kernel tells it, looked at without taking in anything it carries:
// descriptors that do not fit the room given are let go by the kernel
// unseen. False when nothing is there or it came without credentials.
bool PeekSender(int Socket, uid_t& Uid) noexcept {
    char Byte;
    alignas(struct cmsghdr) char Control[CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr Message;
    if (ReceiveInto(Socket, &Byte, 1, Control, sizeof Control, MSG_PEEK, Message) < 0) {
        return false;
    }
    for (struct cmsghdr* Head = CMSG_FIRSTHDR(&Message); Head != nullptr; Head = CMSG_NXTHDR(&Message, Head)) {
        if (Head->cmsg_level == SOL_SOCKET && Head->cmsg_type == SCM_CREDENTIALS &&
            Head->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred Sender;
            std::memcpy(&Sender, CMSG_DATA(Head), sizeof Sender);
            Uid = Sender.uid;
            return true;
        }
    }
    return false;
}

// Takes the next message of Socket and lets go of what it carries unseen.
void Drop(int Socket) noexcept {
    char Byte;
    struct msghdr Message;
    (void)ReceiveInto(Socket, &Byte, 1, nullptr, 0, 0, Message);
}

// Receives one message of up to Size bytes into Data and the descriptors
// that came with it (close-on-exec). -1 when there was none to receive.
ssize_t Receive(int Socket, char* Data, std::size_t Size, TPassed& Passed) noexcept {
    alignas(struct cmsghdr) char Control[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(sizeof(int) * 4)];
    struct msghdr Message;
    const ssize_t Length = ReceiveInto(Socket, Data, Size, Control, sizeof Control, MSG_CMSG_CLOEXEC, Message);
    if (Length < 0) {
        return -1;
    }
    // Descriptors that did not fit (MSG_CTRUNC) were let go by the kernel.
    for (struct cmsghdr* Head = CMSG_FIRSTHDR(&Message); Head != nullptr; Head = CMSG_NXTHDR(&Message, Head)) {
        if (Head->cmsg_level == SOL_SOCKET && Head->cmsg_type == SCM_RIGHTS) {
            const std::size_t Count = (Head->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t At = 0; At < Count && Passed.Count < std::size(Passed.Fds); ++At) {
                std::memcpy(&Passed.Fds[Passed.Count++], CMSG_DATA(Head) + At * sizeof(int), sizeof(int));
            }
        }
    }
    return Length;
}

// Sends Text with two descriptors. Never blocks.
bool SendWith(int Socket, const struct sockaddr_un* To, socklen_t ToLength, std::string_view Text, int First,
              int Second) noexcept {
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

// The file an open descriptor is of, as the kernel keeps it for the open
// file (/proc/self/fdinfo: no file system is asked), and how it was opened.
struct TOpenOf {
    unsigned long long Mount = 0;
    unsigned long long Inode = 0;
    int Flags = -1;
    bool Known() const noexcept { return Mount != 0 && Inode != 0 && Flags >= 0; }
    bool SameFile(const TOpenOf& Other) const noexcept {
        return Known() && Other.Known() && Mount == Other.Mount && Inode == Other.Inode;
    }
    // An open that reads: what only a process that may open the file can show.
    bool Readable() const noexcept { return Flags >= 0 && (Flags & O_PATH) == 0 && (Flags & O_ACCMODE) != O_WRONLY; }
};

TOpenOf OpenOf(int Fd) noexcept {
    TOpenOf Open;
    Open.Flags = ::fcntl(Fd, F_GETFL);
    char Path[48];
    std::snprintf(Path, sizeof Path, "/proc/self/fdinfo/%d", Fd);
    const int Info = ::open(Path, O_RDONLY | O_CLOEXEC);
    if (Info < 0) {
        return Open;
    }
    char Text[512];
    ssize_t Length;
    do {
        Length = ::read(Info, Text, sizeof Text - 1);
    } while (Length < 0 && errno == EINTR);
    ::close(Info);
    const std::string_view All(Text, Length > 0 ? static_cast<std::size_t>(Length) : 0);
    const auto Field = [&](std::string_view Name, unsigned long long& Value) {
        for (std::size_t At = 0; At < All.size();) {
            const std::size_t End = std::min(All.find('\n', At), All.size());
            std::string_view Line = All.substr(At, End - At);
            if (Line.substr(0, Name.size()) == Name) {
                Line.remove_prefix(Name.size());
                Line.remove_prefix(std::min(Line.find_first_not_of(" \t"), Line.size()));
                (void)std::from_chars(Line.data(), Line.data() + Line.size(), Value);
                return;
            }
            At = End + 1;
        }
    };
    Field("mnt_id:", Open.Mount);
    Field("ino:", Open.Inode);
    return Open;
}

// Takes an answer from Answers, the way back from the holder bound at
// Address (Asked tells whose answer counts): true with its two descriptors
// once they are checked.
bool Take(int Answers, const TReaderToAsk& Asked, const struct sockaddr_un& Address, socklen_t Length,
          const TOpenOf& Proof, int& File, int& Socket) noexcept {
    uid_t Sender = 0;
    if (!PeekSender(Answers, Sender) || (Asked.UidKnown && Sender != Asked.Uid)) {
        Drop(Answers);
        return false;
    }
    TPassed Fds;
    char Text[64];
    const ssize_t Size = Receive(Answers, Text, sizeof Text, Fds);
    if (Size != static_cast<ssize_t>(kAnswer.size()) || std::string_view(Text, kAnswer.size()) != kAnswer ||
        Fds.Count != 2) {
        return false;
    }
    // The held descriptor: that very file, read-only, as a place's is.
    const TOpenOf Held = OpenOf(Fds.Fds[0]);
    if (!Held.SameFile(Proof) || (Held.Flags & O_ACCMODE) != O_RDONLY || (Held.Flags & O_PATH) != 0) {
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

    bool Add(int Socket, int File, std::function<bool(uid_t)>&& IsTaker) noexcept {
        const TOpenOf Open = OpenOf(File);
        const int On = 1;
        // Requests then carry their sender's user, as the kernel tells it.
        if (!Open.Known() || ::setsockopt(Socket, SOL_SOCKET, SO_PASSCRED, &On, sizeof On) != 0) {
            return false;
        }
        std::lock_guard Lock(FMutex);
        try {
            if (FEvent < 0) {
                FEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                if (FEvent < 0) {
                    return false;
                }
            }
            FOffers.push_back(std::make_shared<TOffer>(TOffer{Socket, File, Open, std::move(IsTaker), false}));
            if (!FRunning) {
                StartQuietThread(&TShareServer::Run, this, FGeneration);
                FRunning = true;
            }
        } catch (...) {
            std::erase_if(FOffers, [&](const std::shared_ptr<TOffer>& One) { return One->Socket == Socket; });
            return false;
        }
        Changed();
        return true;
    }

    bool Remove(int Socket) noexcept {
        std::unique_lock Lock(FMutex);
        const auto Found = std::find_if(FOffers.begin(), FOffers.end(),
                                        [&](const std::shared_ptr<TOffer>& One) { return One->Socket == Socket; });
        if (Found == FOffers.end()) {
            return false;
        }
        const bool Passed = (*Found)->Passed;
        FOffers.erase(Found);
        // The thread may be in poll on this socket, which keeps it - and its
        // name - alive until poll returns: wait for the thread to come back
        // and leave it out. A thread held up elsewhere (a close: see the
        // header) polls nothing, and the list it polls next is made without
        // this offer.
        const unsigned long Change = Changed();
        FPolled.wait(Lock, [&] { return !FInPoll || FSeen >= Change || !FRunning; });
        return Passed;
    }

private:
    struct TOffer {
        int Socket;
        int File;
        TOpenOf Open;
        std::function<bool(uid_t)> IsTaker;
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
                             Self.FInPoll = false;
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
        if (FEvent >= 0) {
            const std::uint64_t One = 1;
            (void)!::write(FEvent, &One, sizeof One);
        }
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
                FInPoll = false;
                FPolled.notify_all();
            }
        }
    }

    void Loop(unsigned long Generation) {
        std::vector<struct pollfd> Polled;
        std::vector<std::shared_ptr<TOffer>> Offers;
        std::unique_lock Lock(FMutex);
        for (;;) {
            if (FGeneration != Generation) {
                return;
            }
            Polled.clear();
            Offers = FOffers;
            Polled.push_back({FEvent, POLLIN, 0});
            for (const auto& One : Offers) {
                Polled.push_back({One->Socket, POLLIN, 0});
            }
            FSeen = FChange;
            FInPoll = true;
            Lock.unlock();
            // Nobody asks for most of a hold's life: this sleeps in the
            // kernel until somebody does, or the offers change.
            const int Ready = ::poll(Polled.data(), Polled.size(), -1);
            Lock.lock();
            FInPoll = false;
            FPolled.notify_all();
            if (Ready <= 0 || FGeneration != Generation) {
                continue;
            }
            if ((Polled[0].revents & POLLIN) != 0) {
                std::uint64_t Count;
                (void)!::read(FEvent, &Count, sizeof Count);
            }
            for (std::size_t At = 1; At < Polled.size(); ++At) {
                // Only an offer that still stands: a withdrawn one's socket
                // may be closed by now, its number another file's.
                const std::shared_ptr<TOffer>& One = Offers[At - 1];
                if (Polled[At].revents == 0 ||
                    std::find(FOffers.begin(), FOffers.end(), One) == FOffers.end()) {
                    continue;
                }
                TPassed Received;
                Serve(*One, Received);
                // What came is closed without the lock: a close that a
                // sender's file system holds up holds up no give-up.
                Lock.unlock();
                Received.CloseAll();
                Lock.lock();
                if (FGeneration != Generation) {
                    return;
                }
            }
        }
    }

    // One request to Offer's socket, under FMutex. Anybody may send to a
    // gate name; what does not come from a taker of the key with a readable
    // open of the held file is dropped.
    static void Serve(TOffer& Offer, TPassed& Received) noexcept {
        uid_t Sender = 0;
        bool Taker = false;
        if (PeekSender(Offer.Socket, Sender)) {
            try {
                Taker = Offer.IsTaker(Sender);
            } catch (...) {
                Taker = false;  // not known to be a taker: nothing is taken in
            }
        }
        if (!Taker) {
            Drop(Offer.Socket);
            return;
        }
        char Text[64];
        const ssize_t Length = Receive(Offer.Socket, Text, sizeof Text, Received);
        if (Length != static_cast<ssize_t>(kRequest.size()) ||
            std::string_view(Text, static_cast<std::size_t>(Length)) != kRequest || Received.Count != 2) {
            return;
        }
        const TOpenOf Proof = OpenOf(Received.Fds[0]);
        if (Proof.SameFile(Offer.Open) && Proof.Readable()) {
            // Counted as passed before it is sent: the other may hold the
            // key through it as soon as it arrives.
            Offer.Passed = true;
            (void)SendWith(Received.Fds[1], nullptr, 0, kAnswer, Offer.File, Offer.Socket);
        }
    }

    std::mutex FMutex;
    std::condition_variable FPolled;
    std::vector<std::shared_ptr<TOffer>> FOffers;
    int FEvent = -1;
    bool FRunning = false;
    bool FInPoll = false;  // the thread is in poll with the offers of change FSeen
    unsigned long FGeneration = 0;
    unsigned long FChange = 0;  // counts the changes of FOffers
    unsigned long FSeen = 0;
};

}  // namespace

bool OfferReaderFile(int Socket, int File, std::function<bool(uid_t)> IsTaker) noexcept {
    return TShareServer::Instance().Add(Socket, File, std::move(IsTaker));
}

bool WithdrawReaderFile(int Socket) noexcept { return TShareServer::Instance().Remove(Socket); }

int AskForReaderFile(const std::vector<TReaderToAsk>& Asked, int Proof, int& File, int& Socket) noexcept {
    const TOpenOf ProofOpen = OpenOf(Proof);
    if (!ProofOpen.Known()) {
        return -1;
    }
    // Our ends of the answers' ways, one per reader asked.
    struct TWay {
        std::size_t Index = 0;  // in Asked
        int Answers = -1;
        struct sockaddr_un Address {};
        socklen_t Length = 0;
    };
    TWay Ways[kMaxAsked];
    struct pollfd Polled[kMaxAsked];
    std::size_t Count = 0;
    const int Sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (std::size_t At = 0; Sender >= 0 && At < Asked.size() && Count < kMaxAsked; ++At) {
        TWay& Way = Ways[Count];
        const std::string& Name = Asked[At].Name;
        if (Name.size() + 1 > sizeof Way.Address.sun_path) {
            continue;
        }
        Way.Index = At;
        Way.Address.sun_family = AF_UNIX;
        std::memcpy(Way.Address.sun_path + 1, Name.data(), Name.size());
        Way.Length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + Name.size());
        int Pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, Pair) != 0) {
            break;
        }
        const int On = 1;
        const bool Sent = ::setsockopt(Pair[0], SOL_SOCKET, SO_PASSCRED, &On, sizeof On) == 0 &&
                          SendWith(Sender, &Way.Address, Way.Length, kRequest, Proof, Pair[1]);
        // Our end of the answer's way only: should the holder go without
        // answering, its copy goes with its socket and the wait ends.
        ::close(Pair[1]);
        if (!Sent) {
            ::close(Pair[0]);
            continue;
        }
        Way.Answers = Pair[0];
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
            const TWay& Way = Ways[At];
            if (Take(Way.Answers, Asked[Way.Index], Way.Address, Way.Length, ProofOpen, File, Socket)) {
                Found = static_cast<int>(Way.Index);
            }
        }
    }
    for (std::size_t At = 0; At < Count; ++At) {
        ::close(Ways[At].Answers);  // late answers are let go with them, unseen
    }
    return Found;
}

}  // namespace moxlocker_detail
