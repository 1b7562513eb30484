// turn_probe: whether a waiting writer gets its turn among readers of
// several hosts (docs/network-folders.md). Run on two hosts at once,
// started together:
//
//   turn_probe DIR HOST WRITER_HOST [READERS [WRITERS]]
//
// Every host runs READERS reader threads (default 2), each with its own
// locker, staggered, that take the key shared, hold it 30 ms and take it
// again, for 12 s, so that a reader is nearly always inside. On WRITER_HOST a
// writer calls AcquireWithin(key, 4 s) at 3 s: it prints whether it got in
// and after how long, and how many reader takes all hosts' readers made
// while it waited (counted by this host's readers only). With WRITERS > 1,
// that many writers (each its own locker) ask at once, with 4 s each, and
// each holds 100 ms once in. Exit status 0 when every writer got in (or on
// the other hosts), 1 when not, 2 on an error.
#include "MoxLocker.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: turn_probe DIR HOST WRITER_HOST [READERS [WRITERS]]\n");
        return 2;
    }
    const std::string Dir = std::string(argv[1]) + "/";
    const bool Writer = std::string(argv[2]) == argv[3];
    const int Readers = argc > 4 ? std::atoi(argv[4]) : 2;
    const int Writers = argc > 5 ? std::atoi(argv[5]) : 1;
    using TClock = std::chrono::steady_clock;
    const auto Start = TClock::now();
    const auto End = Start + std::chrono::seconds(12);
    std::atomic<long> Takes{0}, Errors{0};
    std::atomic<int> WriterWaits{0};
    std::atomic<long> TakesWhileWaiting{0};
    std::vector<std::thread> Threads;
    for (int Reader = 0; Reader < Readers; ++Reader) {
        Threads.emplace_back([&, Reader] {
            try {
                TMoxLocker Locker;
                Locker.SetSharedDirectory(Dir);
                std::this_thread::sleep_for(std::chrono::milliseconds(15 * Reader));
                while (TClock::now() < End) {
                    if (auto Lock = Locker.AcquireSharedWithin("turn_probe", std::chrono::seconds(10))) {
                        ++Takes;
                        if (WriterWaits > 0) ++TakesWhileWaiting;
                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    }
                }
            } catch (const std::exception&) {
                ++Errors;
            }
        });
    }
    std::atomic<int> Status{0};
    if (Writer) {
        std::vector<std::thread> WriterThreads;
        for (int Count = 0; Count < Writers; ++Count) {
            WriterThreads.emplace_back([&] {
                try {
                    TMoxLocker Locker;
                    Locker.SetSharedDirectory(Dir);
                    std::this_thread::sleep_until(Start + std::chrono::seconds(3));
                    const long Before = Takes;
                    ++WriterWaits;
                    const auto Asked = TClock::now();
                    auto Lock = Locker.AcquireWithin("turn_probe", std::chrono::seconds(4));
                    const double Ms = std::chrono::duration<double, std::milli>(TClock::now() - Asked).count();
                    --WriterWaits;
                    std::printf("turn_probe: writer %s after %.0f ms; this host's reader takes before it asked %ld, while writers waited %ld\n",
                                Lock ? "got in" : "did not get in", Ms, Before, TakesWhileWaiting.load());
                    if (Lock) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    } else {
                        Status = 1;
                    }
                } catch (const std::exception& Error) {
                    std::fprintf(stderr, "turn_probe: %s\n", Error.what());
                    Status = 2;
                }
            });
        }
        for (std::thread& Thread : WriterThreads) Thread.join();
    }
    for (std::thread& Thread : Threads) Thread.join();
    std::printf("turn_probe: %ld reader takes on this host, %ld errors\n", Takes.load(), Errors.load());
    return Errors != 0 ? 2 : Status.load();
}
