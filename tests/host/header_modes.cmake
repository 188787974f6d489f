# The public header in every language mode a host may use, compiled with the
# host's compilers (the configured ones, and clang when it is installed too).
# The Windows build runs the same compiles with mingw-w64.
include(${PROJECT_SOURCE_DIR}/tests/header/header_modes.cmake)

setperm_add_header_mode_tests(${CMAKE_C_COMPILER_ID} ${CMAKE_C_COMPILER}
                              ${CMAKE_CXX_COMPILER})
find_program(SETPERM_HOST_CLANG NAMES clang)
find_program(SETPERM_HOST_CLANGXX NAMES clang++)
if(SETPERM_HOST_CLANG AND SETPERM_HOST_CLANGXX
   AND NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  setperm_add_header_mode_tests(Clang ${SETPERM_HOST_CLANG}
                                ${SETPERM_HOST_CLANGXX})
endif()
