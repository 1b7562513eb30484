// Another process that takes a key and gives it up, dying at a chosen step
// of the way (RigSeams.h): the conformance suite's crashed taker.
//   store_crash_helper RIG LOCATION KEY STEP before|after [SMB-ROOT]
// Prints "held TOKEN" once it holds the key (or "refused REASON"), then, if
// it lives that long, "done STEPS" after the locker has ended; exits 0, or
// kDiedAtStep where it died.
#include <iostream>
#include <memory>
#include <string>

#include "MoxLocker.h"
#include "RigSeams.h"
#ifdef MOXLOCKER_CONFORMANCE_ETCD
#include "MoxLockerEtcd.h"
#endif

int main(int argc, char** argv) {
    if (argc < 6) {
        std::cerr << "usage: store_crash_helper RIG LOCATION KEY STEP before|after [SMB-ROOT]\n";
        return 2;
    }
    const std::string Rig = argv[1];
    if (Rig == "SmbFolder" && argc > 6) {
        AnswerAsSmbUnder(argv[6]);
    }
#ifdef MOXLOCKER_CONFORMANCE_ETCD
    MoxLockerEtcd::Register();
#endif
    {
        TMoxLocker Locker;
        try {
            Locker.SetSharedDirectory(argv[2]);
        } catch (const EMoxLockerException& Error) {
            std::cout << "error " << Error.what() << std::endl;
            return 2;
        }
        // Counted from the take on: finding the location is not part of it.
        DieAtStep(std::stoi(argv[4]), std::string(argv[5]) == "after");
        auto Held = Locker.Acquire(argv[3]);
        if (Held) {
            std::cout << "held " << Held->FencingToken() << std::endl;
        } else {
            std::cout << "refused " << MoxRefusalText(Locker.LastRefusal().Reason) << std::endl;
        }
    }
    std::cout << "done " << StepsCounted() << std::endl;
    return 0;
}
