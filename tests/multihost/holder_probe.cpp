// holder_probe: whether a host tells another host's holder from a record
// that its holder gave up (docs/holder-records.md). Run on two hosts at
// once, started together:
//
//   holder_probe DIR HOST HOLDER
//
// HOLDER takes the key, holds it 4 s and gives it up; the other host asks
// Holder() at 2 s (held: the holder's record, unverified) and at 6 s (given
// up: nothing). Exit status: 0 as expected, 1 not, 2 usage or setup error.
#include "MoxLocker.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: holder_probe DIR HOST HOLDER\n");
        return 2;
    }
    const bool Holding = std::string(argv[2]) == argv[3];
    const auto Start = std::chrono::steady_clock::now();
    const auto At = [&](int Seconds) { std::this_thread::sleep_until(Start + std::chrono::seconds(Seconds)); };
    try {
        TMoxLocker Locker;
        Locker.SetSharedDirectory(std::string(argv[1]) + "/");
        if (Holding) {
            auto Lock = Locker.Acquire("holder_probe");
            if (!Lock) {
                std::printf("holder_probe: could not take the key\n");
                return 2;
            }
            std::printf("holder_probe: holding, token %llu\n", static_cast<unsigned long long>(Lock->FencingToken()));
            At(4);
            return 0;
        }
        At(2);
        const std::optional<TMoxHolder> Held = Locker.Holder("holder_probe");
        At(6);
        const std::optional<TMoxHolder> Given = Locker.Holder("holder_probe");
        std::printf("holder_probe: while held: %s (host %s, token %llu, verified %d); once given up: %s\n",
                    Held ? "named" : "nothing", Held ? Held->Host.c_str() : "-",
                    Held ? static_cast<unsigned long long>(Held->FencingToken) : 0ULL, Held ? Held->Verified : 0,
                    Given ? "named" : "nothing");
        return Held && !Held->Verified && !Given ? 0 : 1;
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "holder_probe: %s\n", Error.what());
        return 2;
    }
}
