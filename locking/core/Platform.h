// The operating system's folder functions that the locker and the folder
// stores share. The public GetTempDirectory and DirectoryExists wrap these:
// inside the library they are called only here, through hidden names, so a
// program's own function of the same public name never stands in for them.
#pragma once

#include <string>

namespace moxlocker_detail {

// The platform's folder for temporary files, ending with a separator.
std::string PlatformTempDirectory();
// True exactly when Path names an existing directory.
bool PlatformDirectoryExists(const std::string& Path);
// Location made absolute against the current directory, lexically (a link in
// it is kept, so that a re-pointed link moves later takes along).
std::string AbsoluteLocation(const std::string& Location);

}  // namespace moxlocker_detail
