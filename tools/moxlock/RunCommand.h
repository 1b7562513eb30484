// Runs the command while the key is held.
#pragma once

#include <string>
#include <vector>

// Runs Command (searched in PATH, no shell) with an inheritable duplicate of
// LockFd, so that the command holds the key too for as long as it (or a
// child of it that kept the descriptor) lives, even if moxlock is killed.
// SIGINT, SIGTERM and SIGHUP sent to moxlock are passed on to the command;
// they stay blocked afterwards, for moxlock is about to exit.
// Returns the command's exit status, 128+N if it died of signal N, 127 if it
// was not found and 126 if it could not be executed (after a message).
int RunHoldingLock(const std::vector<std::string>& Command, int LockFd);

// Call first thing in main: a SIGCHLD that was ignored when moxlock started
// would make the command's status vanish.
void PrepareToRunCommands();
