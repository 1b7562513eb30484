// Small helpers shared by the locking tests, on POSIX and on Windows.
#pragma once

#include <string>
#include <vector>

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
int OpenDescriptorCount();
#endif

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
    void CloseInput();       // EOF on its stdin
    void Kill();             // ends it at once, with no chance to clean up
    int Wait();              // exit code (kKilledExitCode after Kill)
    int Pid() const { return FPid; }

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
