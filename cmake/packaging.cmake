# What a host author receives from the Windows build, included at the end of
# the root CMakeLists.txt (after tools/):
# - a VERSIONINFO resource in setperm.dll and setperm.exe, from the version
#   number of the public header (cmake/version.cmake);
# - install rules for the released file set, ARCH being x64 or x86:
#     bin/ARCH/setperm.dll, setperm.exe    the library and its command-line host
#     bin/ARCH/setperm-msi.dll             the custom action for Windows
#                                          Installer packages
#     include/setperm.h                    the public header
#     lib/ARCH/libsetperm.dll.a            the MinGW import library
#     lib/ARCH/setperm.def                 the two exports, for import libraries
#                                          of other toolchains
#     lib/cmake/setperm/                   find_package(setperm) -> setperm::setperm
#     nsis/setperm.nsh                     the NSIS header
#     inno/setperm.iss                     the Inno Setup include
#     wix/setperm.wxi                      the WiX include of the custom action
#     examples/installer.nsi, installer.iss, product.wxs
#                                          an NSIS installer, an Inno Setup
#                                          installer and a Windows Installer
#                                          product using them
#     examples/example_host.c              a complete C host
#     README.md, LICENSE                   the release's README, the license
#     docs/host-guide.md, performance.md   the manual and its figures
#     cmake/utf8-code-page.manifest, .rc   UTF-8 as a program's code page
#   The header, the package configuration, the installer sources and the
#   examples are the same in both builds,
#   so installing the x64 and the x86 build into one prefix gives the tree
#   of both, which scripts/package.sh turns into the release archive.
enable_language(RC)

# The name of setperm.exe's target in tools/.
set(SETPERM_TOOL_TARGET setperm_tool)

# Adds a version resource to TARGET, whose file is named ORIGINAL_NAME;
# FILE_TYPE is VFT_DLL or VFT_APP.
function(setperm_add_version_resource target original_name file_type description)
  set(SETPERM_RC_ORIGINAL_FILENAME ${original_name})
  set(SETPERM_RC_FILE_TYPE ${file_type})
  set(SETPERM_RC_FILE_DESCRIPTION ${description})
  get_filename_component(SETPERM_RC_INTERNAL_NAME ${original_name} NAME_WE)
  set(resource ${PROJECT_BINARY_DIR}/resources/${original_name}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/src/setperm.rc.in ${resource} @ONLY)
  target_sources(${target} PRIVATE ${resource})
endfunction()

setperm_add_version_resource(setperm setperm.dll VFT_DLL
  "Rewrites the DACL of a file or directory tree")
if(TARGET ${SETPERM_TOOL_TARGET})
  setperm_add_version_resource(${SETPERM_TOOL_TARGET} setperm.exe VFT_APP
    "Command-line host of setperm.dll")
endif()

# Install tree. The import library is the ARCHIVE part of the DLL target.
install(TARGETS setperm RUNTIME DESTINATION bin/${SETPERM_WINDOWS_ARCH}
                        ARCHIVE DESTINATION lib/${SETPERM_WINDOWS_ARCH})
if(TARGET ${SETPERM_TOOL_TARGET})
  install(TARGETS ${SETPERM_TOOL_TARGET} RUNTIME DESTINATION bin/${SETPERM_WINDOWS_ARCH})
endif()
# The custom action DLL has no import library to ship: it is only loaded
# by Windows Installer, from the package's Binary table.
install(FILES $<TARGET_FILE:setperm-msi> DESTINATION bin/${SETPERM_WINDOWS_ARCH})
install(FILES ${PROJECT_SOURCE_DIR}/include/setperm.h DESTINATION include)
install(FILES ${PROJECT_SOURCE_DIR}/nsis/setperm.nsh DESTINATION nsis)
install(FILES ${PROJECT_SOURCE_DIR}/inno/setperm.iss DESTINATION inno)
install(FILES ${PROJECT_SOURCE_DIR}/wix/setperm.wxi DESTINATION wix)
install(FILES ${PROJECT_SOURCE_DIR}/examples/installer.nsi
              ${PROJECT_SOURCE_DIR}/examples/installer.iss
              ${PROJECT_SOURCE_DIR}/examples/product.wxs
              ${PROJECT_SOURCE_DIR}/examples/example_host.c
        DESTINATION examples)
# The documents, so that the install tree is the release archive's: the
# release's README (the repository's own describes the sources), the
# license, the manual and the figures it cites, and the manifest it offers.
install(FILES ${PROJECT_SOURCE_DIR}/docs/release-readme.md DESTINATION . RENAME README.md)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md
              ${PROJECT_SOURCE_DIR}/docs/performance.md
        DESTINATION docs)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/utf8-code-page.manifest
              ${PROJECT_SOURCE_DIR}/cmake/utf8-code-page.rc
        DESTINATION cmake)
install(FILES ${SETPERM_DEF_FILE} DESTINATION lib/${SETPERM_WINDOWS_ARCH}
        RENAME setperm.def)

# The package configuration is written by hand rather than exported: it
# describes the installed files only, so the build tree's target (with its
# source-tree include directory) stays as it is. It picks the architecture
# of the consumer itself, so the version file accepts either pointer size
# (ARCH_INDEPENDENT).
include(CMakePackageConfigHelpers)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/setpermConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion
  ARCH_INDEPENDENT)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/setpermConfig.cmake
              ${PROJECT_BINARY_DIR}/package/setpermConfigVersion.cmake
        DESTINATION lib/cmake/setperm)
