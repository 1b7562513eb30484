# Cross-builds for 64-bit Windows with Debian's mingw-w64 and runs the
# results under wine (ctest, test discovery):
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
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
# libgcc_s_seh-1.dll beside them, and under wine a missing DLL only shows as
# a silent exit with code 53.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(MOXLOCKER_WINE NAMES wine wine64)
if(MOXLOCKER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MOXLOCKER_WINE})
endif()
