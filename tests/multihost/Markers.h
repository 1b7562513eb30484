// The probes' steps, handed between hosts through marker files in the
// shared folder: one host makes a name, the other waits for it.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

inline std::string gMarkerDir;  // the shared folder, set by the probe

inline void Mark(const std::string& Name) {
    const int Fd = ::open((gMarkerDir + "/" + Name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (Fd >= 0) {
        ::close(Fd);
    }
}

// An open, not a stat: the open makes the client look at the server.
inline bool Exists(const std::string& Name) {
    const int Fd = ::open((gMarkerDir + "/" + Name).c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) {
        return false;
    }
    ::close(Fd);
    return true;
}

// Waits for one of the names; returns its index, or -1 after two minutes.
inline int AwaitOne(std::initializer_list<std::string> Names) {
    for (int Round = 0; Round < 2400; ++Round) {
        int Index = 0;
        for (const std::string& Name : Names) {
            if (Exists(Name)) {
                return Index;
            }
            ++Index;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}
