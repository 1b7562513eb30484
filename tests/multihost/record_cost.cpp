// record_cost: what the holder record costs a take + give-up, on a folder of
// any file system (run by hand on the NFS rig and locally, see
// docs/holder-records.md):
//
//   record_cost DIR [CYCLES] [ROUNDS] [direct]
//
// Three ways of taking and giving up one uncontended key whose lock file is
// kept, CYCLES times each per round, in turns, for ROUNDS rounds:
//   bare     the system calls of a take and give-up of a kept file, inline:
//            open, fstat, flock, fstatat, stat of the folder, close;
//   record   the same plus what a record adds where another holder wrote
//            last: read the previous record, write the new one over the
//            whole file in one synchronous write (RWF_DSYNC); the give-up
//            adds nothing (on NFS the record stays). With "direct" (what the
//            library does on NFSv2/v3) the read is made with O_DIRECT before
//            the identity check's fstatat, whose GETATTR the read's reply
//            then answers;
//   locker   TMoxLocker's Acquire and release, which writes records where
//            it keeps lock files (network folders) and neither keeps nor
//            writes anything on a local folder. One process taking its key
//            again and again: after the first take, the takes use the
//            block of tokens that the first record reserved, and only read.
// Prints the median over the rounds of each way's mean time per cycle, and
// the ratios. On an NFS mount it also prints what each way sent to the
// server per cycle, from the client's per-operation counts in
// /proc/self/mountstats: the round trips are what a record costs there, and
// they do not vary with the emulated hosts' speed as times do.
// Exit status 2 on a usage or setup error.
#include "MoxLockStore.h"
#include "MoxHolderRecord.h"
#include "MoxLocker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

