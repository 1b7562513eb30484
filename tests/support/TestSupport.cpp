/*
 * Helpers that inspect, read and write files for tests, and build a list of named actions that
 * each put a directory, link or fifo at a given path.
 */
#include "TestSupport.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#ifndef _WIN32
#include <cerrno>
#include <sys/stat.h>
#endif

bool FileExists(const std::string& Path) {
    std::error_code Error;
    // The link itself is examined, not its target, so a dangling symlink counts as existing; a
    // failed lookup gives false instead of throwing.
    return std::filesystem::exists(std::filesystem::symlink_status(Path, Error));
}

std::vector<std::string> FilesIn(const std::string& Dir) {
    std::vector<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(Dir)) {
        Names.push_back(Entry.path().filename().string());
    }
    return Names;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ContentOf(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

// Nothing is created until an action is called; the actions hold copies of the paths, so they may
// outlive the arguments. The hard link needs File to exist already.
std::vector<Plant> PlantsAt(const std::string& Path, [[maybe_unused]] const std::string& File,
                            [[maybe_unused]] const std::string& Nowhere) {
    std::vector<Plant> Plants = {
        {"directory", [Path] { std::filesystem::create_directory(Path); }},
    };
#ifndef _WIN32
    Plants.push_back({"symlink to a file", [Path, File] { std::filesystem::create_symlink(File, Path); }});
    Plants.push_back({"dangling symlink", [Path, Nowhere] { std::filesystem::create_symlink(Nowhere, Path); }});
    Plants.push_back({"fifo", [Path] {
                          if (::mkfifo(Path.c_str(), 0666) != 0) {
                              throw std::system_error(errno, std::generic_category(), "mkfifo " + Path);
                          }
                      }});
    // A second name of somebody's file: taking it would let the give-up
    // delete that name, and an older take emptied the file.
    Plants.push_back({"hard link to a file", [Path, File] { std::filesystem::create_hard_link(File, Path); }});
#endif
    return Plants;
}

void WriteFile(const std::string& Path, const std::string& Content) {
    // The temporary stream closes when the statement ends, so the content can be read back on
    // return.
    std::ofstream(Path, std::ios::binary) << Content;
}
