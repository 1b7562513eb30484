// Runs the command while the key is held.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

// What a lost hold (an etcd lease that ran out) does to the command: once
// Lost turns true - whoever sets it then sends SIGCHLD to the process, which
// wakes the wait - the command's process group gets SIGTERM, and SIGKILL
// Grace later if anything of it still runs; RunHoldingLock returns
// ExitCode only once nothing of the group is left (or, for what SIGKILL
// cannot end at once, a moment after it).
// Held, when set, is asked too, before moxlock stops itself with its
// command and when the command ends: a moxlock resumed after a pause past
// the lease knows the hold is gone before anyone has told it.
struct TLossWatch {
    const std::atomic<bool>* Lost = nullptr;
    std::function<bool()> Held;
    std::chrono::milliseconds Grace{5000};
    int ExitCode = 3;
};

// Runs Command (searched in PATH, no shell) in a process group of its own,
// with the terminal's foreground if moxlock has it, and with an inheritable
// duplicate of LockFd, so that the command holds the key too for as long as it (or a
// child of it that kept the descriptor) lives, even if moxlock is killed.
// A LockFd of -1 (a store without descriptors: etcd) is not passed on.
//
// While it runs, every catchable signal that would end moxlock is passed on
// instead, once (see RunCommand.cpp for who gets it and when it is not
// passed on because the command has it already); those signals stay blocked
// afterwards, for moxlock is about to exit.
// Returns the command's exit status, 128+N if it died of signal N, 127 if it
// was not found and 126 if it could not be executed (after a message).
// CannotRunCode, when not 0, replaces 126 and 127 (flock(1)'s forms: 69).
int RunHoldingLock(const std::vector<std::string>& Command, int LockFd, const TLossWatch& Loss = {},
                   int CannotRunCode = 0);

// Runs Command in moxlock's place (flock -F): the process keeps its id and
// LockFd, made inheritable, so the key is held until the command and what
// it started have closed it. Returns (126 or 127, after a message) only when
// the command cannot be run.
int ExecHoldingLock(const std::vector<std::string>& Command, int LockFd, int CannotRunCode = 0);

// The environment the command gets: moxlock's, less the credentials that
// moxlock itself reads (MOXLOCK_ETCD_USER, MOXLOCK_ETCD_PASSWORD,
// MOXLOCK_ETCD_PASSWORD_FILE, and PGPASSWORD, which libpq reads for a
// postgresql:// location).
std::vector<char*> CommandEnvironment();

// Call first thing in main: restores what the command must inherit (a
// SIGCHLD ignored by whoever started moxlock would make the command's status
// vanish) and ignores SIGPIPE in moxlock itself, so that a write to a closed
// pipe is an error moxlock reports rather than its death. The command gets
// SIGPIPE as moxlock got it.
void PrepareToRunCommands();

// Whether Signal was ignored (SIG_IGN) when moxlock started: such a signal
// stays ignored while moxlock waits and runs the command, which inherits it
// ignored (as with flock(1)). Known once PrepareToRunCommands ran.
bool IgnoredAtStart(int Signal);
