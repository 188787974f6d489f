# GoogleTest for the Windows test programs, built from the host's source
# copy with the cross compiler (no download). Any tests/windows fragment
# includes this file and then calls setperm_add_windows_test.
include_guard(GLOBAL)

set(SETPERM_GOOGLETEST_SOURCE_DIR /usr/src/googletest
    CACHE PATH "GoogleTest sources built for the Windows test programs")
if(NOT EXISTS ${SETPERM_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${SETPERM_GOOGLETEST_SOURCE_DIR}")
endif()

set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)

# The project's warning options are not applied to GoogleTest: a warning in
# a third-party source must not fail our build.
get_property(setperm_saved_options DIRECTORY PROPERTY COMPILE_OPTIONS)
set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "")
add_subdirectory(${SETPERM_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "${setperm_saved_options}")
unset(setperm_saved_options)

include(GoogleTest)

# setperm_add_windows_test(NAME SOURCES...): a GoogleTest program that runs
# under Wine, each of its tests a CTest test. Discovery runs at test time,
# so building needs no Wine. setperm.dll is built before the program, which
# finds it beside itself in the common output directory.
function(setperm_add_windows_test name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  add_dependencies(${name} setperm)
  # The first program in a new prefix waits for its set-up (see
  # wine-run.sh), hence the long discovery timeout. Parameterised cases
  # are named by the tests themselves, so no values are printed.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       NO_PRETTY_VALUES)
endfunction()
