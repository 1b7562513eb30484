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
