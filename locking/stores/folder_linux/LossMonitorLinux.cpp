#include "LossMonitor.h"
#include "QuietThread.h"
#include "SysCalls.h"

#include <algorithm>
#include <condition_variable>
#include <new>
#include <thread>
#include <vector>

#include <pthread.h>

namespace moxlocker_detail {
namespace {

// How long the probing thread outlives the last hold it probes.
constexpr auto kLinger = std::chrono::seconds(2);

class Monitor {
public:
    static Monitor& Instance() {
        // Never destroyed: its thread may still be probing while the program exits.
        static Monitor* const Instance = new Monitor;
        return *Instance;
    }

    void Add(const std::shared_ptr<TLossProbe>& Probe) {
        std::lock_guard Lock(FMutex);
        FProbes.push_back(Probe);
        if (!FRunning) {
            StartQuietThread(&Monitor::Run, this, ++FGeneration);
            FRunning = true;
        } else if (FProbes.size() == 1) {
            FWake.notify_all();  // the thread lingers without probes
        }
    }

    void Remove(const std::shared_ptr<TLossProbe>& Probe) noexcept {
        std::lock_guard Lock(FMutex);
        FProbes.erase(std::remove(FProbes.begin(), FProbes.end(), Probe), FProbes.end());
        if (FProbes.empty()) {
            FWake.notify_all();
        }
    }

private:
    Monitor() {
        ::pthread_atfork([] { Instance().FMutex.lock(); }, [] { Instance().FMutex.unlock(); },
                         [] {
                             // The child holds none of the parent's locks
                             // through these probes, and has no thread.
                             Monitor& Self = Instance();
                             // The parent's thread may have been waiting on
                             // FWake: the copy still counts that waiter, and
                             // a notify would wait for it for ever. Made
                             // afresh, not destroyed (which would wait too).
                             new (&Self.FWake) std::condition_variable;
                             Self.FProbes.clear();
                             Self.FRunning = false;
                             ++Self.FGeneration;
                             Self.FMutex.unlock();
                         });
    }

    void Run(unsigned long Generation) {
        std::unique_lock Lock(FMutex);
        for (;;) {
            if (FProbes.empty()) {
                // A while longer: a program that takes keys one after another
                // would otherwise start and end a thread with every hold.
                const bool Needed = FWake.wait_for(Lock, kLinger, [&] {
                    return !FProbes.empty() || FGeneration != Generation;
                });
                if (FGeneration != Generation) {
                    return;
                }
                if (!Needed) {
                    FRunning = false;
                    return;
                }
            }
            FWake.wait_for(Lock, kLossCheckInterval, [&] { return FProbes.empty() || FGeneration != Generation; });
            if (FGeneration != Generation) {
                return;
            }
            if (FProbes.empty()) {
                continue;
            }
            const std::vector<std::shared_ptr<TLossProbe>> Probes = FProbes;
            Lock.unlock();
            for (const auto& Probe : Probes) {
                Check(*Probe);
            }
            Lock.lock();
        }
    }

    static void Check(TLossProbe& Probe) {
        bool LostNow = false;
        {
            std::lock_guard Guard(Probe.Mutex);
            if (Probe.Fd < 0 || Probe.Lost) {
                return;
            }
            const int Error = gFolderSysCalls.ProbeHeld(Probe.Fd);
            LostNow = Error == EIO || Error == ESTALE || Error == ENOLCK || Error == EBADF;
            if (LostNow) {
                Probe.Lost = true;
            }
        }
        if (LostNow && Probe.Handler && *Probe.Handler) {
            (*Probe.Handler)(Probe.Key);
        }
    }

    std::mutex FMutex;
    std::condition_variable FWake;
    std::vector<std::shared_ptr<TLossProbe>> FProbes;
    bool FRunning = false;
    unsigned long FGeneration = 0;
};

}  // namespace

void WatchForLoss(const std::shared_ptr<TLossProbe>& Probe) { Monitor::Instance().Add(Probe); }

void StopWatchingForLoss(const std::shared_ptr<TLossProbe>& Probe) noexcept {
    Monitor::Instance().Remove(Probe);
    std::lock_guard Guard(Probe->Mutex);  // waits out a probe in flight
    Probe->Fd = -1;
}

}  // namespace moxlocker_detail
