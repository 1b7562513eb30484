// The folders every benchmark runs on: one on disk, one in memory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

// Which == 0: a disk folder (MOXLOCKER_BENCH_DISK, default /var/tmp);
// Which == 1: /dev/shm. A fresh subfolder for this process, with a trailing '/'.
inline std::string BenchFolder(int Which) {
    const char* Base = Which == 0 ? std::getenv("MOXLOCKER_BENCH_DISK") : "/dev/shm";
    std::string Dir = std::string(Base != nullptr ? Base : "/var/tmp") + "/moxlocker-bench-" +
                      std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(Dir);
    return Dir;
}

inline const char* FolderLabel(int Which) { return Which == 0 ? "disk" : "shm"; }
