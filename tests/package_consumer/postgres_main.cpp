// The installed PostgreSQL store: takes a key at the location given, from
// two lockers (two sessions). Exits 0 when the second was refused while the
// first held the key, with a token.
#include <cstdio>

#include "MoxLocker.h"
#include "MoxLockerPostgres.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: postgres_consumer LOCATION\n", stderr);
        return 2;
    }
    MoxLockerPostgres::Register();
    TMoxLocker First, Second;
    First.SetSharedDirectory(argv[1]);
    Second.SetSharedDirectory(argv[1]);
    auto Lock = First.Acquire("Consumer");
    const bool Excluded = Lock && Lock->FencingToken() > 0 && !Second.Acquire("consumer");
    std::puts(Excluded ? "installed PostgreSQL store works" : "installed PostgreSQL store is broken");
    return Excluded ? 0 : 1;
}
