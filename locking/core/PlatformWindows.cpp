// The folder functions on Windows.
#include "Platform.h"

#include <windows.h>

namespace moxlocker_detail {

std::string AbsoluteLocation(const std::string& Location) {
    if (Location.empty()) {
        return Location;
    }
    char Buffer[MAX_PATH];
    const DWORD Length = ::GetFullPathNameA(Location.c_str(), MAX_PATH, Buffer, nullptr);
    if (Length == 0 || Length >= MAX_PATH) {
        return Location;
    }
    std::string Absolute(Buffer, Length);
    // GetFullPathName drops nothing but may drop a trailing separator of a
    // root; keep the caller's plain-prefix meaning.
    const char Last = Location.back();
    if ((Last == '\\' || Last == '/') && Absolute.back() != '\\' && Absolute.back() != '/') {
        Absolute += '\\';
    }
    return Absolute;
}

bool PlatformDirectoryExists(const std::string& Path) {
    const DWORD Attributes = ::GetFileAttributesA(Path.c_str());
    return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string PlatformTempDirectory() {
    char Buffer[256];
    const DWORD Length = ::GetTempPathA(255, Buffer);
    if (Length == 0 || Length > 255) {
        return std::string();
    }
    return std::string(Buffer, Length);
}

}  // namespace moxlocker_detail
