// Another process on a location of any store, for the suite's cross-process
// cases: it knows every store the build's rigs know, and no store by name.
//   store_helper [--seam NAME=VALUE]... LOCATION
//     prints "ready" once the location is set (or "error TEXT", exit 2), then
//     answers commands on stdin, one per line:
//       take KEY [shared] [SECONDS|forever]  held TOKEN | refused REASON: DETAIL | error TEXT
//       wait KEY                      waiting, then (later) held TOKEN | refused ...
//                                     (exclusive, no deadline, on a thread of its own)
//       wait-here KEY                 the same on the main thread: the process then has
//                                     no thread of its own but that one, and the store's
//       release KEY                   released
//       state                         held=N callbacks=K (N: handles still held; K: lost-hold
//                                     calls, waited for up to 3 s while none came for a lost one)
//       read-loop KEY                 reading (after the first of its takes), then
//                                     takes N refused M once "stop" comes: shared takes of
//                                     up to 20 s each, each held 30 ms, one after another
//       exit
//   store_helper [--seam NAME=VALUE]... --die-at STEP before|after --take KEY LOCATION
//     takes KEY and gives it up, dying at step STEP (RigSeams.h): prints
//     "held TOKEN" (or "refused REASON"), then "done STEPS"; exits 0, or
//     kDiedAtStep where it died.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MoxLocker.h"
#include "RigSeams.h"
#include "StoreRigs.h"

