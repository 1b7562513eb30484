// Enables the installed etcd store and asks it for a member that is not
// there; exits 0 when the store answered as it should.
#include <cstdio>
#include <string>

#include "MoxLocker.h"
#include "MoxLockerEtcd.h"

int main() {
    MoxLockerEtcd::Register();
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
