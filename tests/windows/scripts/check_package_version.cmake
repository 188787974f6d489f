# Asks the installed setpermConfigVersion.cmake what find_package would ask
# it, for a table of requested versions:
#   cmake -DCONFIG_DIR=<prefix>/lib/cmake/setperm -DVERSION=<x.y.z> -P check_package_version.cmake
# A host asking for the same major version and no more than the installed
# minor and patch gets the package; any other major version or a newer
# minor does not. The file accepts either pointer size: the package holds
# the x64 and the x86 build, and setpermConfig.cmake picks the one of the
# consumer (or says it is missing). (A script, so it lives outside tests/windows,
# whose *.cmake files the build includes.)
# The policies of a current project, as a consumer's find_package applies
# them to the file (it tests if("TRUE"), which needs CMP0012).
cmake_minimum_required(VERSION 3.25)
foreach(variable CONFIG_DIR VERSION)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "usage: cmake -DCONFIG_DIR=... -DVERSION=... -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()
set(version_file ${CONFIG_DIR}/setpermConfigVersion.cmake)
if(NOT EXISTS ${version_file})
  message(FATAL_ERROR "FAIL: ${version_file} is missing")
endif()
string(REPLACE "." ";" parts ${VERSION})
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
math(EXPR next_major "${major} + 1")
math(EXPR next_minor "${minor} + 1")

# Rows: name | requested version | pointer size | compatible | exact
set(rows
  "same version|${VERSION}|8|TRUE|TRUE"
  "major only|${major}|8|TRUE|FALSE"
  "major and minor|${major}.${minor}|8|TRUE|FALSE"
  "next major version|${next_major}|8|FALSE|FALSE"
  "newer minor version|${major}.${next_minor}|8|FALSE|FALSE"
  "32-bit host|${VERSION}|4|TRUE|TRUE"
  "32-bit host, next major version|${next_major}|4|FALSE|FALSE"
)
if(major GREATER 0)
  math(EXPR previous_major "${major} - 1")
  list(APPEND rows "previous major version|${previous_major}|8|FALSE|FALSE")
endif()

set(failures 0)
foreach(row ${rows})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 requested)
  list(GET fields 2 pointer_size)
  list(GET fields 3 expect_compatible)
  list(GET fields 4 expect_exact)

  # What find_package sets before it includes the file.
  set(PACKAGE_FIND_NAME setperm)
  set(PACKAGE_FIND_VERSION ${requested})
  string(REPLACE "." ";" requested_parts ${requested})
  list(LENGTH requested_parts PACKAGE_FIND_VERSION_COUNT)
  foreach(index_name "0;MAJOR" "1;MINOR" "2;PATCH" "3;TWEAK")
    list(GET index_name 0 index)
    list(GET index_name 1 part)
    if(index LESS PACKAGE_FIND_VERSION_COUNT)
      list(GET requested_parts ${index} PACKAGE_FIND_VERSION_${part})
    else()
      set(PACKAGE_FIND_VERSION_${part} 0)
    endif()
  endforeach()
  set(CMAKE_SIZEOF_VOID_P ${pointer_size})
  unset(PACKAGE_VERSION_COMPATIBLE)
  unset(PACKAGE_VERSION_EXACT)
  unset(PACKAGE_VERSION_UNSUITABLE)
  include(${version_file})

  set(compatible FALSE)
  if(PACKAGE_VERSION_COMPATIBLE AND NOT PACKAGE_VERSION_UNSUITABLE)
    set(compatible TRUE)
  endif()
  set(exact FALSE)
  if(PACKAGE_VERSION_EXACT AND compatible)
    set(exact TRUE)
  endif()
  if(NOT compatible STREQUAL expect_compatible OR NOT exact STREQUAL expect_exact)
    message("FAIL: ${name}: asked for ${requested} (${pointer_size}-byte pointers): "
            "compatible ${compatible}, exact ${exact}; expected "
            "${expect_compatible}, ${expect_exact} (package version ${PACKAGE_VERSION})")
    math(EXPR failures "${failures} + 1")
  else()
    message("ok: ${name}: asked for ${requested}: compatible ${compatible}, exact ${exact}")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} row(s) failed")
endif()
