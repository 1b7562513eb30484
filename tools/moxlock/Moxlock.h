// The whole of moxlock as a function, for its two kinds of program: moxlock
// itself, which serves folders and hands other locations to their store's
// helper, and each helper (moxlock-etcd), which registers its store first.
#pragma once

// Runs moxlock with its command line. RegisterStores, when given, registers
// the stores this program carries; it is called once the signals are set up
// for the command, before any store starts a thread.
int MoxlockMain(int argc, char** argv, void (*RegisterStores)());
