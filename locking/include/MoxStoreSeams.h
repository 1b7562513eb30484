// The store contract's seam for tests: every store calls MoxStoreStep just
// before and just after each call to what holds its keys - a system call of
// a folder store, a request of a store to its server - on the thread that
// makes it. A test that must end a process at any step of a take (the
// conformance suite's crashed taker) sets a seam before the process makes a
// locker; programs never set one. Reached through the library's interface,
// so that a shared build is tested as a static one is.
#pragma once

#include "moxlocker_export.h"

using TMoxStepSeam = void (*)(bool After);

// Sets the seam (nullptr: none). Not to be changed while lockers run.
MOXLOCKER_EXPORT void MoxSetStoreStepSeam(TMoxStepSeam Seam) noexcept;
// The seam in force, nullptr without one: a store that calls through a
// table of its own may look once and swap in a counting table.
MOXLOCKER_EXPORT TMoxStepSeam MoxStoreStepSeam() noexcept;
// Calls the seam, if one is set.
MOXLOCKER_EXPORT void MoxStoreStep(bool After) noexcept;
