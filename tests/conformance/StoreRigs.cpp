/*
 * Keeps a process-wide registry of store rigs and supplies the parts of a rig that do not depend
 * on its store. Entries are registered first; asking for a rig by name then runs the process
 * preparation of the entries registered so far, makes that rig once and remembers either it or the
 * reason it could not be made. The registry's state sits behind one mutex, which stays locked
 * while an entry's own functions run, so these must not call back into the registry. The rest
 * starts a helper process that dies at a chosen step and gives the answers for faults a rig cannot
 * inflict.
 */
#include "StoreRigs.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "RigSeams.h"
#include "TestSupport.h"

namespace {

struct TRigs {
    std::mutex Mutex;
    std::vector<TRigEntry> Entries;
    std::map<std::string, std::unique_ptr<TStoreRig>> Made;
    std::map<std::string, std::string> Failed;
    bool Prepared = false;
};

TRigs& Rigs() {
    // Destroyed at exit: mounts are undone, servers stopped.
    static TRigs Instance;
    return Instance;
}

// The pointer goes into Entries, so it holds only until the next registration; keep the mutex
// locked while using it.
const TRigEntry* Find(TRigs& All, const std::string& Name) {
    for (const TRigEntry& Entry : All.Entries) {
        if (Entry.Name == Name) {
            return &Entry;
        }
    }
    return nullptr;
}

}  // namespace

bool RegisterStoreRig(TRigEntry Entry) {
    TRigs& All = Rigs();
    std::lock_guard<std::mutex> Guard(All.Mutex);
    All.Entries.push_back(std::move(Entry));
    return true;
}

std::vector<std::string> RigNames() {
    TRigs& All = Rigs();
    std::lock_guard<std::mutex> Guard(All.Mutex);
    std::vector<std::string> Names;
    for (const TRigEntry& Entry : All.Entries) {
        Names.push_back(Entry.Name);
    }
    // Registration order can vary with static initialisation across source files; sorting makes
    // the order of names stable.
    std::sort(Names.begin(), Names.end());
    return Names;
}

void PrepareProcessForEveryRig() {
    TRigs& All = Rigs();
    std::lock_guard<std::mutex> Guard(All.Mutex);
    if (All.Prepared) {
        return;
    }
    // Set before the hooks run, so that not even a hook that throws is run twice.
    All.Prepared = true;
    for (const TRigEntry& Entry : All.Entries) {
        if (Entry.PrepareProcess) {
            Entry.PrepareProcess();
        }
    }
}

TStoreRig* Rig(const std::string& Name, std::string& Why) {
    // Must come before the lock below: it takes the same mutex, which is not recursive.
    PrepareProcessForEveryRig();
    TRigs& All = Rigs();
    std::lock_guard<std::mutex> Guard(All.Mutex);
    if (const auto Found = All.Made.find(Name); Found != All.Made.end()) {
        return Found->second.get();
    }
    if (All.Failed.count(Name) == 0) {
        const TRigEntry* Entry = Find(All, Name);
        try {
            if (Entry == nullptr) {
                throw std::runtime_error("no rig of that name is registered");
            }
            // The right side is evaluated first, so a Make that throws leaves no null rig in Made
            // for the lookup above to find.
            All.Made[Name] = Entry->Make();
            return All.Made[Name].get();
        } catch (const std::exception& Error) {
            All.Failed[Name] = Error.what();
        }
    }
    Why = All.Failed[Name];
    return nullptr;
}

std::vector<std::string> HelperCommand(const TStoreRig& Rig, const std::string& Location) {
    std::vector<std::string> Argv{STORE_HELPER};
    for (const std::string& Argument : Rig.HelperArguments()) {
        Argv.push_back(Argument);
    }
    Argv.push_back(Location);
    return Argv;
}

bool TStoreRig::CrashTakerAt(const std::string& Location, const std::string& Key, int Step, bool After,
                             TCrashedTaker& Outcome, std::string& Why) {
    std::vector<std::string> Argv = HelperCommand(*this, Location);
    // The location stays last: step 3 before key k gives "--die-at 3 before --take k" and then the
    // location.
    Argv.insert(Argv.end() - 1, {"--die-at", std::to_string(Step), After ? "after" : "before", "--take", Key});
    ChildProcess Taker(Argv);
    Taker.CloseInput();
    Outcome = {};
    for (std::string Line = Taker.ReadLine(); !Line.empty(); Line = Taker.ReadLine()) {
        if (Line.rfind("held ", 0) == 0) {
            Outcome.Held = true;
            Outcome.Token = std::stoull(Line.substr(5));
        } else if (Line.rfind("done ", 0) == 0) {
            Outcome.Steps = std::stoi(Line.substr(5));
        } else {
            Outcome.Trouble += Line + "; ";
        }
    }
    const int Code = Taker.Wait();
    Outcome.Died = Code == kDiedAtStep;
    if (Code != 0 && Code != kDiedAtStep) {
        Outcome.Trouble += "exit code ";
        Outcome.Trouble += std::to_string(Code);
    }
    // Only a clean run that counted no step returns false, which the caller skips on; trouble
    // returns true, so the case can fail on it.
    if (Outcome.Steps == 0 && !Outcome.Died && Outcome.Trouble.empty()) {
        Why = "the store counted no step: it does not tell the step seam of its calls (MoxStoreSeams.h)";
        return false;
    }
    return true;
}

bool ApplyHelperSeam(const std::string& Name, const std::string& Value) {
    TRigs& All = Rigs();
    std::lock_guard<std::mutex> Guard(All.Mutex);
    for (const TRigEntry& Entry : All.Entries) {
        if (Entry.ApplySeam && Entry.ApplySeam(Name, Value)) {
            return true;
        }
    }
    return false;
}

// Why is printed after the rig's name when a case skips, so it must read as a reason.
bool TStoreRig::LoseHolds(const std::string&, TLoss, std::string& Why) {
    Why = "this rig cannot make the store lose a hold";
    return false;
}

bool TStoreRig::TakeAwayHold(const std::string&, const std::string&, std::string& Why) {
    Why = "this rig cannot take a hold away at the store's server";
    return false;
}

bool TStoreRig::RefuseWrites(const std::string&, const std::string&, std::string& Why) {
    Why = "this rig has no file that a reader could be kept from writing";
    return false;
}

bool TStoreRig::KillLeader(std::string& Why) {
    Why = "this rig has no leader to kill";
    return false;
}
