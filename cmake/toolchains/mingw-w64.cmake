# What the Windows cross builds share (mingw-w64-x86_64.cmake and
# mingw-w64-i686.cmake set MINGW_TRIPLET and CMAKE_SYSTEM_PROCESSOR, then
# include this): Debian's mingw-w64 compilers, and wine to run the results
# (ctest, test discovery).
set(CMAKE_SYSTEM_NAME Windows)

# The -posix compilers: the default -win32 ones have no std::thread or
# std::mutex (GCC 12), which the library and GoogleTest need.
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static: otherwise the programs need libwinpthread-1.dll, libstdc++-6.dll and
# libgcc_s_seh-1.dll (libgcc_s_dw2-1.dll for 32 bits) beside them, and under
# wine a missing DLL only shows as a silent exit with code 53.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian's /usr/bin/wine runs 32-bit and, through wine64, 64-bit programs.
find_program(MOXLOCKER_WINE NAMES wine wine64)
if(MOXLOCKER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MOXLOCKER_WINE})
endif()
