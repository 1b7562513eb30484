// windows_wake_probe: how soon a waiter of the Windows folder store learns
// that a key was given up, under wine or on Windows:
//
//   windows_wake_probe [ROUNDS [HOLD_MS]]      (defaults: 20 rounds, 600 ms)
//
// A holder (a store of its own, on the main thread) takes a key, holds it
// HOLD_MS plus a random part of a quarter second, and gives it up; a waiter
// on another thread and store waits for it, one of three ways, on the same
// attempt, and the time from the give-up to its take is noted:
//   spin          tries again at once, over and over: the floor
//   notification  the store's own Wait (the folder's change notification)
//   back-off      the library's back-off (TMoxTakeAttempt::Wait, called as
//                 a store that cannot wait better would leave it)
// Prints the median, the mean and the largest wake-up of each, in ms.
// Exit status 2 on a usage or setup error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "MoxLockStore.h"

namespace {

using TClock = std::chrono::steady_clock;

enum class TWay { Spin, Notification, BackOff };

// One round: the waiter's wake-up after the give-up, in ms (negative when
// something went wrong).
double Round(TMoxLockStore& HolderStore, TMoxLockStore& WaiterStore, TWay Way, std::chrono::milliseconds Hold) {
    std::unique_ptr<TMoxStoreHold> Held;
    if (HolderStore.BeginTake("probe", TMoxLockMode::Exclusive).Try(Held).Reason != TMoxRefusalReason::None) {
        HolderStore.EndTake();
        return -1;
    }
    HolderStore.EndTake();
    TClock::time_point TakenAt{};
    bool Taken = false;
    std::thread Waiter([&] {
        TMoxTakeAttempt& Attempt = WaiterStore.BeginTake("probe", TMoxLockMode::Exclusive);
        std::unique_ptr<TMoxStoreHold> Mine;
        if (Attempt.Try(Mine).Reason == TMoxRefusalReason::HeldElsewhere) {
            Attempt.BeginWait();
            const auto Until = TClock::now() + std::chrono::seconds(30);
            while (TClock::now() < Until) {
                if (Way == TWay::Notification) {
                    Attempt.Wait(Until);
                } else if (Way == TWay::BackOff) {
                    Attempt.TMoxTakeAttempt::Wait(Until);
                }
                if (Attempt.Try(Mine).Reason == TMoxRefusalReason::None) {
                    TakenAt = TClock::now();
                    Taken = true;
                    break;
                }
            }
            Attempt.EndWait();
        }
        WaiterStore.EndTake();
        Mine.reset();
    });
    static std::mt19937 Random(4711);
    std::this_thread::sleep_for(Hold + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 249)(Random)));
    const auto ReleasedAt = TClock::now();
    Held.reset();
    Waiter.join();
    return Taken ? std::chrono::duration<double, std::milli>(TakenAt - ReleasedAt).count() : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int Rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int HoldMs = argc > 2 ? std::atoi(argv[2]) : 600;
    if (argc > 3 || Rounds <= 0 || HoldMs < 0) {
        std::fprintf(stderr, "usage: windows_wake_probe [ROUNDS [HOLD_MS]]\n");
        return 2;
    }
    char Temp[MAX_PATH];
    const DWORD Length = ::GetTempPathA(MAX_PATH, Temp);
    const std::string Folder =
        std::string(Temp, Length) + "windows_wake_probe-" + std::to_string(::GetCurrentProcessId()) + "\\";
    if (Length == 0 || !::CreateDirectoryA(Folder.c_str(), nullptr)) {
        std::fprintf(stderr, "windows_wake_probe: cannot make a folder under the temporary folder\n");
        return 2;
    }
    int Status = 0;
    {
        auto HolderStore = MoxMakeLockStore(Folder);
        auto WaiterStore = MoxMakeLockStore(Folder);
        std::printf("%-13s %8s %8s %8s   (ms from the give-up to the waiter's take, %d rounds, held %d ms + 0..249)\n",
                    "way", "median", "mean", "max", Rounds, HoldMs);
        const struct {
            const char* Name;
            TWay Way;
        } Ways[] = {{"spin", TWay::Spin}, {"notification", TWay::Notification}, {"back-off", TWay::BackOff}};
        for (const auto& Way : Ways) {
            std::vector<double> Wakes;
            for (int At = 0; At < Rounds; ++At) {
                const double Wake = Round(*HolderStore, *WaiterStore, Way.Way, std::chrono::milliseconds(HoldMs));
                if (Wake < 0) {
                    std::fprintf(stderr, "windows_wake_probe: a round of %s failed\n", Way.Name);
                    Status = 1;
                    continue;
                }
                Wakes.push_back(Wake);
            }
            if (Wakes.empty()) continue;
            std::sort(Wakes.begin(), Wakes.end());
            std::printf("%-13s %8.2f %8.2f %8.2f\n", Way.Name, Wakes[Wakes.size() / 2],
                        std::accumulate(Wakes.begin(), Wakes.end(), 0.0) / static_cast<double>(Wakes.size()),
                        Wakes.back());
        }
    }
    ::RemoveDirectoryA(Folder.c_str());
    return Status;
}
