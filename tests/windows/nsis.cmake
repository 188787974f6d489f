# Installers built with NSIS (makensis) around nsis/setperm.nsh, run silently
# under Wine in the end-to-end tests' prefix (see nsis_test.py): for the x64
# DLL an amd64-unicode installer, for the 32-bit DLL an x86-unicode one and
# an ANSI x86-ansi one. The tests report themselves skipped when makensis is
# missing.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
find_program(SETPERM_MAKENSIS makensis)
if(NOT SETPERM_MAKENSIS)
  message(STATUS "makensis not found (Debian package nsis): the NSIS tests will skip")
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(setperm_nsis_targets x86-unicode x86-ansi)
else()
  set(setperm_nsis_targets amd64-unicode)
endif()

foreach(setperm_nsis_target ${setperm_nsis_targets})
  set(setperm_nsis_command ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/nsis_test.py
    --bin $<TARGET_FILE_DIR:setperm> --work ${PROJECT_BINARY_DIR}/e2e
    --source ${PROJECT_SOURCE_DIR} --target ${setperm_nsis_target})
  if(SETPERM_MAKENSIS)
    list(APPEND setperm_nsis_command --makensis ${SETPERM_MAKENSIS})
  endif()
  add_test(NAME setperm_nsis_${setperm_nsis_target} COMMAND ${setperm_nsis_command})
  # The prefix and its server are the end-to-end tests'.
  set_tests_properties(setperm_nsis_${setperm_nsis_target} PROPERTIES
    FIXTURES_REQUIRED setperm_e2e_prefix RESOURCE_LOCK setperm_e2e_prefix
    SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
