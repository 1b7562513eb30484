// moxlock: runs a command while it holds a named lock of a shared folder, or
// lists who holds which lock there. Usage and exit codes: Options.cpp.
#include "Moxlock.h"

int main(int argc, char** argv) { return MoxlockMain(argc, argv, nullptr); }
