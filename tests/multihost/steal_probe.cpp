// steal_probe: does a refused contender on the holder's own host drop the
// holder's lock for the other hosts? Run on two hosts at once:
//
//   steal_probe DIR HOST HOLDER plain|library|plain-shared|library-shared [N]
//
// On HOLDER: process A takes the key; the other host tries it (try1, should
// be refused); B, a second process on HOLDER, tries the key too and gives up
// (plain: opens the lock file with the same flags, flock, closes; library: a
// take through its own locker, refused or given back); the other host tries
// again (try2). try2 succeeding while A still holds is a stolen lock.
// In the -shared modes A and B are readers and the other host tries as a
// writer. N (default 1): B takes the key N times at once (N lockers), then
// gives every take up. plain takes the kept lock file with a bare open + flock, as the
// library did before it knew better; library takes through TMoxLocker.
// Steps are handed between hosts through marker files in DIR.
// Exit status: 0 exclusive, 1 stolen, 2 usage or setup error.
#include "MoxLocker.h"
#include "Markers.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string gMode;

bool Plain() { return gMode.starts_with("plain"); }
bool Shared() { return gMode.ends_with("-shared"); }


// A take of the key in the probe's manner; its destruction gives it up.
struct Take {
    int Fd = -1;
    std::unique_ptr<TMoxLocker> Locker;
    std::unique_ptr<TMoxLock> Lock;
    int Error = 0;
    bool Held() const { return Fd >= 0 || Lock != nullptr; }
    ~Take() {
        Lock.reset();
        Locker.reset();
        if (Fd >= 0) {
            ::close(Fd);
        }
    }
};

// Create: open with O_CREAT. The contender on the holder's host opens the
// existing file without it: an O_CREAT open whose cached name has expired
// goes to the server as a create and gets an SMB handle of its own, while a
// plain open is given the handle the holder's open already has (same flags:
// the kernel drops O_CREAT from an open file's flags).
std::unique_ptr<Take> TakeKey(bool AsReader, bool Create = true) {
    auto Result = std::make_unique<Take>();
    if (Plain()) {
        const int Fd = ::open((gMarkerDir + "/steal.lck").c_str(), O_RDWR | (Create ? O_CREAT : 0) | O_CLOEXEC, 0666);
        if (Fd < 0 || ::flock(Fd, (AsReader ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
            Result->Error = errno;
            if (Fd >= 0) {
                ::close(Fd);  // the close that a contender on the holder's host makes
            }
        } else {
            Result->Fd = Fd;
        }
        return Result;
    }
    Result->Locker = std::make_unique<TMoxLocker>();
    Result->Locker->SetSharedDirectory(gMarkerDir + "/");
    Result->Lock = AsReader ? Result->Locker->AcquireShared("steal") : Result->Locker->Acquire("steal");
    if (!Result->Lock) {
        Result->Error = Result->Locker->LastRefusal().Error;
    }
    return Result;
}

const char* Outcome(const Take& Taken) { return Taken.Held() ? "got" : "refused"; }

}  // namespace

int main(int Argc, char** Argv) {
    if (Argc != 5 && Argc != 6) {
        std::fprintf(stderr, "usage: %s DIR HOST HOLDER plain|library|plain-shared|library-shared [N]\n", Argv[0]);
        return 2;
    }
    const int Takes = Argc == 6 ? std::atoi(Argv[5]) : 1;
    if (Takes < 1) {
        return 2;
    }
    gMarkerDir = Argv[1];
    const std::string Host = Argv[2];
    const std::string Holder = Argv[3];
    gMode = Argv[4];
    if (gMode != "plain" && gMode != "library" && gMode != "plain-shared" && gMode != "library-shared") {
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (Host == Holder) {
        auto A = TakeKey(Shared());
        std::printf("A %s take: %s (errno %d)\n", Shared() ? "shared" : "exclusive", Outcome(*A), A->Error);
        if (!A->Held()) {
            return 2;
        }
        Mark("a.held");
        const int Try1 = AwaitOne({"try1.refused", "try1.got"});
        const pid_t B = ::fork();
        if (B == 0) {
            std::vector<std::unique_ptr<Take>> Contenders;
            for (int Count = 0; Count < Takes; ++Count) {
                Contenders.push_back(TakeKey(Shared(), false));
                std::printf("B%d %s take on the holder's host: %s (errno %d)\n", Count,
                            Shared() ? "shared" : "exclusive", Outcome(*Contenders.back()), Contenders.back()->Error);
            }
            std::printf("B: every take given up\n");
            std::fflush(nullptr);
            Contenders.clear();
            ::_exit(0);
        }
        int Status = 0;
        ::waitpid(B, &Status, 0);
        Mark("b.closed");
        const int Try2 = AwaitOne({"try2.refused", "try2.got"});
        const bool Stolen = Try1 == 0 && Try2 == 1;
        std::printf("STEAL mode=%s try1=%s try2=%s => %s\n", gMode.c_str(),
                    Try1 == 0 ? "refused" : Try1 == 1 ? "got" : "timeout",
                    Try2 == 0 ? "refused" : Try2 == 1 ? "got" : "timeout",
                    Stolen ? "STOLEN" : Try1 == 0 && Try2 == 0 ? "exclusive" : "inconclusive");
        Mark("done");
        return Stolen ? 1 : Try1 == 0 && Try2 == 0 ? 0 : 2;
    }

    if (AwaitOne({"a.held"}) != 0) {
        return 2;
    }
    {
        auto Try = TakeKey(false);
        std::printf("try1 exclusive from %s: %s (errno %d)\n", Host.c_str(), Outcome(*Try), Try->Error);
        Mark(std::string("try1.") + Outcome(*Try));
    }
    if (AwaitOne({"b.closed"}) != 0) {
        return 2;
    }
    {
        auto Try = TakeKey(false);
        std::printf("try2 exclusive from %s: %s (errno %d)\n", Host.c_str(), Outcome(*Try), Try->Error);
        Mark(std::string("try2.") + Outcome(*Try));
    }
    AwaitOne({"done"});
    return 0;
}
