# Concurrent calls of setPermissions from real threads of one host process,
# through the DLL, under Wine.
include(${PROJECT_SOURCE_DIR}/cmake/windows-googletest.cmake)

setperm_add_windows_test(setperm_threads_test
  ${CMAKE_CURRENT_LIST_DIR}/threads_test.cpp)
