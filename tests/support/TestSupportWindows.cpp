// The Windows side of the test helpers.
#include "TestSupport.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <windows.h>

#include "MoxLocker.h"

// Gives the tests scratch folders and child programs through the Windows API. A folder name joins
// the process id with a counter shared by all threads, so folders of one run do not collide. Both
// ways to run a program build a quoted command line and pass through Start, which hands back a
// process handle that its caller must close. ChildProcess adds two pipes for lines in and out and
// keeps the handle until its destructor, because killing and waiting both need it.
TempFolder::TempFolder() {
    static std::atomic<unsigned> Counter{0};
    const std::string Base = moxlocker::GetTempDirectory() + "moxlocker-test-" +
                             std::to_string(::GetCurrentProcessId()) + "-";
    for (;;) {
        const std::string Dir = Base + std::to_string(Counter.fetch_add(1));
        if (::CreateDirectoryA(Dir.c_str(), nullptr)) {
            FDir = Dir + "\\";
            return;
        }
        // A name left over from an earlier process with the same id only moves the loop to the
        // next number; any other error would come back each time, so it ends the loop.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            throw std::runtime_error("cannot create " + Dir);
        }
    }
}

TempFolder::~TempFolder() {
    std::error_code Ignored;
    std::filesystem::remove_all(FDir, Ignored);
}

std::string LockHelperPath() {
    // Beside this test program: a path the build wrote for the host (a POSIX
    // path under wine, say) may mean nothing to CreateProcess.
    char Buffer[MAX_PATH];
    const DWORD Length = ::GetModuleFileNameA(nullptr, Buffer, MAX_PATH);
    std::string Path(Buffer, Length);
    // The + 1 keeps the separator: C:\t\a.exe becomes C:\t\lock_helper.exe.
    return Path.substr(0, Path.find_last_of("\\/") + 1) + "lock_helper.exe";
}

