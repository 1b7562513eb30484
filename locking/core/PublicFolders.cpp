// The public folder functions, in an object file of their own: a static
// library pulls it in only for a program that calls them, so a program that
// defines a function of the same name links without a clash.
#include "MoxLocker.h"
#include "Platform.h"

std::string moxlocker::GetTempDirectory() { return moxlocker_detail::PlatformTempDirectory(); }

bool moxlocker::DirectoryExists(const std::string& Path) { return moxlocker_detail::PlatformDirectoryExists(Path); }
