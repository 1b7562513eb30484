// Ports on 127.0.0.1 for the servers the tests and benchmarks start, and
// one that never answers, for a server that hangs (POSIX). A header alone: the programs that start servers
// do not all link the test support library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

// Count ports, all bound at once before any is let go, so that no two are the
// same. Another program may still take one before its server binds it.
inline std::vector<int> FreeLoopbackPorts(int Count) {
    std::vector<int> Sockets, Ports;
    auto CloseAll = [&Sockets] {
        for (int Socket : Sockets) ::close(Socket);
    };
    for (int I = 0; I < Count; ++I) {
        const int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (Socket >= 0) Sockets.push_back(Socket);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Length = sizeof Address;
        if (Socket < 0 || ::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
            ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
            CloseAll();
            throw std::runtime_error("no free port on 127.0.0.1");
        }
        Ports.push_back(ntohs(Address.sin_port));
    }
    CloseAll();
    return Ports;
}

// A port that takes connections (the kernel queues them) and never answers
// them: a server that hangs, for as long as this lives.
class TSilentPort {
public:
    TSilentPort() {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Length = sizeof Address;
        if (FSocket < 0 || ::bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
            ::listen(FSocket, 16) != 0 || ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
            if (FSocket >= 0) ::close(FSocket);
            throw std::runtime_error("no silent port on 127.0.0.1");
        }
        FPort = ntohs(Address.sin_port);
    }
    ~TSilentPort() { ::close(FSocket); }
    TSilentPort(const TSilentPort&) = delete;
    TSilentPort& operator=(const TSilentPort&) = delete;
    int Port() const { return FPort; }

private:
    int FSocket = -1;
    int FPort = 0;
};
