// Another program on the same etcd location, for the tests. Reads commands
// from stdin, one per line, and answers each with one line:
//   take KEY [shared] [SECONDS]  held TOKEN | refused REASON: DETAIL | error TEXT
//   release KEY                  released
//   state                        held=N callbacks=K (N: handles still held,
//                                looked at first; K: lost-hold calls, waited
//                                for up to 3 s while fewer than the lost handles)
//   churn N DIR KEY[,KEY...]     done takes=T overlaps=O
//   exit
// It prints "ready" once the location is set (or "error TEXT" and exits 2).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "MoxLocker.h"
#include "MoxLockerEtcd.h"

namespace {

std::mutex Mutex;
std::condition_variable Called;
int Callbacks = 0;

std::string Churn(TMoxLocker& Locker, int Rounds, const std::string& Dir, const std::string& KeyList) {
    std::vector<std::string> Keys;
    std::stringstream List(KeyList);
    for (std::string Key; std::getline(List, Key, ',');) Keys.push_back(Key);
    std::mt19937 Random(static_cast<unsigned>(::getpid()));
    int Takes = 0, Overlaps = 0;
    for (int Round = 0; Round < Rounds; ++Round) {
        const std::string& Key = Keys[Random() % Keys.size()];
        std::unique_ptr<TMoxLock> Lock = Locker.AcquireWithin(Key, std::chrono::seconds(20));
        if (!Lock) continue;
        ++Takes;
        const std::string Inside = Dir + "/" + Key + ".inside";
        const int Marker = ::open(Inside.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (Marker < 0) {
            ++Overlaps;  // somebody else is inside
        } else {
            ::close(Marker);
        }
        // The tokens in the order of the holds: exclusion makes the appends
        // sequential.
        const std::string Line = std::to_string(Lock->FencingToken()) + "\n";
        const int Log = ::open((Dir + "/" + Key + ".tokens").c_str(), O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0644);
        if (Log >= 0) {
            (void)!::write(Log, Line.data(), Line.size());
            ::close(Log);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(Random() % 2000));
        if (Marker >= 0) ::unlink(Inside.c_str());
    }
    return "done takes=" + std::to_string(Takes) + " overlaps=" + std::to_string(Overlaps);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: etcd_lock_helper LOCATION\n";
        return 2;
    }
    MoxLockerEtcd::Register();
    TMoxLocker Locker;
    Locker.SetLostHandler([](const std::string&) {
        std::lock_guard<std::mutex> Lock(Mutex);
        ++Callbacks;
        Called.notify_all();
    });
    try {
        Locker.SetSharedDirectory(argv[1]);
    } catch (const EMoxLockerException& Error) {
        std::cout << "error " << Error.what() << std::endl;
        return 2;
    }
    std::cout << "ready" << std::endl;

    std::map<std::string, std::vector<std::unique_ptr<TMoxLock>>> Held;
    for (std::string Line; std::getline(std::cin, Line);) {
        std::istringstream Words(Line);
        std::string Command;
        Words >> Command;
        if (Command == "take") {
            std::string Key, Word;
            Words >> Key;
            bool Shared = false;
            double Seconds = 0;
            while (Words >> Word) {
                if (Word == "shared") {
                    Shared = true;
                } else {
                    Seconds = std::stod(Word);
                }
            }
            const auto Timeout = std::chrono::milliseconds(static_cast<long long>(Seconds * 1000));
            try {
                std::unique_ptr<TMoxLock> Lock =
                    Shared ? Locker.AcquireSharedWithin(Key, Timeout) : Locker.AcquireWithin(Key, Timeout);
                if (Lock) {
                    std::cout << "held " << Lock->FencingToken() << std::endl;
                    Held[Key].push_back(std::move(Lock));
                } else {
                    std::cout << "refused " << MoxRefusalText(Locker.LastRefusal().Reason) << ": "
                              << Locker.LastRefusal().Detail << std::endl;
                }
            } catch (const EMoxLockerException& Error) {
                std::cout << "error " << Error.what() << std::endl;
            }
        } else if (Command == "release") {
            std::string Key;
            Words >> Key;
            Held.erase(Key);
            std::cout << "released" << std::endl;
        } else if (Command == "state") {
            int StillHeld = 0, Lost = 0;
            for (const auto& [Key, Locks] : Held) {
                for (const auto& Lock : Locks) (Lock->IsHeld() ? StillHeld : Lost)++;
            }
            std::unique_lock<std::mutex> Lock(Mutex);
            Called.wait_for(Lock, std::chrono::seconds(3), [&] { return Callbacks >= (Lost > 0 ? 1 : 0); });
            std::cout << "held=" << StillHeld << " callbacks=" << Callbacks << std::endl;
        } else if (Command == "churn") {
            int Rounds = 0;
            std::string Dir, Keys;
            Words >> Rounds >> Dir >> Keys;
            std::cout << Churn(Locker, Rounds, Dir, Keys) << std::endl;
        } else if (Command == "exit") {
            break;
        }
    }
    return 0;
}
