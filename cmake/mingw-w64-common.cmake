# What the two cross toolchains share (mingw-w64-x86_64.cmake and
# mingw-w64-i686.cmake): the -posix compilers of a Debian host, which give
# the test programs std::thread and std::mutex, a static runtime, and Wine
# as the emulator. The including file sets SETPERM_MINGW_TRIPLET,
# CMAKE_SYSTEM_PROCESSOR and SETPERM_WINE_LOADER first. Programs built here
# run under Wine through cmake/wine-run.sh, so CTest and
# gtest_discover_tests can start them like native programs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${SETPERM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SETPERM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SETPERM_MINGW_TRIPLET}-windres)
# CMake derives no tool prefix from the "-posix" compiler names, so the
# binutils are named here.
set(CMAKE_AR ${SETPERM_MINGW_TRIPLET}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${SETPERM_MINGW_TRIPLET}-ranlib CACHE FILEPATH "Archive indexer")
set(CMAKE_OBJDUMP ${SETPERM_MINGW_TRIPLET}-objdump CACHE FILEPATH "Object dumper")
set(CMAKE_DLLTOOL ${SETPERM_MINGW_TRIPLET}-dlltool CACHE FILEPATH "Import library maker")

# Headers and libraries come from the mingw-w64 sysroot only; build tools
# (ninja, bash, objdump) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${SETPERM_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program links the C++ runtime, libgcc and winpthread statically, so
# it starts under Wine (or on a bare Windows machine) with system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Programs run under Wine in a prefix of their own inside the build tree,
# started by the loader of their word size.
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh --wine ${SETPERM_WINE_LOADER}
  ${CMAKE_BINARY_DIR}/wineprefix)

# Windows-only settings of the project itself, applied right after its
# project() call: one output directory for every program and DLL.
set(CMAKE_PROJECT_setperm_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/windows-project.cmake)
