// The folder functions on POSIX systems.
#include "Platform.h"

#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace moxlocker_detail {

// Joins the current directory and a relative Location as plain text: with /srv as current
// directory, "a/../b" becomes "/srv/a/../b". An empty or absolute Location comes back unchanged,
// and so does a relative one when the current directory can't be read.
std::string AbsoluteLocation(const std::string& Location) {
    if (Location.empty() || Location.front() == '/') {
        return Location;
    }
    std::error_code Error;
    const std::filesystem::path Cwd = std::filesystem::current_path(Error);
    if (Error) {
        return Location;
    }
    std::string Absolute = Cwd.string();
    // Only the root directory already ends in a slash, and it must not get a second one.
    if (Absolute.back() != '/') {
        Absolute += '/';
    }
    return Absolute + Location;
}

bool PlatformDirectoryExists(const std::string& Path) {
    struct stat Info;
    // stat follows symbolic links, so a link to a directory counts as one.
    return !Path.empty() && ::stat(Path.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode);
}

std::string PlatformTempDirectory() {
    std::error_code Error;
    std::string Dir = std::filesystem::temp_directory_path(Error).string();
    if (Error || Dir.empty()) {
        Dir = "/tmp";  // TMPDIR names no directory
    }
    if (Dir.back() != '/') {
        Dir += '/';
    }
    return Dir;
}

}  // namespace moxlocker_detail
