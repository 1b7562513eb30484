// moxlock-SCHEME: moxlock with one more store linked in, which moxlock runs
// in its place for that store's locations. The store's header and
// registration come from the build (tools/moxlock/CMakeLists.txt).
#include "Moxlock.h"

#include MOXLOCK_STORE_HEADER

int main(int argc, char** argv) {
    return MoxlockMain(argc, argv, [] { MOXLOCK_STORE_REGISTER(); });
}
