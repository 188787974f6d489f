# The export of setperm.dll in each Windows architecture, included by the
# root CMakeLists.txt before the DLL target is made.
#
# x64 has one calling convention and no name decoration: src/setperm.def
# lists setPermissions and the linker's import library is right as it is.
#
# On x86 the export is __stdcall (SETPERM_CALL), whose symbol is
# _setPermissions@16. src/setperm_x86.def lists that decorated name, and
# --kill-at makes the DLL export it as plain setPermissions, the name every
# host asks GetProcAddress for. The linker's own import library would then
# offer only an undecorated _setPermissions, which no caller compiled with
# the header refers to; it is replaced after each link by one made from the
# same file with `dlltool -k`: symbol _setPermissions@16, imported by the
# name setPermissions.
#
# setperm-msi.dll exports the installer's entries SetPermissionsCA,
# SetPermissionsRollbackCA and SetPermissionsCommitCA, __stdcall on x86 too
# (_SetPermissionsCA@4): src/msi/setperm-msi_x86.def exports the plain
# names for those symbols. No program links against that DLL, so its
# import library is left as the linker makes it.
if(SETPERM_WINDOWS_ARCH STREQUAL "x86")
  set(SETPERM_DEF_FILE ${PROJECT_SOURCE_DIR}/src/setperm_x86.def)
  set(SETPERM_MSI_DEF_FILE ${PROJECT_SOURCE_DIR}/src/msi/setperm-msi_x86.def)
else()
  set(SETPERM_DEF_FILE ${PROJECT_SOURCE_DIR}/src/setperm.def)
  set(SETPERM_MSI_DEF_FILE ${PROJECT_SOURCE_DIR}/src/msi/setperm-msi.def)
endif()

function(setperm_fix_x86_exports target)
  if(NOT SETPERM_WINDOWS_ARCH STREQUAL "x86")
    return()
  endif()
  if(NOT CMAKE_DLLTOOL)
    message(FATAL_ERROR "the x86 build needs dlltool (CMAKE_DLLTOOL)")
  endif()
  target_link_options(${target} PRIVATE -Wl,--kill-at)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${SETPERM_DEF_FILE}
            --dllname $<TARGET_FILE_NAME:${target}>
            --output-lib $<TARGET_LINKER_FILE:${target}>
    COMMENT "Making the x86 import library of setperm.dll from setperm_x86.def"
    VERBATIM)
endfunction()
