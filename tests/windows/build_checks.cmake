# Checks of the released DLLs in the Windows build: the shape of their PE
# headers (checked on the build host), and a host-style load and call of
# setperm.dll under Wine.
include(${PROJECT_SOURCE_DIR}/cmake/windows-googletest.cmake)

find_program(SETPERM_OBJDUMP NAMES ${CMAKE_OBJDUMP} REQUIRED)
find_program(SETPERM_BASH NAMES bash REQUIRED)
add_test(NAME setperm_dll_tables
  COMMAND ${SETPERM_BASH} ${CMAKE_CURRENT_LIST_DIR}/check_dll_tables.sh
          ${SETPERM_OBJDUMP} $<TARGET_FILE:setperm> ${SETPERM_WINDOWS_ARCH})
# The installer's custom actions: SetPermissionsCA and its rollback and
# commit entries alone, undecorated on x86 too, and msi.dll the one import
# beside the system DLLs.
add_test(NAME setperm_msi_dll_tables
  COMMAND ${SETPERM_BASH} ${CMAKE_CURRENT_LIST_DIR}/check_dll_tables.sh
          ${SETPERM_OBJDUMP} $<TARGET_FILE:setperm-msi> ${SETPERM_WINDOWS_ARCH}
          SetPermissionsCA,SetPermissionsCommitCA,SetPermissionsRollbackCA
          msi.dll)
# setperm.exe links the library: one file, system DLLs its only imports.
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  add_test(NAME setperm_tool_imports
    COMMAND ${SETPERM_BASH} ${CMAKE_CURRENT_LIST_DIR}/check_exe_imports.sh
            ${SETPERM_OBJDUMP} $<TARGET_FILE:setperm_tool>)
endif()

setperm_add_windows_test(setperm_load_library_test
  ${CMAKE_CURRENT_LIST_DIR}/load_library_test.cpp)

# x86 only: the export's calling convention, measured from the stack. (x64
# has a single calling convention: there is nothing to tell apart.)
if(SETPERM_WINDOWS_ARCH STREQUAL "x86")
  setperm_add_windows_test(setperm_calling_convention_test
    ${CMAKE_CURRENT_LIST_DIR}/calling_convention_test.cpp)
endif()

# x86 only: WoW64's file system redirection as the library meets it on the
# caller's thread (System32, Sysnative, Wow64DisableWow64FsRedirection).
if(SETPERM_WINDOWS_ARCH STREQUAL "x86")
  setperm_add_windows_test(setperm_wow64_redirection_test
    ${CMAKE_CURRENT_LIST_DIR}/wow64_redirection_test.cpp)
endif()

# The custom action's DLL loaded and called by its entry name, as the
# installer does; installing real packages is for the MSI tests.
setperm_add_windows_test(setperm_msi_entry_test
  ${CMAKE_CURRENT_LIST_DIR}/msi_entry_test.cpp)
add_dependencies(setperm_msi_entry_test setperm-msi)
