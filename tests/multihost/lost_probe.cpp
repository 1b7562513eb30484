// lost_probe: does a holder learn that its hold on a network folder was
// lost, and how soon after its host can run again? Run by hand on two hosts
// of a network folder (see docs/network-folders.md):
//
//   lost_probe DIR hold KEY SECONDS   on the host that will be frozen
//   lost_probe DIR take KEY SECONDS   on the other host
//
// hold takes KEY, prints its fencing token, and then watches two clocks of
// its own: a ticker that sleeps 100 ms at a time sees a frozen host as one
// long gap, whose end is the moment the host ran again ("resumed"); the
// locker's lost handler gives the moment the loss was announced ("lost").
// It prints both and the announcement's delay after the resume, and exits 0
// once the loss is announced, 1 when SECONDS pass without it.
// take waits up to SECONDS for KEY and prints its token when it has it;
// exits 0 then, 1 otherwise. Both exit 2 on a usage or setup error.
#include "MoxLocker.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace {

using TClock = std::chrono::system_clock;

double Seconds(TClock::time_point At) {
    return std::chrono::duration<double>(At.time_since_epoch()).count();
}

int Hold(TMoxLocker& Locker, const std::string& Key, int Limit) {
    std::atomic<double> LostAt{0};
    Locker.SetLostHandler([&LostAt](const std::string&) { LostAt = Seconds(TClock::now()); });
    std::unique_ptr<TMoxLock> Lock = Locker.Acquire(Key);
    if (!Lock) {
        std::printf("hold %s: refused\n", Key.c_str());
        return 2;
    }
    std::printf("hold %s: taken at %.3f token %llu\n", Key.c_str(), Seconds(TClock::now()),
                static_cast<unsigned long long>(Lock->FencingToken()));
    std::fflush(stdout);

    // A frozen host's clock jumps over the freeze when it runs again: a gap
    // far beyond the tick is the freeze, and the tick that sees it is the
    // first moment the host ran again.
    constexpr auto kTick = std::chrono::milliseconds(100);
    double ResumedAt = 0;
    double LongestGap = 0;
    const auto Start = TClock::now();
    auto Before = TClock::now();
    while (LostAt.load() == 0 && TClock::now() - Start < std::chrono::seconds(Limit)) {
        std::this_thread::sleep_for(kTick);
        const auto Now = TClock::now();
        const double Gap = std::chrono::duration<double>(Now - Before).count();
        if (Gap > 1.0 && Gap > LongestGap) {
            LongestGap = Gap;
            ResumedAt = Seconds(Now);
            std::printf("hold %s: resumed at %.3f after a gap of %.1f s\n", Key.c_str(), ResumedAt, Gap);
            std::fflush(stdout);
        }
        Before = Now;
    }
    if (LostAt.load() == 0) {
        std::printf("hold %s: no loss announced in %d s; IsHeld %d\n", Key.c_str(), Limit,
                    static_cast<int>(Lock->IsHeld()));
        return 1;
    }
    std::printf("hold %s: lost at %.3f; IsHeld %d; announced %.3f s after the resume\n", Key.c_str(),
                LostAt.load(), static_cast<int>(Lock->IsHeld()),
                ResumedAt == 0 ? -1.0 : LostAt.load() - ResumedAt);
    return 0;
}

int Take(TMoxLocker& Locker, const std::string& Key, int Limit) {
    const auto Start = TClock::now();
    std::unique_ptr<TMoxLock> Lock = Locker.AcquireWithin(Key, std::chrono::seconds(Limit));
    if (!Lock) {
        std::printf("take %s: not had in %d s (%s)\n", Key.c_str(), Limit,
                    MoxRefusalText(Locker.LastRefusal().Reason));
        return 1;
    }
    std::printf("take %s: taken at %.3f after %.1f s, token %llu\n", Key.c_str(), Seconds(TClock::now()),
                std::chrono::duration<double>(TClock::now() - Start).count(),
                static_cast<unsigned long long>(Lock->FencingToken()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: lost_probe DIR hold|take KEY SECONDS\n");
        return 2;
    }
    const std::string Mode = argv[2];
    const int Limit = std::atoi(argv[4]);
    if ((Mode != "hold" && Mode != "take") || Limit <= 0) {
        std::fprintf(stderr, "usage: lost_probe DIR hold|take KEY SECONDS\n");
        return 2;
    }
    try {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(std::string(argv[1]) + "/");
        return Mode == "hold" ? Hold(Locker, argv[3], Limit) : Take(Locker, argv[3], Limit);
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "lost_probe: %s\n", Error.what());
        return 2;
    }
}
