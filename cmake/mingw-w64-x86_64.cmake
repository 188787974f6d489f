# Cross build for 64-bit Windows (x64) with mingw-w64; programs run under
# 64-bit Wine. The settings both word sizes share are in
# mingw-w64-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SETPERM_MINGW_TRIPLET x86_64-w64-mingw32)
set(SETPERM_WINE_LOADER /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
