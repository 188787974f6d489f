# Checks of what a host author receives from the Windows build (see
# cmake/packaging.cmake):
# - the version resource of setperm.dll and setperm.exe, read back under
#   Wine through the version API;
# - the .def file's two exports;
# - the install tree's file set (this architecture's), and the version check
#   of its package configuration;
# - a consumer project built against the install tree with find_package and
#   run under Wine, and one of the other architecture, which the package
#   must turn away;
# - the public header in each C and C++ mode with the mingw-w64 compilers
#   (the host build does the same with the host's compilers);
# - the example host of examples/, linked through the build's import
#   library and through one made from the .def file, run under Wine;
# - the release archive of scripts/package.sh, from this build, and from
#   this build and the other architecture's together, with a consumer of
#   each architecture built against the latter.
include(${PROJECT_SOURCE_DIR}/cmake/windows-googletest.cmake)
include(${PROJECT_SOURCE_DIR}/tests/header/header_modes.cmake)

find_program(SETPERM_BASH NAMES bash REQUIRED)
find_package(Python3 COMPONENTS Interpreter REQUIRED)
find_program(SETPERM_DLLTOOL NAMES ${CMAKE_DLLTOOL} REQUIRED)

# With tools/ in the tree, setperm.exe is part of the release: it must carry
# a version resource and be installed. (Decided from the source tree, not
# from the target, so a renamed target cannot drop the exe unnoticed.)
set(setperm_with_tool 0)
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  set(setperm_with_tool 1)
endif()

set(setperm_package_test_dir ${PROJECT_BINARY_DIR}/packaging-test)
set(setperm_test_prefix ${setperm_package_test_dir}/prefix)

# Version resource.
setperm_add_windows_test(setperm_version_resource_test
  ${CMAKE_CURRENT_LIST_DIR}/version_resource_test.cpp)
target_link_libraries(setperm_version_resource_test PRIVATE version)
target_compile_definitions(setperm_version_resource_test PRIVATE
  SETPERM_BUILD_VERSION="${PROJECT_VERSION}"
  $<${setperm_with_tool}:SETPERM_TEST_TOOL_RESOURCE>)

# The module-definition file of this architecture.
set(setperm_def_exports setPermissions setPermissionsW)
if(SETPERM_WINDOWS_ARCH STREQUAL "x86")
  set(setperm_def_exports setPermissions@16 setPermissionsW@16)
endif()
add_test(NAME setperm_def_file
  COMMAND ${SETPERM_BASH} ${CMAKE_CURRENT_LIST_DIR}/check_def_file.sh
          ${SETPERM_DEF_FILE} ${setperm_def_exports})

# Install tree and package configuration. Every test that runs
# cmake --install holds the lock: the install writes its manifest into the
# build tree.
add_test(NAME setperm_install_tree
  COMMAND ${SETPERM_BASH} ${CMAKE_CURRENT_LIST_DIR}/check_install_tree.sh
          ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} ${setperm_test_prefix}
          ${PROJECT_SOURCE_DIR} $<TARGET_FILE:setperm> ${setperm_with_tool}
          ${SETPERM_WINDOWS_ARCH} ${SETPERM_DEF_FILE})
set_tests_properties(setperm_install_tree PROPERTIES
  FIXTURES_SETUP setperm_installed RESOURCE_LOCK setperm_install)

add_test(NAME setperm_package_version
  COMMAND ${CMAKE_COMMAND} -DCONFIG_DIR=${setperm_test_prefix}/lib/cmake/setperm
          -DVERSION=${PROJECT_VERSION}
          -P ${CMAKE_CURRENT_LIST_DIR}/scripts/check_package_version.cmake)
set_tests_properties(setperm_package_version PROPERTIES
  FIXTURES_REQUIRED setperm_installed)

