// The installed etcd store. Without arguments: asks it for a member that is
// not there. With a location: takes a key there twice, from two lockers.
// Exits 0 when the store answered as it should.
#include <cstdio>
#include <string>

#include "MoxLocker.h"
#include "MoxLockerEtcd.h"

int main(int argc, char** argv) {
    MoxLockerEtcd::Register();
    if (argc == 2) {
        TMoxLocker First, Second;
        First.SetSharedDirectory(argv[1]);
        Second.SetSharedDirectory(argv[1]);
        auto Lock = First.Acquire("Consumer");
        const bool Excluded = Lock && !Second.Acquire("consumer");
        std::puts(Excluded ? "installed etcd store works" : "installed etcd store is broken");
        return Excluded ? 0 : 1;
    }
    TMoxLocker Locker;
    try {
        Locker.SetSharedDirectory("etcd://127.0.0.1:1/consumer/?dial-timeout=0.2");
    } catch (const EMoxLockerException& Error) {
        const bool Answered = std::string(Error.what()).find("no etcd member reachable") != std::string::npos;
        std::puts(Answered ? "installed etcd store works" : Error.what());
        return Answered ? 0 : 1;
    }
    std::puts("installed etcd store accepted a location with nobody there");
    return 1;
}
