// Another participant on a folder, for the tests:
//   lock_helper try DIR KEY    exit 0 when the key could be taken (and gives it back), 1 when refused
//   lock_helper hold DIR KEY   prints "held" or "refused"; holds until its stdin ends
//   try-shared, hold-shared    the same with a shared hold
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "MoxLocker.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: lock_helper try|hold|try-shared|hold-shared DIR KEY\n");
        return 2;
    }
    try {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(argv[2]);
        const std::string Command = argv[1];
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
