// Another participant on a folder, for the tests:
//   lock_helper try DIR KEY    exit 0 when the key could be taken (and gives it back), 1 when refused
//   lock_helper hold DIR KEY   prints "held" or "refused"; holds until its stdin ends
//   try-shared, hold-shared    the same with a shared hold
//   read-loop DIR KEY          takes the key shared (waiting up to 20 s), holds it
//                              30 ms, gives it up and takes it again, until its
//                              stdin ends; prints "reading" after the first take
//                              and "takes N refused M" at the end
//   wait DIR KEY               prints "waiting", waits for the key with no
//                              deadline, prints "held"; holds until stdin ends
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "MoxLocker.h"

namespace {

int ReadLoop(TMoxLocker& Locker, const std::string& Key) {
    std::atomic<bool> Done{false};
    std::thread Input([&] {
        std::string Ignored;
        while (std::getline(std::cin, Ignored)) {
        }
        Done = true;
    });
    long Takes = 0, Refused = 0;
    while (!Done) {
        std::unique_ptr<TMoxLock> Lock = Locker.AcquireSharedWithin(Key, std::chrono::seconds(20));
        if (!Lock) {
            ++Refused;
            continue;
        }
        if (++Takes == 1) {
            std::cout << "reading" << std::endl;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    Input.join();
    std::cout << "takes " << Takes << " refused " << Refused << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: lock_helper try|hold|try-shared|hold-shared|read-loop|wait DIR KEY\n");
        return 2;
    }
    try {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(argv[2]);
        const std::string Command = argv[1];
        if (Command == "read-loop") {
            return ReadLoop(Locker, argv[3]);
        }
        if (Command == "wait") {
            std::cout << "waiting" << std::endl;
            std::unique_ptr<TMoxLock> Lock = Locker.AcquireWaiting(argv[3]);
            std::cout << (Lock ? "held" : "refused") << std::endl;
            std::string Ignored;
            while (std::getline(std::cin, Ignored)) {
            }
            return Lock ? 0 : 1;
        }
        const bool Shared = Command.size() > 7 && Command.compare(Command.size() - 7, 7, "-shared") == 0;
        std::unique_ptr<TMoxLock> Lock = Shared ? Locker.AcquireShared(argv[3]) : Locker.Acquire(argv[3]);
        if (Command.rfind("try", 0) == 0) {
            return Lock ? 0 : 1;
        }
        std::cout << (Lock ? "held" : "refused") << std::endl;
        std::string Ignored;
        while (std::getline(std::cin, Ignored)) {
        }
        return Lock ? 0 : 1;
    } catch (const EMoxLockerException& Error) {
        std::fprintf(stderr, "%s\n", Error.what());
        return 2;
    }
}
