// A command for moxlock that counts the signals it receives:
//   signal_counter [group:SIG | parent:SIG | self:SIG]...
// catches every signal moxlock passes on, then sends the signals its
// arguments name (to its process group, to its parent - moxlock - or to
// itself), prints "ready", and once no signal has come for 400 ms after the
// first one (or for 10 s with none), prints one line "NAME COUNT" per signal
// it got, sorted by number ("none" if it got none), and exits 0.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace {

std::atomic<int> Counts[65];
std::atomic<long long> LastAt{0};  // steady-clock milliseconds of the last signal

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Count(int Signal) {
    ++Counts[Signal];
    LastAt = NowMs();
}

std::string NameOf(int Signal) {
    if (Signal >= SIGRTMIN && Signal <= SIGRTMAX) {
        return "RTMIN+" + std::to_string(Signal - SIGRTMIN);
    }
    const char* Abbreviation = sigabbrev_np(Signal);
    return Abbreviation != nullptr ? Abbreviation : "?";
}

int SignalNamed(const std::string& Name) {
    for (int Signal = 1; Signal <= SIGRTMAX; ++Signal) {
        if (Name == NameOf(Signal)) return Signal;
    }
    std::fprintf(stderr, "signal_counter: no signal %s\n", Name.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction Action {};
    Action.sa_handler = Count;
    sigemptyset(&Action.sa_mask);
    for (int Signal = 1; Signal <= SIGRTMAX; ++Signal) {
        if (Signal != SIGKILL && Signal != SIGSTOP && Signal != SIGCHLD && Signal != SIGSEGV &&
            Signal != SIGBUS && Signal != SIGFPE && Signal != SIGILL && Signal != SIGABRT && Signal != SIGTRAP) {
            ::sigaction(Signal, &Action, nullptr);
        }
    }
    sigset_t None;
    sigemptyset(&None);
    ::sigprocmask(SIG_SETMASK, &None, nullptr);
    for (int At = 1; At < argc; ++At) {
        const std::string Word = argv[At];
        const std::size_t Colon = Word.find(':');
        const std::string Target = Word.substr(0, Colon);
        const int Signal = SignalNamed(Word.substr(Colon + 1));
        const pid_t To = Target == "group" ? 0 : Target == "parent" ? ::getppid() : ::getpid();
        ::kill(To, Signal);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const long long Start = NowMs();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long long Last = LastAt;
        if ((Last != 0 && NowMs() - Last > 400) || (Last == 0 && NowMs() - Start > 10000)) break;
    }
    bool Any = false;
    for (int Signal = 1; Signal <= SIGRTMAX; ++Signal) {
        if (Counts[Signal] != 0) {
            std::printf("%s %d\n", NameOf(Signal).c_str(), Counts[Signal].load());
            Any = true;
        }
    }
    if (!Any) std::printf("none\n");
    return 0;
}
