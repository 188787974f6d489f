# Checks of the released DLL in the Windows build: the shape of its PE
# headers (checked on the build host), and a host-style load and call under
# Wine.
include(${PROJECT_SOURCE_DIR}/cmake/windows-googletest.cmake)

find_program(SETPERM_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
find_program(SETPERM_BASH NAMES bash REQUIRED)
add_test(NAME setperm_dll_tables
  COMMAND ${SETPERM_BASH} ${CMAKE_CURRENT_LIST_DIR}/check_dll_tables.sh
          ${SETPERM_OBJDUMP} $<TARGET_FILE:setperm>)

setperm_add_windows_test(setperm_load_library_test
  ${CMAKE_CURRENT_LIST_DIR}/load_library_test.cpp)
