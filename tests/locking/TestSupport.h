// Small POSIX helpers shared by the locking tests.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

// A fresh empty folder under the temporary folder, removed with its contents.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // With a trailing '/', ready to be a shared directory.
    const std::string& Dir() const { return FDir; }
    std::string File(const std::string& Name) const { return FDir + Name; }

private:
    std::string FDir;
};

bool FileExists(const std::string& Path);
std::vector<std::string> FilesIn(const std::string& Dir);
int OpenDescriptorCount();

// A child program with its stdin and stdout on pipes.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& Argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::string ReadLine();        // one line of its output, without the newline
    void CloseInput();             // EOF on its stdin
    int Wait();                    // exit code, or 128 + signal
    pid_t Pid() const { return FPid; }

private:
    pid_t FPid = -1;
    int FIn = -1;
    int FOut = -1;
    bool FWaited = false;
};

// Runs a program to its end; returns its exit code (128 + signal if killed).
int RunProgram(const std::vector<std::string>& Argv);
