# Windows Installer packages around setperm-msi.dll (see msi_test.py): built
# with wixl from examples/product.wxs and tests/windows/msi/test_product.wxs
# through wix/setperm.wxi for this build's architecture, checked with
# msiinfo (msibuild sets the rollback and commit actions' types first), and installed, repaired and removed with msiexec under Wine, in a
# prefix of their own (<build>/msi/prefix; 64-bit, so that an x86 package's
# action runs through WoW64). All scenarios run in one script run under one
# traced wineserver. The test reports itself skipped when wixl, msiinfo or
# msibuild is missing (Debian packages wixl and msitools).
find_package(Python3 COMPONENTS Interpreter REQUIRED)
find_program(SETPERM_WIXL wixl)
find_program(SETPERM_MSIINFO msiinfo)
find_program(SETPERM_MSIBUILD msibuild)
find_program(SETPERM_MSI_OBJDUMP NAMES ${CMAKE_OBJDUMP} REQUIRED)
if(NOT SETPERM_WIXL OR NOT SETPERM_MSIINFO OR NOT SETPERM_MSIBUILD)
  message(STATUS "wixl, msiinfo or msibuild not found (Debian packages wixl, msitools): "
                 "the MSI test will skip")
endif()

# The host that installs a package itself and prints its progress messages.
add_executable(setperm_msi_progress_host ${CMAKE_CURRENT_LIST_DIR}/msi_progress_host.cpp)
set_target_properties(setperm_msi_progress_host PROPERTIES OUTPUT_NAME msi_progress_host)
target_link_libraries(setperm_msi_progress_host PRIVATE msi)

set(setperm_msi_command ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/msi_test.py
  --dll $<TARGET_FILE:setperm-msi> --arch ${SETPERM_WINDOWS_ARCH}
  --progress-host $<TARGET_FILE:setperm_msi_progress_host>
  --work ${PROJECT_BINARY_DIR}/msi --source ${PROJECT_SOURCE_DIR}
  --objdump ${SETPERM_MSI_OBJDUMP})
if(SETPERM_WIXL AND SETPERM_MSIINFO AND SETPERM_MSIBUILD)
  list(APPEND setperm_msi_command --wixl ${SETPERM_WIXL} --msiinfo ${SETPERM_MSIINFO}
       --msibuild ${SETPERM_MSIBUILD})
endif()
add_test(NAME setperm_msi_${SETPERM_WINDOWS_ARCH} COMMAND ${setperm_msi_command})
set_tests_properties(setperm_msi_${SETPERM_WINDOWS_ARCH} PROPERTIES
  RESOURCE_LOCK setperm_msi_prefix SKIP_RETURN_CODE 77 TIMEOUT 900)
