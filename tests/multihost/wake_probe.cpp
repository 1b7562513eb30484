// wake_probe: how soon a waiter on another host learns that a key was given
// up. Run on two hosts at once, in the same folder (docs/network-folders.md):
//
//   wake_probe DIR ROUNDS HOLD_MS waiting|within|flock
//
// flock: the floor, a bare blocking flock(2) on the key's lock file, opened
// for every take and closed at the give-up, as flock(1) does.
//
// Both hosts take one key in turns: take it (waiting: AcquireWaiting;
// within: AcquireWithin with a 60 s limit), hold it HOLD_MS, give it up,
// rest HOLD_MS / 2 so that the other host's waiter comes first, then wait
// for it again. Once both are in step, one host's round is two holds and
// two wake-ups (its own and the other host's), so each host can tell the
// mean wake-up from its own clock: (round - 2 x HOLD_MS) / 2. The rest must
// be longer than a wake-up and shorter than a hold for that to hold; a host
// that took the key twice in a row says so (a wake-up longer than the rest).
// Prints the mean, the median and the largest wake-up implied by each round.
// Exit status 2 on a usage or setup error.
#include "MoxLocker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const std::string Mode = argc == 5 ? argv[4] : "";
    if (Mode != "waiting" && Mode != "within" && Mode != "flock") {
        std::fprintf(stderr, "usage: wake_probe DIR ROUNDS HOLD_MS waiting|within|flock\n");
        return 2;
    }
    const int Rounds = std::atoi(argv[2]);
    const std::chrono::milliseconds Hold(std::atoi(argv[3]));
    const bool Within = std::string(argv[4]) == "within";
    if (Rounds <= 0 || Hold.count() <= 0) {
        std::fprintf(stderr, "usage: wake_probe DIR ROUNDS HOLD_MS waiting|within|flock\n");
        return 2;
    }
    const bool Bare = Mode == "flock";
    const std::string BareFile = std::string(argv[1]) + "/wake_probe.lck";
    using TClock = std::chrono::steady_clock;
    try {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(std::string(argv[1]) + "/");
        std::vector<double> WakeMs;
        TClock::time_point Last{};
        int Refused = 0, Twice = 0;
        for (int Round = 0; Round <= Rounds; ++Round) {
            // Whether the other host holds the key now: a take that gets it
            // at once came back before the other host had its turn.
            int Fd = -1;
            std::unique_ptr<TMoxLock> Lock;
            bool AtOnce = false;
            if (Bare) {
                Fd = ::open(BareFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                if (Fd < 0) {
                    std::perror("wake_probe: open");
                    return 2;
                }
                AtOnce = ::flock(Fd, LOCK_EX | LOCK_NB) == 0;
                if (!AtOnce && ::flock(Fd, LOCK_EX) != 0) {
                    ::close(Fd);
                    ++Refused;
                    continue;
                }
            } else {
                Lock = Locker.Acquire("wake_probe");
                AtOnce = Lock != nullptr;
                if (!Lock) {
                    Lock = Within ? Locker.AcquireWithin("wake_probe", std::chrono::seconds(60))
                                  : Locker.AcquireWaiting("wake_probe");
                }
                if (!Lock) {
                    ++Refused;
                    continue;
                }
            }
            const TClock::time_point Now = TClock::now();
            if (Round > 1 && !AtOnce) {
                const double RoundMs = std::chrono::duration<double, std::milli>(Now - Last).count();
                WakeMs.push_back((RoundMs - 2.0 * static_cast<double>(Hold.count())) / 2.0);
            }
            Twice += AtOnce && Round > 0;
            Last = Now;
            std::this_thread::sleep_for(Hold);
            if (Bare) {
                ::close(Fd);
            } else {
                Lock.reset();
            }
            std::this_thread::sleep_for(Hold / 2);
        }
        if (WakeMs.empty()) {
            std::printf("wake_probe %s: no round in step (%d taken twice in a row, %d refused)\n", argv[4], Twice,
                        Refused);
            return 1;
        }
        double Sum = 0;
        for (const double Ms : WakeMs) Sum += Ms;
        std::sort(WakeMs.begin(), WakeMs.end());
        std::printf("wake_probe %s: %zu rounds in step, wake-up mean %.1f ms, median %.1f ms, largest %.1f ms"
                    " (%d taken twice in a row, %d refused)\n",
                    argv[4], WakeMs.size(), Sum / static_cast<double>(WakeMs.size()), WakeMs[WakeMs.size() / 2],
                    WakeMs.back(), Twice, Refused);
        return 0;
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "wake_probe: %s\n", Error.what());
        return 2;
    }
}
