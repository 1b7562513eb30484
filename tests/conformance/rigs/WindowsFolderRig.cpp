// The Windows folder store's rig: a folder on this machine's disk.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include <windows.h>

#include "StoreRigs.h"
#include "TestSupport.h"

namespace {

// Gives the cases numbered subfolders of one temporary folder, and can make one key's lock file
// there unwritable. RefuseWrites and AllowWrites are a pair joined by FReadOnly, which remembers a
// single path: a second refusal before AllowWrites would leave the first file read-only.
class TWindowsFolderRig : public TStoreRig {
public:
    std::string FreshLocation() override {
        std::string Folder = FFolder.Dir();
        Folder += "t";
        Folder += std::to_string(++FLocations);
        if (!::CreateDirectoryA(Folder.c_str(), nullptr)) {
            throw std::runtime_error("cannot make " + Folder);
        }
        return Folder + "\\";
    }

    // The lock file becomes read-only: what another user's leftover or a
    // read-only share looks like to a writer.
    bool RefuseWrites(const std::string& Location, const std::string& Key, std::string& Why) override {
        // Kept before the steps that can fail, so AllowWrites knows the file whichever of them
        // does.
        FReadOnly = Location + Key + ".lck";
        // OPEN_ALWAYS makes the file or opens the one there. Share mode 0 makes this fail while
        // another handle to the file is open.
        const HANDLE File = ::CreateFileA(FReadOnly.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (File == INVALID_HANDLE_VALUE) {
            Why = "cannot make " + FReadOnly;
            return false;
        }
        ::CloseHandle(File);
        if (!::SetFileAttributesA(FReadOnly.c_str(), FILE_ATTRIBUTE_READONLY)) {
            Why = "cannot make " + FReadOnly + " read-only";
            return false;
        }
        return true;
    }
    void AllowWrites() override {
        if (!FReadOnly.empty()) {
            ::SetFileAttributesA(FReadOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
        }
    }

private:
    TempFolder FFolder;
    std::atomic<int> FLocations{0};
    std::string FReadOnly;
};

const bool kRegistered = RegisterStoreRig({"WindowsFolder", [] { return std::make_unique<TWindowsFolderRig>(); }});

}  // namespace