namespace {

// One command line from separate arguments, quoted so that the child's
// runtime splits it back into exactly these arguments (a trailing backslash,
// as in every folder we pass, must not escape the closing quote).
std::string CommandLineOf(const std::vector<std::string>& Argv) {
    std::string Line;
    for (const std::string& Arg : Argv) {
        if (!Line.empty()) Line += ' ';
        Line += '"';
        // Backslashes are held back until the next character shows whether they stand before a
        // quote, the only place where the child's runtime treats them specially.
        std::size_t Backslashes = 0;
        for (const char Char : Arg) {
            if (Char == '\\') {
                ++Backslashes;
                continue;
            }
            // Before a quote the run is doubled and one more escapes the quote: for a\"b the run
            // is 1, so 3 are written. Before any other character it stays as it is, so a\b is
            // unchanged.
            Line.append(Char == '"' ? 2 * Backslashes + 1 : Backslashes, '\\');
            Backslashes = 0;
            Line += Char;
        }
        Line.append(2 * Backslashes, '\\');
        Line += '"';
    }
    return Line;
}

// Returns null if the program did not start. CreateProcess gets no separate program name, so it
// takes the first quoted part of the line, and it needs that line in a writable buffer.
HANDLE Start(const std::vector<std::string>& Argv, STARTUPINFOA& Startup, bool InheritPipes) {
    std::string Line = CommandLineOf(Argv);
    PROCESS_INFORMATION Process{};
    if (!::CreateProcessA(nullptr, Line.data(), nullptr, nullptr, InheritPipes, 0, nullptr,
                          nullptr, &Startup, &Process)) {
        // The caller only learns that it failed: the why goes to the log.
        std::fprintf(stderr, "CreateProcess failed with error %lu: %s\n", ::GetLastError(), Line.c_str());
        return nullptr;
    }
    ::CloseHandle(Process.hThread);
    return Process.hProcess;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& Argv) {
    // Both ends of each pipe start out inheritable, since one setting covers the pair; the
    // parent's ends lose it below.
    SECURITY_ATTRIBUTES Inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE ChildIn, ParentIn, ParentOut, ChildOut;
    if (!::CreatePipe(&ChildIn, &ParentIn, &Inheritable, 0)) {
        throw std::runtime_error("pipe failed");
    }
    if (!::CreatePipe(&ParentOut, &ChildOut, &Inheritable, 0)) {
        ::CloseHandle(ChildIn);
        ::CloseHandle(ParentIn);
        throw std::runtime_error("pipe failed");
    }
    // Only the child's ends may be inherited, or its stdin never sees EOF.
    ::SetHandleInformation(ParentIn, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(ParentOut, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA Startup{};
    Startup.cb = sizeof Startup;
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdInput = ChildIn;
    Startup.hStdOutput = ChildOut;
    // The flag above replaces all three standard handles, so stderr has to be passed on
    // explicitly.
    Startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    // Once started, the child has its own copies of its pipe ends and the parent drops its own:
    // while the parent held ChildOut open, ReadLine would never reach the end of the output.
    FProcess = Start(Argv, Startup, true);
    ::CloseHandle(ChildIn);
    ::CloseHandle(ChildOut);
    FIn = ParentIn;
    FOut = ParentOut;
    if (FProcess == nullptr) {
        ::CloseHandle(ParentIn);
        ::CloseHandle(ParentOut);
        throw std::runtime_error("cannot start " + Argv[0]);
    }
    FPid = static_cast<int>(::GetProcessId(FProcess));
}

ChildProcess::~ChildProcess() {
    if (!FWaited) {
        // Killed before the wait, because a child still reading its open stdin might never end by
        // itself.
        Kill();
        Wait();
    }
    if (FIn != nullptr) ::CloseHandle(FIn);
    if (FOut != nullptr) ::CloseHandle(FOut);
    ::CloseHandle(FProcess);
}

// Stops at a newline, at the end of the output or on a failed read, so an empty result can mean
// any of these.
std::string ChildProcess::ReadLine() {
    std::string Line;
    char Char;
    DWORD Read = 0;
    while (::ReadFile(FOut, &Char, 1, &Read, nullptr) && Read == 1 && Char != '\n') Line += Char;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();  // text-mode stdout
    return Line;
}

void ChildProcess::WriteLine(const std::string& Line) {
    const std::string Text = Line + "\n";
    DWORD Wrote = 0;
    if (FIn != nullptr) {
        (void)::WriteFile(FIn, Text.data(), static_cast<DWORD>(Text.size()), &Wrote, nullptr);
    }
}

void ChildProcess::CloseInput() {
    if (FIn != nullptr) {
        ::CloseHandle(FIn);
        // Null makes later WriteLine calls do nothing and keeps the destructor from closing the
        // handle twice.
        FIn = nullptr;
    }
}

// The code given here is the one Wait() reads back, which makes a killed child look the same as on
// POSIX.
void ChildProcess::Kill() { ::TerminateProcess(FProcess, kKilledExitCode); }

int ChildProcess::Wait() {
    ::WaitForSingleObject(FProcess, INFINITE);
    DWORD Code = 0;
    ::GetExitCodeProcess(FProcess, &Code);
    FWaited = true;
    // Codes above the range of int turn negative, as those of a crash do: 0xC0000005 becomes
    // -1073741819.
    return static_cast<int>(Code);
}

int RunProgram(const std::vector<std::string>& Argv) {
    STARTUPINFOA Startup{};
    Startup.cb = sizeof Startup;
    // There are no pipes to hand over, so the child inherits no handles.
    const HANDLE Process = Start(Argv, Startup, false);
    if (Process == nullptr) {
        // Tells the caller that the program never started.
        return -1;
    }
    ::WaitForSingleObject(Process, INFINITE);
    DWORD Code = 0;
    ::GetExitCodeProcess(Process, &Code);
    ::CloseHandle(Process);
    return static_cast<int>(Code);
}
