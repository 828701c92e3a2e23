# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, so
# std::thread and std::jthread work). Programs are linked statically: no MinGW
# DLL has to ship beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTEL_MINGW_TRIPLE}-windres)

# Only the target's own folders and the prefixes named by the build script
# (OpenSSL, GoogleTest) are searched; never the build machine's libraries.
set(VANTEL_WIN_PREFIXES "" CACHE STRING "Install prefixes of the cross-built libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${VANTEL_MINGW_TRIPLE} ${VANTEL_WIN_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine, started through tests/windows/wine-run.sh
# (which reports and retries a start that Wine itself lost); the build script
# sets WINEPREFIX and WINEDEBUG.
find_program(VANTEL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VANTEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run.sh ${VANTEL_WINE})
endif()
