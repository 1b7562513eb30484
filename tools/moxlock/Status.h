// moxlock --status: who holds which key, read from the kernel's lock table.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct TStatusHolder {
    long long Pid = 0;        // 0: a holder that cannot be named
    std::string Host;         // empty: this machine
    bool FromRecord = false;  // as the holder's record says, not seen from here
};
struct TStatusRow {
    std::string Key;
    std::string State;
    std::vector<TStatusHolder> Holders;
};

// One row per lock file under the shared directory Prefix (a plain prefix,
// like the library's), sorted by key. State is "held" (a process of this
// machine holds it), "shared" (held by readers only), "unusable" (nobody
// holds it here, and this user cannot take it: a planted object, another
// user's file in a sticky folder, a file we may not open), "unknown" (a
// network folder: a holder on another machine cannot be seen) or "free";
// Holders are the local processes that hold the key, or on a network folder
// the holder its record names. No lock file is ever opened, so this cannot
// disturb, delay or refuse anyone's take. Throws std::system_error when the
// folder cannot be read.
std::vector<TStatusRow> ReadStatus(const std::string& Prefix);

// Text: a header line, then KEY <TAB> STATE <TAB> HOLDERS, HOLDERS being
// PID, PID@HOST or PID@HOST(record), comma-separated, or "-". JSON: one
// object, {"locks": [{"key", "state", "holders": [{"pid", "host", "record"}]}]},
// as lslocks -J gives.
void PrintStatus(const std::vector<TStatusRow>& Rows, std::FILE* Out, bool Json);

// Whether somebody on this machine holds the lock file at Path, and only
// shared (readers); false when it is held exclusively or not at all.
bool HeldSharedHere(const std::string& Path);