bool Bare(const std::string& Dir, const std::string& Path, bool WithRecord, const std::string& Record, bool Direct) {
    const int Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (Fd < 0) return false;
    struct stat Opened, Named, Folder;
    alignas(4096) static char Previous[4097];
    bool Ok = ::fstat(Fd, &Opened) == 0 && ::flock(Fd, LOCK_EX | LOCK_NB) == 0;
    if (Ok && WithRecord && Direct) {
        const int Flags = ::fcntl(Fd, F_GETFL);
        Ok = ::fcntl(Fd, F_SETFL, Flags | O_DIRECT) == 0 && ::pread(Fd, Previous, sizeof Previous, 0) >= 0 &&
             ::fcntl(Fd, F_SETFL, Flags) == 0;
    }
    Ok = Ok && ::fstatat(AT_FDCWD, Path.c_str(), &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::stat(Dir.c_str(), &Folder) == 0;
    if (Ok && WithRecord) {
        struct iovec Part = {const_cast<char*>(Record.data()), Record.size()};
        Ok = (Direct || ::pread(Fd, Previous, sizeof Previous, 0) >= 0) &&
             ::pwritev2(Fd, &Part, 1, 0, RWF_DSYNC) == static_cast<ssize_t>(Record.size());
    }
    ::close(Fd);
    return Ok;
}

// The NFS operations sent so far on the mount that holds Dir, by name.
using TOps = std::map<std::string, long long>;

TOps NfsOps(const std::string& Dir) {
    std::ifstream In("/proc/self/mountstats");
    TOps Best;
    std::size_t BestLength = 0;
    bool Mine = false, InOps = false;
    TOps Ops;
    std::size_t Length = 0;
    const auto Keep = [&] {
        if (Mine && Length >= BestLength && !Ops.empty()) {
            Best = Ops;
            BestLength = Length;
        }
    };
    for (std::string Line; std::getline(In, Line);) {
        if (Line.rfind("device ", 0) == 0) {
            Keep();
            // device SERVER:/PATH mounted on MOUNTPOINT with fstype nfs4 ...
            std::istringstream Words(Line);
            std::string Word, Point;
            for (int I = 0; I < 5 && Words >> Word; ++I) {
                if (I == 4) Point = Word;
            }
            Mine = !Point.empty() && Dir.compare(0, Point.size(), Point) == 0 &&
                   (Dir.size() == Point.size() || Dir[Point.size()] == '/' || Point == "/");
            Length = Point.size();
            Ops.clear();
            InOps = false;
        } else if (Line.find("per-op statistics") != std::string::npos) {
            InOps = true;
        } else if (InOps && Mine) {
            std::istringstream Words(Line);
            std::string Name;
            long long Count = 0;
            if (Words >> Name >> Count && Name.size() > 1 && Name.back() == ':') {
                Name.pop_back();
                Ops[Name] = Count;
            }
        }
    }
    Keep();
    return Best;
}

// The operations sent between Before and After, per cycle, e.g. "OPEN 1 LOCK 1".
std::string OpsPerCycle(const TOps& Before, const TOps& After, long long Cycles) {
    std::string Text;
    double Total = 0;
    for (const auto& [Name, Count] : After) {
        const auto Found = Before.find(Name);
        const long long Sent = Count - (Found == Before.end() ? 0 : Found->second);
        if (Sent <= 0) continue;
        char Part[96];
        std::snprintf(Part, sizeof Part, " %s %.2f", Name.c_str(), static_cast<double>(Sent) / static_cast<double>(Cycles));
        Text += Part;
        Total += static_cast<double>(Sent);
    }
    char Sum[48];
    std::snprintf(Sum, sizeof Sum, "%.2f:", Total / static_cast<double>(Cycles));
    return Sum + Text;
}

double Median(std::vector<double> Values) {
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 5 || (argc == 5 && std::string(argv[4]) != "direct")) {
        std::fprintf(stderr, "usage: record_cost DIR [CYCLES] [ROUNDS] [direct]\n");
        return 2;
    }
    const bool Direct = argc == 5;
    const std::string Dir = std::string(argv[1]) + "/";
    const int Cycles = argc > 2 ? std::atoi(argv[2]) : 200;
    const int Rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (Cycles <= 0 || Rounds <= 0) {
        std::fprintf(stderr, "usage: record_cost DIR [CYCLES] [ROUNDS] [direct]\n");
        return 2;
    }
    try {
        TMoxHolder Me = MoxThisProcessHolder();
        Me.FencingToken = 1;
        const std::string Record = MoxFormatHolderRecord(Me);
        TMoxLocker Locker;
        Locker.SetSharedDirectory(Dir);
        std::vector<double> BareUs, RecordUs, LockerUs;
        TOps Sent[3];
        for (int Round = 0; Round < Rounds; ++Round) {
            for (int Way = 0; Way < 3; ++Way) {
                const TOps Before = NfsOps(argv[1]);
                const auto Start = TClock::now();
                for (int Cycle = 0; Cycle < Cycles; ++Cycle) {
                    bool Ok = true;
                    if (Way == 2) {
                        Ok = Locker.Acquire("record_cost_locker") != nullptr;  // released at once
                    } else {
                        Ok = Bare(Dir, Dir + (Way == 0 ? "record_cost_bare.lck" : "record_cost_record.lck"),
                                  Way == 1, Record, Direct);
                    }
                    if (!Ok) {
                        std::fprintf(stderr, "record_cost: a take failed\n");
                        return 2;
                    }
                }
                const double Us =
                    std::chrono::duration<double, std::micro>(TClock::now() - Start).count() / Cycles;
                for (const auto& [Name, Count] : NfsOps(argv[1])) {
                    const auto Found = Before.find(Name);
                    Sent[Way][Name] += Count - (Found == Before.end() ? 0 : Found->second);
                }
                (Way == 0 ? BareUs : Way == 1 ? RecordUs : LockerUs).push_back(Us);
            }
        }
        const double B = Median(BareUs), R = Median(RecordUs), L = Median(LockerUs);
        std::printf("record_cost: %d rounds x %d cycles; medians per take + give-up:\n", Rounds, Cycles);
        std::printf("  bare   %10.1f us\n  record %10.1f us (%.2fx bare)\n  locker %10.1f us (%.2fx bare, %.2fx record)\n",
                    B, R, R / B, L, L / B, L / R);
        if (!Sent[0].empty()) {
            const TOps None;
            const long long All = static_cast<long long>(Cycles) * Rounds;
            std::printf("NFS operations per take + give-up (total: by operation):\n  bare   %s\n  record %s\n  locker %s\n",
                        OpsPerCycle(None, Sent[0], All).c_str(), OpsPerCycle(None, Sent[1], All).c_str(),
                        OpsPerCycle(None, Sent[2], All).c_str());
        }
        return 0;
    } catch (const std::exception& Error) {
        std::fprintf(stderr, "record_cost: %s\n", Error.what());
        return 2;
    }
}
