# Cross build for 32-bit Windows (x86) with mingw-w64; programs run under
# 32-bit Wine (Debian's wine32:i386), in a prefix that is 64-bit with its
# WoW64 half, as a 32-bit program meets 64-bit Windows. The settings both
# word sizes share are in mingw-w64-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SETPERM_MINGW_TRIPLET i686-w64-mingw32)
set(SETPERM_WINE_LOADER /usr/lib/wine/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
