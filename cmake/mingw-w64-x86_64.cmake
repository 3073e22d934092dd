# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix thread model); tests run
# under Wine. AKTUALIZACE_WINDOWS_PREFIX names the folder of the cross-built libcurl,
# libxml2 and GoogleTest (scripts/windows-deps.sh prints it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(AKTUALIZACE_WINDOWS_PREFIX "$ENV{AKTUALIZACE_WINDOWS_PREFIX}" CACHE PATH
    "Prefix of the cross-built Windows libraries")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${AKTUALIZACE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Unset by builds that only compile (Qt's own build), set by those whose tests run here.
if(NOT AKTUALIZACE_NO_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
