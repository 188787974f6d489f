# Installers built with Inno Setup's real compiler around inno/setperm.iss,
# run silently under Wine in the end-to-end tests' prefix (see
# inno_test.py). Setup is a 32-bit program and calls the 32-bit DLL: the x86
# build runs the test. The compiler is the npm registry's innosetup package,
# which scripts/install-deps.sh unpacks below its cache directory
# (SETPERM_CACHE_DIR, /var/cache/setperm by default); SETPERM_ISCC names
# another ISCC.exe. The test reports itself skipped when ISCC.exe or
# xvfb-run is missing.
if(NOT SETPERM_WINDOWS_ARCH STREQUAL "x86")
  return()
endif()
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(setperm_inno_version 6.4.1)
set(setperm_inno_cache "$ENV{SETPERM_CACHE_DIR}")
if(NOT setperm_inno_cache)
  set(setperm_inno_cache /var/cache/setperm)
endif()
find_file(SETPERM_ISCC ISCC.exe
  PATHS ${setperm_inno_cache}/innosetup-${setperm_inno_version}/package/bin
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_program(SETPERM_XVFB_RUN xvfb-run)
if(NOT SETPERM_ISCC)
  message(STATUS "ISCC.exe not found (scripts/install-deps.sh fetches Inno Setup): the Inno Setup test will skip")
endif()

set(setperm_inno_command ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/inno_test.py
  --bin $<TARGET_FILE_DIR:setperm> --stub ${setperm_e2e_stub_dir}
  --work ${PROJECT_BINARY_DIR}/e2e --source ${PROJECT_SOURCE_DIR}
  --wine ${SETPERM_WINE_LOADER})
if(SETPERM_ISCC)
  list(APPEND setperm_inno_command --iscc ${SETPERM_ISCC})
endif()
if(SETPERM_XVFB_RUN)
  list(APPEND setperm_inno_command --xvfb-run ${SETPERM_XVFB_RUN})
endif()
add_test(NAME setperm_inno COMMAND ${setperm_inno_command})
# The prefix and its server are the end-to-end tests'.
set_tests_properties(setperm_inno PROPERTIES
  FIXTURES_REQUIRED setperm_e2e_prefix RESOURCE_LOCK setperm_e2e_prefix
  SKIP_RETURN_CODE 77 TIMEOUT 300)
