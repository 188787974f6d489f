# Package configuration of an installed setperm (Windows x64):
#
#   find_package(setperm 1 REQUIRED)
#   target_link_libraries(app PRIVATE setperm::setperm)
#
# setperm::setperm is the imported setperm.dll: linking it adds the include
# directory and the import library; $<TARGET_RUNTIME_DLLS:app> (or
# $<TARGET_FILE:setperm::setperm>) names the DLL to copy beside the program.
# setperm_DEF_FILE is the module-definition file of the one export.
#
# The tree is found relative to this file (lib/cmake/setperm), so it may be
# moved or unpacked anywhere.
get_filename_component(setperm_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(setperm_DEF_FILE "${setperm_PREFIX}/lib/setperm.def")

if(NOT WIN32)
  set(setperm_FOUND FALSE)
  set(setperm_NOT_FOUND_MESSAGE "setperm is a Windows DLL; this build does not target Windows")
  return()
endif()

# An MSVC host links the import library it made from the .def file
# (lib /def:setperm.def /machine:x64 /out:setperm.lib, see the host guide)
# when it lies beside it; otherwise the MinGW import library.
set(setperm_IMPORT_LIBRARY "${setperm_PREFIX}/lib/libsetperm.dll.a")
if(MSVC AND EXISTS "${setperm_PREFIX}/lib/setperm.lib")
  set(setperm_IMPORT_LIBRARY "${setperm_PREFIX}/lib/setperm.lib")
endif()

foreach(setperm_file "${setperm_PREFIX}/bin/setperm.dll" "${setperm_IMPORT_LIBRARY}"
                     "${setperm_PREFIX}/include/setperm.h")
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
    IMPORTED_LOCATION "${setperm_PREFIX}/bin/setperm.dll"
    IMPORTED_IMPLIB "${setperm_IMPORT_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${setperm_PREFIX}/include")
endif()
