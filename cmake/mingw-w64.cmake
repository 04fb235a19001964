# Shared part of the MinGW-w64 toolchain files: set PELMORA_MINGW_TRIPLET, then include this.
# CTest runs the cross-built programs under Wine (PELMORA_WINE, "wine" unless told).
set(CMAKE_SYSTEM_NAME Windows)
if(PELMORA_MINGW_TRIPLET MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86)
endif()

# The POSIX thread model: with the win32 one std::mutex is missing and GoogleTest does not build.
set(CMAKE_C_COMPILER ${PELMORA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELMORA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PELMORA_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PELMORA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static, so that the programs need no MinGW DLLs beside them on a Windows PC.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(PELMORA_WINE wine CACHE STRING "Command that runs a Windows program on this machine")
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELMORA_WINE})
