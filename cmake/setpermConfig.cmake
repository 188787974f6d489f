# Package configuration of an installed setperm (Windows x64 and x86):
#
#   find_package(setperm 1 REQUIRED)
#   target_link_libraries(app PRIVATE setperm::setperm)
#
# setperm::setperm is the imported setperm.dll of the consumer's own
# architecture: bin/x64 and lib/x64 for a 64-bit build, bin/x86 and lib/x86
# for a 32-bit one (CMAKE_SIZEOF_VOID_P). Linking it adds the include
# directory and the import library; $<TARGET_RUNTIME_DLLS:app> (or
# $<TARGET_FILE:setperm::setperm>) names the DLL to copy beside the program.
# setperm_ARCH is x64 or x86; setperm_DEF_FILE is the module-definition file
# of that architecture's two exports.
#
# The tree is found relative to this file (lib/cmake/setperm), so it may be
# moved or unpacked anywhere. A tree without the consumer's architecture
# (an install of one build only) is not found, with a message that says so.
get_filename_component(setperm_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT WIN32)
  set(setperm_FOUND FALSE)
  set(setperm_NOT_FOUND_MESSAGE "setperm is a Windows DLL; this build does not target Windows")
  return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(setperm_ARCH x64)
elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(setperm_ARCH x86)
else()
  set(setperm_FOUND FALSE)
  set(setperm_NOT_FOUND_MESSAGE
      "setperm has x64 and x86 builds; this build's pointer size is '${CMAKE_SIZEOF_VOID_P}'")
  return()
endif()
set(setperm_DEF_FILE "${setperm_PREFIX}/lib/${setperm_ARCH}/setperm.def")

# An MSVC host links the import library it made from the .def file (see the
# host guide) when it lies beside it; otherwise the MinGW import library.
set(setperm_IMPORT_LIBRARY "${setperm_PREFIX}/lib/${setperm_ARCH}/libsetperm.dll.a")
if(MSVC AND EXISTS "${setperm_PREFIX}/lib/${setperm_ARCH}/setperm.lib")
  set(setperm_IMPORT_LIBRARY "${setperm_PREFIX}/lib/${setperm_ARCH}/setperm.lib")
endif()

if(NOT EXISTS "${setperm_PREFIX}/bin/${setperm_ARCH}/setperm.dll")
  set(setperm_FOUND FALSE)
  set(setperm_NOT_FOUND_MESSAGE
      "${setperm_PREFIX} has no ${setperm_ARCH} build (bin/${setperm_ARCH}/setperm.dll), which this ${CMAKE_SIZEOF_VOID_P}-byte-pointer build needs")
  return()
endif()
foreach(setperm_file "${setperm_IMPORT_LIBRARY}" "${setperm_PREFIX}/include/setperm.h")
  if(NOT EXISTS "${setperm_file}")
    set(setperm_FOUND FALSE)
    set(setperm_NOT_FOUND_MESSAGE "incomplete installation: ${setperm_file} is missing")
    unset(setperm_file)
    return()
  endif()
endforeach()
unset(setperm_file)

if(NOT TARGET setperm::setperm)
  add_library(setperm::setperm SHARED IMPORTED)
  set_target_properties(setperm::setperm PROPERTIES
    IMPORTED_LOCATION "${setperm_PREFIX}/bin/${setperm_ARCH}/setperm.dll"
    IMPORTED_IMPLIB "${setperm_IMPORT_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${setperm_PREFIX}/include")
endif()