add_test(NAME setperm_consumer_project
  COMMAND ${SETPERM_BASH} ${CMAKE_CURRENT_LIST_DIR}/check_consumer.sh
          ${CMAKE_COMMAND} ${CMAKE_TOOLCHAIN_FILE} ${setperm_test_prefix}
          ${PROJECT_VERSION} ${setperm_package_test_dir}/consumer
          ${SETPERM_WINDOWS_ARCH} ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(setperm_consumer_project PROPERTIES
  FIXTURES_REQUIRED setperm_installed)

# The install tree holds this architecture only: a consumer built for the
# other one must not be handed this DLL.
if(SETPERM_WINDOWS_ARCH STREQUAL "x64")
  set(setperm_other_arch x86)
  set(setperm_other_toolchain ${PROJECT_SOURCE_DIR}/cmake/mingw-w64-i686.cmake)
else()
  set(setperm_other_arch x64)
  set(setperm_other_toolchain ${PROJECT_SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake)
endif()
add_test(NAME setperm_consumer_other_architecture
  COMMAND ${SETPERM_BASH} ${CMAKE_CURRENT_LIST_DIR}/check_consumer.sh --expect-not-found
          ${CMAKE_COMMAND} ${setperm_other_toolchain} ${setperm_test_prefix}
          ${PROJECT_VERSION} ${setperm_package_test_dir}/consumer-${setperm_other_arch}
          ${setperm_other_arch})
set_tests_properties(setperm_consumer_other_architecture PROPERTIES
  FIXTURES_REQUIRED setperm_installed)

# The header in each language mode, with <windows.h> too.
setperm_add_header_mode_tests(mingw ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER}
                              WINDOWS)

# The example host, in plain C99: once linked through the build's import
# library, once through an import library made from the .def file alone, as
# a host on another toolchain makes its own.
add_executable(setperm_example_host ${PROJECT_SOURCE_DIR}/examples/example_host.c)
target_link_libraries(setperm_example_host PRIVATE setperm)

# On x86 the file lists the decorated name of the __stdcall export and -k
# (--kill-at) imports it by its plain name, as the host guide says.
set(setperm_def_import_library ${CMAKE_CURRENT_BINARY_DIR}/def-import/libsetperm_from_def.a)
set(setperm_dlltool_options "")
if(SETPERM_WINDOWS_ARCH STREQUAL "x86")
  set(setperm_dlltool_options --kill-at)
endif()
add_custom_command(OUTPUT ${setperm_def_import_library}
  COMMAND ${SETPERM_DLLTOOL} ${setperm_dlltool_options} --input-def ${SETPERM_DEF_FILE}
          --dllname setperm.dll --output-lib ${setperm_def_import_library}
  DEPENDS ${SETPERM_DEF_FILE}
  COMMENT "Making an import library from the released .def file")
add_custom_target(setperm_def_import_library DEPENDS ${setperm_def_import_library})
add_executable(setperm_example_host_def ${PROJECT_SOURCE_DIR}/examples/example_host.c)
target_include_directories(setperm_example_host_def PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(setperm_example_host_def PRIVATE ${setperm_def_import_library})
add_dependencies(setperm_example_host_def setperm_def_import_library setperm)

set_target_properties(setperm_example_host setperm_example_host_def PROPERTIES
  C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)

# The trees the example host runs on, made afresh (tools/make_tree.py
# examples): standard, admins-only, def-import and installed-tool, and
# with-link, whose link to sub Wine lists as a directory reparse point.
set(setperm_example_root ${setperm_package_test_dir}/example-trees)
add_test(NAME setperm_example_trees
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/make_tree.py examples
          ${setperm_example_root})
set_tests_properties(setperm_example_trees PROPERTIES
  FIXTURES_SETUP setperm_example_trees)

# The trees as the example sees them under Wine (drive Z: is the Unix root).
string(REPLACE "/" "\\" setperm_example_root_windows "Z:${setperm_example_root}")

# Rows: test name | program target | arguments (";"-free, "," between) |
# exit status | output patterns ("," between).
set(setperm_example_rows
  "tree|setperm_example_host|standard|0|SETPERM_OK \\(0\\)$"
  "admins_only|setperm_example_host|--admins-only,admins-only|0|SETPERM_OK \\(0\\)$"
  "missing_file|setperm_example_host|standard\\absent.txt|1|SETPERM_NOT_FOUND \\(1\\)$"
  "link_reported_and_freed|setperm_example_host|with-link|3|SETPERM_FAILED \\(3\\)$,^failed: Z:.*with-link.link$,^1 path\\(s\\) failed$"
  "def_import_library|setperm_example_host_def|def-import|0|SETPERM_OK \\(0\\)$"
)
foreach(row ${setperm_example_rows})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 program)
  list(GET fields 2 arguments)
  list(GET fields 3 status)
  list(GET fields 4 patterns)
  string(REPLACE "," ";" arguments "${arguments}")
  string(REPLACE "," ";" patterns "${patterns}")
  # The last argument is a tree below the root; earlier ones are options.
  list(POP_BACK arguments tree)
  add_test(NAME setperm_example_host_${name}
    COMMAND ${SETPERM_BASH} ${CMAKE_CURRENT_LIST_DIR}/expect_run.sh ${status}
            ${patterns} --
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${program}>
            ${arguments} "${setperm_example_root_windows}\\${tree}")
  set_tests_properties(setperm_example_host_${name} PROPERTIES
    FIXTURES_REQUIRED setperm_example_trees)
endforeach()

# The installed setperm.exe runs where it was installed.
if(setperm_with_tool)
  add_test(NAME setperm_installed_tool
    COMMAND ${SETPERM_BASH} ${CMAKE_CURRENT_LIST_DIR}/expect_run.sh 0 --
            ${CMAKE_CROSSCOMPILING_EMULATOR}
            ${setperm_test_prefix}/bin/${SETPERM_WINDOWS_ARCH}/setperm.exe
            "${setperm_example_root_windows}\\installed-tool")
  set_tests_properties(setperm_installed_tool PROPERTIES
    FIXTURES_REQUIRED "setperm_installed;setperm_example_trees")
endif()

# The release archive, from this build.
add_test(NAME setperm_release_archive
  COMMAND ${SETPERM_BASH} ${CMAKE_CURRENT_LIST_DIR}/check_archive.sh
          ${PROJECT_SOURCE_DIR} ${setperm_package_test_dir}/archive
          ${PROJECT_VERSION} ${setperm_with_tool} ${PROJECT_BINARY_DIR})
set_tests_properties(setperm_release_archive PROPERTIES
  RESOURCE_LOCK setperm_install)

# The release archive of both architectures, from this build and the other
# preset's (SETPERM_OTHER_WINDOWS_BUILD), with a consumer of each; skipped
# while the other build is missing. Installing the other build writes into
# its tree, so the two presets' tests run one after the other
# (scripts/test-windows.sh).
if(SETPERM_OTHER_WINDOWS_BUILD)
  add_test(NAME setperm_release_archive_both_architectures
    COMMAND ${SETPERM_BASH} ${CMAKE_CURRENT_LIST_DIR}/check_release_both.sh
            ${PROJECT_SOURCE_DIR} ${setperm_package_test_dir}/archive-both
            ${PROJECT_VERSION} ${setperm_with_tool} ${CMAKE_COMMAND}
            ${PROJECT_BINARY_DIR} ${SETPERM_OTHER_WINDOWS_BUILD}
            ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(setperm_release_archive_both_architectures PROPERTIES
    RESOURCE_LOCK setperm_install SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
