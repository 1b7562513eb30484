#include "RigSeams.h"

#include <atomic>
#include <thread>

#include <cstdlib>

#include "MoxStoreSeams.h"

namespace {

// The thread is set before the counting starts and read only by the threads
// that the counted calls start later.
std::thread::id gCountedThread;
std::atomic<int> gSteps{0};
int gDieAt = -1;
bool gDieAfter = false;

void Step(bool After) {
    if (std::this_thread::get_id() != gCountedThread) {
        return;
    }
    const int Now = After ? gSteps.load() - 1 : gSteps++;
    if (Now == gDieAt && After == gDieAfter) {
        std::_Exit(kDiedAtStep);
    }
}

}  // namespace

void DieAtStep(int At, bool After) {
    gCountedThread = std::this_thread::get_id();
    gDieAt = At;
    gDieAfter = After;
    MoxSetStoreStepSeam(&Step);
}

int StepsCounted() { return gSteps; }
