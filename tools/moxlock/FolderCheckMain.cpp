// moxlock_check DIR: the folder check on its own.
#include "FolderCheck.h"

#include <cstdio>

int main(int Argc, char** Argv) {
    if (Argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", Argv[0]);
        return 2;
    }
    const moxlock::FolderCheckReport Report = moxlock::CheckFolder(Argv[1]);
    std::fputs(moxlock::FormatFolderCheck(Report).c_str(), stdout);
    return moxlock::FolderCheckExitStatus(Report);
}
