// Small helpers shared by the tests of the library, the tools and the demo,
// on POSIX and on Windows.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "MoxLocker.h"

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// A fresh empty folder under the temporary folder, removed with its contents.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // With a trailing separator, ready to be a shared directory.
    const std::string& Dir() const { return FDir; }
    std::string File(const std::string& Name) const { return FDir + Name; }

private:
    std::string FDir;
};

// True for anything at Path, a dangling symbolic link included.
bool FileExists(const std::string& Path);
std::vector<std::string> FilesIn(const std::string& Dir);
std::string ContentOf(const std::string& Path);
void WriteFile(const std::string& Path, const std::string& Content);

// The test helper program, "another participant on the folder".
std::string LockHelperPath();

#ifndef _WIN32
#include <csignal>

int OpenDescriptorCount();
// A wait status as a shell reports it: the exit code, or 128 + the signal.
int DecodeStatus(int Status);

// While it lives the program handles every real-time signal itself, with a
// handler that counts its calls: the library must leave them all alone (and
// its local waits then sleep on inotify).
class TProgramHandlesRealTimeSignals {
public:
    TProgramHandlesRealTimeSignals();
    ~TProgramHandlesRealTimeSignals();
    TProgramHandlesRealTimeSignals(const TProgramHandlesRealTimeSignals&) = delete;
    TProgramHandlesRealTimeSignals& operator=(const TProgramHandlesRealTimeSignals&) = delete;
    // Calls of the handler so far; the signals whose handler is no longer it.
    int Calls() const;
    std::vector<int> Replaced() const;

private:
    std::vector<struct sigaction> FBefore;
};
#endif

// The message of the locker's exception that Call throws, or "no exception".
// Any other exception goes on to the test.
template <class TCall>
std::string MessageOf(TCall&& Call) {
    try {
        Call();
    } catch (const EMoxLockerException& Error) {
        return Error.what();
    }
    return "no exception";
}

// Something planted at a lock file's name that no locker may take, follow,
// truncate or wait on. Make puts it at the name; the test removes it.
struct Plant {
    const char* What;
    std::function<void()> Make;
};

// Every kind of plant the platform has, at Path: a directory, and on POSIX a
// symbolic link to File (which the test made), one to Nowhere (which must stay
// missing), a FIFO and a hard link to File.
std::vector<Plant> PlantsAt(const std::string& Path, const std::string& File, const std::string& Nowhere);

// What ChildProcess::Wait() answers for a child ended by Kill(): 128 + SIGKILL
// on POSIX; on Windows the same number, handed to TerminateProcess.
constexpr int kKilledExitCode = 128 + 9;

// A child program with its stdin and stdout on pipes.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& Argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::string ReadLine();  // one line of its output, without the line end
    void WriteLine(const std::string& Line);  // to its stdin, with a line end
    void CloseInput();       // EOF on its stdin
    void Kill();             // ends it at once, with no chance to clean up
    int Wait();              // exit code (kKilledExitCode after Kill)
    int Pid() const { return FPid; }
#ifndef _WIN32
    void Signal(int Signal);  // any signal, to the child alone
#endif

private:
    int FPid = -1;
    bool FWaited = false;
#ifdef _WIN32
    void* FProcess = nullptr;
    void* FIn = nullptr;
    void* FOut = nullptr;
#else
    int FIn = -1;
    int FOut = -1;
#endif
};

// Runs a program to its end; returns its exit code (128 + signal if killed).
int RunProgram(const std::vector<std::string>& Argv);

// The keys Locker holds with their counts, in first-take order.
inline std::vector<std::pair<std::string, int>> HeldCounts(const TMoxLocker& Locker) {
    std::vector<std::pair<std::string, int>> Keys;
    for (const TMoxLocker::THeldKey& Held : Locker.HeldLocks()) {
        Keys.emplace_back(Held.Key, Held.Count);
    }
    return Keys;
}
