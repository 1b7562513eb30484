// Another participant on a folder, for the tests:
//   lock_helper try DIR KEY    exit 0 when the key could be taken (and gives it back), 1 when refused
//   lock_helper hold DIR KEY   prints "held" or "refused"; holds until its stdin ends
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "MoxLocker.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: lock_helper try|hold DIR KEY\n");
        return 2;
    }
    try {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(argv[2]);
        std::unique_ptr<TMoxLock> Lock = Locker.Acquire(argv[3]);
        if (std::strcmp(argv[1], "try") == 0) {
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
