// share_probe: do readers that may not write an SMB lock file, more of them
// on one host than the host gate has places, hold the key together - and
// keep it when the readers whose descriptors they share have left? Run on
// two hosts at once:
//
//   share_probe DIR HOST HOLDER READERS [UID]
//
// On HOLDER: the lock file is made (by the user running the probe), then
// READERS processes take the key shared, one after another, each as user
// UID (default 65534, nobody: with a mount's file_mode=0644 it may not write
// the file). Each tells whether it holds a descriptor of its own or shares
// another reader's (a shared open file description shares its offset: each
// reader with a descriptor of its own moves its offset to its number).
// The other host then tries the key as a writer (try1: refused). Every
// reader that does not share another's gives up (try2: still refused, the
// sharing readers hold), then the sharing readers do (try3: got).
// Steps are handed between hosts through marker files in DIR.
// Exit status: 0 as described, 1 a writer got in beside a reader, 2 usage,
// setup error or anything else.
#include "MoxLocker.h"
#include "Markers.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {



struct TReader {
    pid_t Pid = -1;
    int Command = -1;  // written to: give up
    int Shares = -2;   // the reader it shares with, -1: its own, -2: refused
};

// A reader process: takes the key as Uid, answers on Answer with its
// number's offset (or the reader it shares with), holds until Command
// says so.
TReader StartReader(int Number, uid_t Uid) {
    int Answer[2];
    int Command[2];
    TReader Reader;
    if (::pipe2(Answer, O_CLOEXEC) != 0 || ::pipe2(Command, O_CLOEXEC) != 0) {
        return Reader;
    }
    Reader.Pid = ::fork();
    if (Reader.Pid == 0) {
        ::close(Answer[0]);
        ::close(Command[1]);
        int Said = -2;
        if (::setgroups(0, nullptr) == 0 && ::setresgid(Uid, Uid, Uid) == 0 && ::setresuid(Uid, Uid, Uid) == 0) {
            TMoxLocker Locker;
            Locker.SetSharedDirectory(gMarkerDir + "/");
            auto Held = Locker.AcquireShared("share");
            if (Held) {
                const off_t At = ::lseek(Held->NativeHandle(), 0, SEEK_CUR);
                if (At > 0) {
                    Said = static_cast<int>(At) - 1;
                } else {
                    (void)::lseek(Held->NativeHandle(), Number + 1, SEEK_SET);
                    Said = -1;
                }
            } else {
                std::printf("reader %d refused: %s %s\n", Number, MoxRefusalText(Locker.LastRefusal().Reason),
                            Locker.LastRefusal().Detail.c_str());
                std::fflush(stdout);
            }
            (void)!::write(Answer[1], &Said, sizeof Said);
            char Byte;
            (void)!::read(Command[0], &Byte, 1);
            Held.reset();
        } else {
            (void)!::write(Answer[1], &Said, sizeof Said);
        }
        ::_exit(0);
    }
    ::close(Answer[1]);
    ::close(Command[0]);
    Reader.Command = Command[1];
    if (Reader.Pid < 0 || ::read(Answer[0], &Reader.Shares, sizeof Reader.Shares) != sizeof Reader.Shares) {
        Reader.Shares = -2;
    }
    ::close(Answer[0]);
    return Reader;
}

void GiveUp(TReader& Reader) {
    if (Reader.Command >= 0) {
        // A byte, not only the close: the readers forked later have copies of
        // this pipe's end.
        (void)!::write(Reader.Command, "x", 1);
        ::close(Reader.Command);
        Reader.Command = -1;
        ::waitpid(Reader.Pid, nullptr, 0);
    }
}

const char* Said(int Index) { return Index == 0 ? "refused" : Index == 1 ? "got" : "timeout"; }

}  // namespace

int main(int Argc, char** Argv) {
    if (Argc != 5 && Argc != 6) {
        std::fprintf(stderr, "usage: %s DIR HOST HOLDER READERS [UID]\n", Argv[0]);
        return 2;
    }
    gMarkerDir = Argv[1];
    const std::string Host = Argv[2];
    const std::string Holder = Argv[3];
    const int Count = std::atoi(Argv[4]);
    const auto Uid = static_cast<uid_t>(Argc == 6 ? std::atoi(Argv[5]) : 65534);
    if (Count < 1) {
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (Host == Holder) {
        ::close(::open((gMarkerDir + "/share.lck").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        std::vector<TReader> Readers;
        int Sharing = 0;
        int Refused = 0;
        for (int Number = 0; Number < Count; ++Number) {
            Readers.push_back(StartReader(Number, Uid));
            const int Shares = Readers.back().Shares;
            Sharing += Shares >= 0 ? 1 : 0;
            Refused += Shares == -2 ? 1 : 0;
            std::printf("reader %d: %s", Number, Shares == -2 ? "refused" : Shares == -1 ? "own descriptor" : "shares");
            if (Shares >= 0) std::printf(" reader %d's", Shares);
            std::printf("\n");
        }
        std::printf("%d readers hold, %d of them through another's descriptor, %d refused\n", Count - Refused,
                    Sharing, Refused);
        Mark("all.held");
        const int Try1 = AwaitOne({"try1.refused", "try1.got"});
        for (TReader& Reader : Readers) {
            if (Reader.Shares < 0) GiveUp(Reader);
        }
        std::printf("every reader with a descriptor of its own gave up\n");
        Mark("owners.gone");
        const int Try2 = AwaitOne({"try2.refused", "try2.got"});
        for (TReader& Reader : Readers) GiveUp(Reader);
        std::printf("every reader gave up\n");
        Mark("all.gone");
        const int Try3 = AwaitOne({"try3.refused", "try3.got"});
        const bool Stolen = Try1 == 1 || (Try2 == 1 && Sharing > 0);
        const bool Sound = Refused == 0 && Sharing > 0 && Try1 == 0 && Try2 == 0 && Try3 == 1;
        std::printf("SHARE readers=%d sharing=%d refused=%d try1=%s try2=%s try3=%s => %s\n", Count, Sharing, Refused,
                    Said(Try1), Said(Try2), Said(Try3), Stolen ? "STOLEN" : Sound ? "sound" : "inconclusive");
        Mark("done");
        return Stolen ? 1 : Sound ? 0 : 2;
    }

    TMoxLocker Locker;
    Locker.SetSharedDirectory(gMarkerDir + "/");
    for (const char* Step : {"1", "2", "3"}) {
        const char* After = Step[0] == '1' ? "all.held" : Step[0] == '2' ? "owners.gone" : "all.gone";
        if (AwaitOne({After}) != 0) {
            return 2;
        }
        auto Try = Locker.Acquire("share");
        std::printf("try%s exclusive from %s: %s (%s)\n", Step, Host.c_str(), Try ? "got" : "refused",
                    Try ? "" : MoxRefusalText(Locker.LastRefusal().Reason));
        Mark(std::string("try") + Step + (Try ? ".got" : ".refused"));
    }
    AwaitOne({"done"});
    return 0;
}