namespace {

std::mutex gOut;
std::mutex gLostMutex;
std::condition_variable gLostCalled;
int gCallbacks = 0;

void Say(const std::string& Line) {
    std::lock_guard<std::mutex> Guard(gOut);
    std::cout << Line << std::endl;
}

std::string Answer(TMoxLocker& Locker, const std::unique_ptr<TMoxLock>& Lock) {
    if (Lock) {
        return "held " + std::to_string(Lock->FencingToken());
    }
    return std::string("refused ") + MoxRefusalText(Locker.LastRefusal().Reason) + ": " + Locker.LastRefusal().Detail;
}

// Readers one after another on a locker of their own, until Stop.
class TReadLoop {
public:
    TReadLoop(const std::string& Location, const std::string& Key) {
        FLocker.SetSharedDirectory(Location);
        FThread = std::thread([this, Key] {
            bool Told = false;
            while (!FStop) {
                auto Read = FLocker.AcquireSharedWithin(Key, std::chrono::seconds(20));
                if (!Read) {
                    ++FRefused;
                    continue;
                }
                ++FTakes;
                if (!Told) {
                    Say("reading");
                    Told = true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        });
    }
    std::string Stop() {
        FStop = true;
        FThread.join();
        return "takes " + std::to_string(FTakes) + " refused " + std::to_string(FRefused);
    }

private:
    TMoxLocker FLocker;
    std::atomic<bool> FStop{false};
    long FTakes = 0;
    long FRefused = 0;
    std::thread FThread;
};

int DieWhileTaking(const std::string& Location, const std::string& Key, int Step, bool After) {
    {
        TMoxLocker Locker;
        try {
            Locker.SetSharedDirectory(Location);
        } catch (const EMoxLockerException& Error) {
            Say(std::string("error ") + Error.what());
            return 2;
        }
        // Counted from the take on: finding the location is not part of it.
        DieAtStep(Step, After);
        auto Held = Locker.Acquire(Key);
        Say(Held ? "held " + std::to_string(Held->FencingToken())
                 : std::string("refused ") + MoxRefusalText(Locker.LastRefusal().Reason));
    }
    Say("done " + std::to_string(StepsCounted()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    PrepareProcessForEveryRig();
    std::vector<std::string> Args(argv + 1, argv + argc);
    std::string Location, TakeKey;
    int DieAt = -1;
    bool DieAfter = false;
    for (std::size_t At = 0; At < Args.size(); ++At) {
        if (Args[At] == "--seam" && At + 1 < Args.size()) {
            const std::string& Seam = Args[++At];
            const std::size_t Eq = Seam.find('=');
            if (Eq == std::string::npos || !ApplyHelperSeam(Seam.substr(0, Eq), Seam.substr(Eq + 1))) {
                std::cerr << "store_helper: no rig knows the seam " << Seam << "\n";
                return 2;
            }
        } else if (Args[At] == "--die-at" && At + 2 < Args.size()) {
            DieAt = std::stoi(Args[++At]);
            DieAfter = Args[++At] == "after";
        } else if (Args[At] == "--take" && At + 1 < Args.size()) {
            TakeKey = Args[++At];
        } else {
            Location = Args[At];
        }
    }
    if (Location.empty()) {
        std::cerr << "usage: store_helper [--seam NAME=VALUE]... [--die-at STEP before|after --take KEY] LOCATION\n";
        return 2;
    }
    if (DieAt >= 0) {
        return DieWhileTaking(Location, TakeKey, DieAt, DieAfter);
    }

    TMoxLocker Locker;
    Locker.SetLostHandler([](const std::string&) {
        std::lock_guard<std::mutex> Lock(gLostMutex);
        ++gCallbacks;
        gLostCalled.notify_all();
    });
    try {
        Locker.SetSharedDirectory(Location);
    } catch (const EMoxLockerException& Error) {
        Say(std::string("error ") + Error.what());
        return 2;
    }
    Say("ready");

    // The locker belongs to one thread at a time: a wait runs on a thread of
    // its own, and other commands wait for it to end.
    std::mutex LockerMutex;
    std::map<std::string, std::vector<std::unique_ptr<TMoxLock>>> Held;
    std::vector<std::thread> Waits;
    std::map<std::string, std::unique_ptr<TReadLoop>> Loops;
    for (std::string Line; std::getline(std::cin, Line);) {
        std::istringstream Words(Line);
        std::string Command, Key;
        Words >> Command >> Key;
        if (Command == "take") {
            bool Shared = false;
            bool Forever = false;
            double Seconds = 0;
            for (std::string Word; Words >> Word;) {
                if (Word == "shared") {
                    Shared = true;
                } else if (Word == "forever") {
                    Forever = true;
                } else {
                    Seconds = std::stod(Word);
                }
            }
            const auto Timeout = std::chrono::milliseconds(static_cast<long long>(Seconds * 1000));
            std::lock_guard<std::mutex> Guard(LockerMutex);
            try {
                std::unique_ptr<TMoxLock> Lock =
                    Forever ? (Shared ? Locker.AcquireSharedWaiting(Key) : Locker.AcquireWaiting(Key))
                            : (Shared ? Locker.AcquireSharedWithin(Key, Timeout) : Locker.AcquireWithin(Key, Timeout));
                Say(Answer(Locker, Lock));
                if (Lock) {
                    Held[Key].push_back(std::move(Lock));
                }
            } catch (const EMoxLockerException& Error) {
                Say(std::string("error ") + Error.what());
            }
        } else if (Command == "wait") {
            Say("waiting");
            Waits.emplace_back([&, Key] {
                std::lock_guard<std::mutex> Guard(LockerMutex);
                std::unique_ptr<TMoxLock> Lock = Locker.AcquireWaiting(Key);
                Say(Answer(Locker, Lock));
                if (Lock) {
                    Held[Key].push_back(std::move(Lock));
                }
            });
        } else if (Command == "wait-here") {
            Say("waiting");
            std::lock_guard<std::mutex> Guard(LockerMutex);
            std::unique_ptr<TMoxLock> Lock = Locker.AcquireWaiting(Key);
            Say(Answer(Locker, Lock));
            if (Lock) {
                Held[Key].push_back(std::move(Lock));
            }
        } else if (Command == "release") {
            std::lock_guard<std::mutex> Guard(LockerMutex);
            Held.erase(Key);
            Say("released");
        } else if (Command == "state") {
            int StillHeld = 0, Lost = 0;
            {
                std::lock_guard<std::mutex> Guard(LockerMutex);
                for (const auto& [Name, Locks] : Held) {
                    for (const auto& Lock : Locks) (Lock->IsHeld() ? StillHeld : Lost)++;
                }
            }
            std::unique_lock<std::mutex> Lock(gLostMutex);
            gLostCalled.wait_for(Lock, std::chrono::seconds(3), [&] { return gCallbacks >= (Lost > 0 ? 1 : 0); });
            Say("held=" + std::to_string(StillHeld) + " callbacks=" + std::to_string(gCallbacks));
        } else if (Command == "read-loop") {
            Loops[Key] = std::make_unique<TReadLoop>(Location, Key);
        } else if (Command == "stop") {
            if (Loops.count(Key) != 0) {
                Say(Loops[Key]->Stop());
                Loops.erase(Key);
            }
        } else if (Command == "exit") {
            break;
        }
    }
    for (auto& [Name, Loop] : Loops) {
        Loop->Stop();
    }
    for (std::thread& Wait : Waits) {
        Wait.join();
    }
    return 0;
}
