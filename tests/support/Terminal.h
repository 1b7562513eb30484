// POSIX only: what tests that run moxlock as a job need - a pseudo-terminal
// to make the job's controlling terminal, and its output read in lines.
#pragma once

#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

// The master end, kept by the test; a session leader without a terminal that
// opens SlaveName() gets it as its controlling terminal, with its process
// group in the foreground.
class TPseudoTerminal {
public:
    TPseudoTerminal() : FMaster(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) {
            if (FMaster >= 0) ::close(FMaster);
            throw std::runtime_error("no pseudo-terminal");
        }
        FSlaveName = ::ptsname(FMaster);
    }
    ~TPseudoTerminal() { ::close(FMaster); }
    TPseudoTerminal(const TPseudoTerminal&) = delete;
    TPseudoTerminal& operator=(const TPseudoTerminal&) = delete;

    int Master() const { return FMaster; }
    const std::string& SlaveName() const { return FSlaveName; }

private:
    int FMaster;
    std::string FSlaveName;
};

// In a child just forked: a session of its own with Terminal as its
// controlling terminal and standard input (none: /dev/null), and Out as its
// standard output. Opened by a session leader that has no terminal yet, the
// pseudo-terminal becomes its controlling terminal, with its process group in
// the foreground.
inline void StartSession(const TPseudoTerminal* Terminal, int Out) {
    ::setsid();
    const int In = Terminal != nullptr ? ::open(Terminal->SlaveName().c_str(), O_RDWR) : ::open("/dev/null", O_RDONLY);
    ::dup2(In, 0);
    ::dup2(Out, 1);
}

// One line of Fd without its newline; what came before the end of the
// output, or before nothing came for TimeoutMs.
inline std::string ReadLineFrom(int Fd, int TimeoutMs) {
    std::string Line;
    char Char;
    for (;;) {
        pollfd Poll{Fd, POLLIN, 0};
        if (::poll(&Poll, 1, TimeoutMs) != 1 || ::read(Fd, &Char, 1) != 1 || Char == '\n') return Line;
        Line += Char;
    }
}
