// moxlock --status: who holds which key, read from the kernel's lock table.
#pragma once

#include <cstdio>
#include <string>

// Writes one line per lock file under the shared directory Prefix (a plain
// prefix, like the library's), sorted by key:
//     KEY <TAB> STATE <TAB> PIDS
// STATE is "held" (a process of this machine holds it), "unusable" (nobody
// holds it here, and this user cannot take it: a planted object, another
// user's file in a sticky folder, a file we may not open), "unknown" (a
// network folder: a holder on another machine cannot be seen) or "free";
// PIDS lists the local processes that hold the key, comma-separated, or is
// "-". No lock file is ever opened, so
// this cannot disturb, delay or refuse anyone's take. Throws
// std::system_error when the folder cannot be read.
void PrintStatus(const std::string& Prefix, std::FILE* Out);
