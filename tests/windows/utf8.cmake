# The library under UTF-8 code pages: e2e_host.cpp again, built with the
# manifest that sets the program's code page to UTF-8 (cmake/utf8-code-page.rc),
# and setperm.exe, which carries the same manifest, run by utf8_test.py on a
# tree whose names lie outside both legacy code pages, in the end-to-end
# tests' prefix.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
enable_language(RC)

add_executable(setperm_e2e_host_utf8 ${CMAKE_CURRENT_LIST_DIR}/e2e_host.cpp
  ${PROJECT_SOURCE_DIR}/cmake/utf8-code-page.rc)
set_target_properties(setperm_e2e_host_utf8 PROPERTIES OUTPUT_NAME e2e_host_utf8)
target_include_directories(setperm_e2e_host_utf8 PRIVATE ${PROJECT_SOURCE_DIR}/include
                           ${PROJECT_SOURCE_DIR}/tests/support)
add_dependencies(setperm_e2e_host_utf8 setperm)

add_test(NAME setperm_e2e_utf8_code_page
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/utf8_test.py
    --bin $<TARGET_FILE_DIR:setperm> --work ${PROJECT_BINARY_DIR}/e2e
    --source ${PROJECT_SOURCE_DIR})
set_tests_properties(setperm_e2e_utf8_code_page PROPERTIES
  FIXTURES_REQUIRED setperm_e2e_prefix RESOURCE_LOCK setperm_e2e_prefix
  SKIP_RETURN_CODE 77 TIMEOUT 300)
