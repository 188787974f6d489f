# Included at the end of project(setperm) in the Windows build (see
# mingw-w64-common.cmake). Every executable and DLL goes to one directory,
# so a test program finds setperm.dll beside itself, as a host program
# finds it on Windows.
set(SETPERM_WINDOWS_BIN_DIR ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${SETPERM_WINDOWS_BIN_DIR})

# The architecture's name in the release (bin/x64, bin/x86), also kept in
# the cache, where scripts/package.sh reads it.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(SETPERM_WINDOWS_ARCH x64 CACHE INTERNAL "Architecture of this Windows build")
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(SETPERM_WINDOWS_ARCH x86 CACHE INTERNAL "Architecture of this Windows build")
else()
  message(FATAL_ERROR "unexpected pointer size ${CMAKE_SIZEOF_VOID_P} for a Windows build")
endif()

# The build of the other architecture (its preset's build directory), which
# the release archive test packs beside this one when it has been built.
set(SETPERM_OTHER_WINDOWS_BUILD "" CACHE PATH
    "Build directory of the other Windows architecture, for the two-architecture archive test")
