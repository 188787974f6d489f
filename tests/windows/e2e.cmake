# End-to-end tests of the real setperm.dll under Wine: e2e_test.py builds
# trees in a Wine prefix, runs a host program on them with Wine's server
# trace on, and checks each DACL written, the walk order, the paths handed
# back and the result code (see the script for the scenarios). The attack
# scenarios (a directory swapped for a link during the walk, a hard link out
# of the tree, files named as devices, a relative path while the current
# directory changes, links to files, a copy of real documentation folders
# with their links) also check that no object outside the tree changed its
# Unix mode. The traced scenarios run in two prefixes of their own (slots,
# each with its own server): <build>/e2e/prefix, which the NSIS, UTF-8 and
# Inno Setup tests share, and <build>/e2e/slot-1/prefix. The scenarios of one slot run
# one at a time, the slots side by side; the checks of setperm.exe's
# arguments run through the build's Wine runner.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

# The host program: loads setperm.dll beside itself and prints what each call
# returned, sentinels included (one call, a batch of calls, or calls on a
# relative path while a second thread changes the current directory).
add_executable(setperm_e2e_host ${CMAKE_CURRENT_LIST_DIR}/e2e_host.cpp)
set_target_properties(setperm_e2e_host PROPERTIES OUTPUT_NAME e2e_host)
target_include_directories(setperm_e2e_host PRIVATE ${PROJECT_SOURCE_DIR}/include
                           ${PROJECT_SOURCE_DIR}/tests/support)
add_dependencies(setperm_e2e_host setperm)

# A setperm.dll without the export, in a directory of its own.
set(setperm_e2e_stub_dir ${CMAKE_CURRENT_BINARY_DIR}/e2e-stub)
add_library(setperm_e2e_stub SHARED ${CMAKE_CURRENT_LIST_DIR}/e2e_stub_dll.c)
set_target_properties(setperm_e2e_stub PROPERTIES
  PREFIX "" OUTPUT_NAME setperm
  RUNTIME_OUTPUT_DIRECTORY ${setperm_e2e_stub_dir}
  ARCHIVE_OUTPUT_DIRECTORY ${setperm_e2e_stub_dir})

set(setperm_e2e_command ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/e2e_test.py
  --bin $<TARGET_FILE_DIR:setperm> --stub ${setperm_e2e_stub_dir}
  --work ${PROJECT_BINARY_DIR}/e2e --source ${PROJECT_SOURCE_DIR}
  --wine ${SETPERM_WINE_LOADER})

# The scenarios of each slot, spread so that the two take about as long
# (slot 0 also serves the NSIS, UTF-8 and Inno Setup tests). A slot's prefix
# is created on first use (about ten seconds, and 1.3 GB: hence two slots,
# not more) by its test setperm_e2e_prefix[_N].
set(setperm_e2e_slot_0 standard_tree admins_only_tree single_file missing_path
  nt40_mask win98_no_change fifo_in_tree nested_1000 file_links
  file_links_real_tree wine_names)
set(setperm_e2e_slot_1 other_modes tool_tree non_root_user swap_attacks
  trailing_backslash directory_symlink cross_check codepage_table hard_link_out
  device_names dots_and_spaces extended_trailing_separator relative_path_cwd
  wide_entry wine_moves)
foreach(slot 0 1)
  if(slot EQUAL 0)
    set(setperm_e2e_lock setperm_e2e_prefix)
  else()
    set(setperm_e2e_lock setperm_e2e_prefix_${slot})
  endif()
  add_test(NAME ${setperm_e2e_lock} COMMAND ${setperm_e2e_command} --slot ${slot} prefix)
  set_tests_properties(${setperm_e2e_lock} PROPERTIES
    FIXTURES_SETUP ${setperm_e2e_lock} RESOURCE_LOCK ${setperm_e2e_lock} TIMEOUT 300)
  foreach(scenario ${setperm_e2e_slot_${slot}})
    add_test(NAME setperm_e2e_${scenario}
             COMMAND ${setperm_e2e_command} --slot ${slot} ${scenario})
    set_tests_properties(setperm_e2e_${scenario} PROPERTIES
      FIXTURES_REQUIRED ${setperm_e2e_lock} RESOURCE_LOCK ${setperm_e2e_lock}
      SKIP_RETURN_CODE 77 TIMEOUT 300)
  endforeach()
endforeach()

foreach(scenario tool_arguments tool_library tool_progress)
  add_test(NAME setperm_e2e_${scenario}
           COMMAND ${setperm_e2e_command} ${scenario} -- ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(setperm_e2e_${scenario} PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
