# Included at the end of project(setperm) in the Windows build (see
# mingw-w64-x86_64.cmake). Every executable and DLL goes to one directory,
# so a test program finds setperm.dll beside itself, as a host program
# finds it on Windows.
set(SETPERM_WINDOWS_BIN_DIR ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${SETPERM_WINDOWS_BIN_DIR})
