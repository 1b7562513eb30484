// The step seam of the store contract (MoxStoreSeams.h) as the suite uses
// it: the process that takes a key dies at a chosen step of its take and
// give-up, whatever the store.
#pragma once

// The exit code of a process that died at its chosen step.
constexpr int kDiedAtStep = 99;

// From now on the calling thread counts its steps - every call of a store
// to what holds its keys - and the process dies (std::_Exit(kDiedAtStep)) just
// before step Step (0 the first), or just after it when After. Calls of
// other threads (a loss probe, a renewal) do not count.
void DieAtStep(int Step, bool After);
// The steps counted so far.
int StepsCounted();
