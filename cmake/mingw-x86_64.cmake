# Cross-build for 64-bit Windows with MinGW-w64: the same sources, for testing under 64-bit
# Wine on machines whose kernel runs no 32-bit code.
set(PELMORA_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
