/*
 * Checks, lists, reads and writes test files directly through the standard library.
 */
#include "TestSupport.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

bool FileExists(const std::string& Path) {
    std::error_code Error;
    // An unreadable status counts as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(Path, Error));
}

std::vector<std::string> FilesIn(const std::string& Dir) {
    std::vector<std::string> Names;
    // The order is unspecified; a missing Dir throws.
    for (const auto& Entry : std::filesystem::directory_iterator(Dir)) {
        Names.push_back(Entry.path().filename().string());
    }
    return Names;
}

std::string ContentOf(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    // A missing file reads as empty.
    return std::string(std::istreambuf_iterator<char>(In), {});
}

void WriteFile(const std::string& Path, const std::string& Content) {
    // The temporary stream closes, flushing Content, before the function returns.
    std::ofstream(Path, std::ios::binary) << Content;
}
