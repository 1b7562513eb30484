// Faults of the POSIX folder store, made through its system-call table: its
// own rigs' seams. The table is the store's own (not exported), so only a
// static link reaches it: a shared build answers false.
#pragma once

#include <string>

bool HaveFolderSeams();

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

// Every seam back to the real calls.
void RestoreFolderSeams();
