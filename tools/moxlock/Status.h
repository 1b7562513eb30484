// moxlock --status: who holds which key of a location, as its store lists
// them (TMoxLockStore::ListKeys).
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "MoxLockStore.h"

// Text: a header line, then KEY <TAB> STATE <TAB> HOLDERS. STATE is "held",
// "shared" (readers only), "unusable" (nobody holds it here and nobody can
// take it: a planted object, another user's file in a sticky folder, a key
// no locker wrote), "unknown" (a network folder: a holder on another machine
// cannot be seen) or "free". HOLDERS are PID (a process of this machine),
// PID@HOST, PID@HOST(record) (as a holder's record says) or "-", comma-
// separated. What the store notes of a key (why it is unusable, a host
// gate name nobody heeds) goes to Notes as "moxlock: KEY: NOTE", so that
// the columns stay as scripts read them. JSON: one object, {"locks":
// [{"key", "state", "holders": [{"pid", "host", "record"}], "note"}]}, as
// lslocks -J gives; "note" is null when there is none.
//
// Waiters, where the store lists them (a folder those of this machine, from
// the kernel's lock table; etcd its queues), first
// in turn first where that is known: a note "moxlock: KEY: waiting: PID
// (exclusive), PID@HOST (shared)" in text; "waiters": [{"pid", "host",
// "mode"}] in JSON, host null for this machine (empty where none is seen,
// or none can be).
struct TStatusWaiter {
    long long Pid = 0;
    bool Shared = false;
    std::string Host;  // empty: a process of this machine
};
using TStatusWaiters = std::map<std::string, std::vector<TStatusWaiter>>;
// The waiters the store listed with the keys (TMoxKeyState::Waiters).
TStatusWaiters StoreWaiters(const std::vector<TMoxKeyState>& Keys);
void PrintStatus(const std::vector<TMoxKeyState>& Keys, std::FILE* Out, std::FILE* Notes, bool Json,
                 const TStatusWaiters& Waiters = {});

// The STATE column of a key.
const char* StatusState(const TMoxKeyState& Key);
