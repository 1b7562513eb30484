// Takes a key twice in a folder given on the command line; exits 0 when the
// installed library behaves.
#include <cstdio>

#include "MoxLocker.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    TMoxLocker First, Second;
    First.SetSharedDirectory(argv[1]);
    Second.SetSharedDirectory(argv[1]);
    auto Lock = First.Acquire("Consumer");
    const bool Excluded = Lock && !Second.Acquire("consumer");
    std::puts(Excluded ? "installed package works" : "installed package is broken");
    return Excluded ? 0 : 1;
}
