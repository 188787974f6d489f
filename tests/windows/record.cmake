# setperm.exe's dry run, saved record and restore under Wine, traced, in
# the end-to-end tests' prefix (record_test.py).
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME setperm_saved_record
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/record_test.py
    --bin $<TARGET_FILE_DIR:setperm_tool> --work ${PROJECT_BINARY_DIR}/e2e
    --source ${PROJECT_SOURCE_DIR} --wine ${SETPERM_WINE_LOADER})
set_tests_properties(setperm_saved_record PROPERTIES
  FIXTURES_REQUIRED setperm_e2e_prefix RESOURCE_LOCK setperm_e2e_prefix
  SKIP_RETURN_CODE 77 TIMEOUT 300)

# The saved record, its restore and the dry run over crafted DACLs: the
# library linked in, its DACL reads and writes served by the test through
# the program's own import slots.
include(${PROJECT_SOURCE_DIR}/cmake/windows-googletest.cmake)
setperm_add_windows_test(setperm_record_hook_test
  ${CMAKE_CURRENT_LIST_DIR}/record_hook_test.cpp)
target_link_libraries(setperm_record_hook_test PRIVATE setperm_library)
