// How the rigs reach into a store, for the suite and for the helper process
// that dies in the middle of a take: through the folder store's system-call
// table and the etcd store's request seam, which only a static link reaches.
#pragma once

#include <string>

// The exit code of a process that died at its chosen step.
constexpr int kDiedAtStep = 99;

// Whether this build reaches the folder store's system calls (and, where it
// has the etcd store, its requests).
bool HaveStoreSeams();

// statfs of every folder under Root answers SMB2's magic from now on.
void AnswerAsSmbUnder(const std::string& Root);

// From now on, every hold on a network folder is found lost by its loss
// probe while Lose is true, as after an NFS server gave its locks away.
void InstallFolderLossSeam();
void LoseFolderHolds(bool Lose);

// From now on every open of a file named Name (in any folder) that could
// write it fails with EACCES, as a leftover of another user or a read-only
// share refuses it; an empty Name ends that.
void RefuseWritableOpensOf(const std::string& Name);

// From now on the calling thread counts its steps - its calls to the folder
// store's system calls and its requests to etcd - and the process dies
// (_exit(kDiedAtStep)) just before step Step (0 the first), or just after it
// when After. Calls of other threads (a loss probe, a renewal) do not count.
void DieAtStep(int Step, bool After);
// The steps counted so far.
int StepsCounted();

// Every seam back to the real calls.
void RestoreStoreSeams();
