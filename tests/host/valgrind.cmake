# The host tests under valgrind memcheck, when SETPERM_VALGRIND is on
# (the preset valgrind configures build/host that way, so that the plain
# host build's executable serves; its test preset leaves these out): the
# executable runs in shards that CTest starts side by side, each failing on
# any memcheck error or leak, and the two slow cases of deep_wide_test (the
# 100,000-entry directories and the 10,000-deep chain) run as shards of
# their own. Label "valgrind". Each bound is about ten times the time
# measured on a busy machine: a shard takes up to 90 s, the wide directories
# 80 s, the chain 135 s.
option(SETPERM_VALGRIND "Add the host tests under valgrind memcheck (label valgrind)" OFF)
set(SETPERM_VALGRIND_SHARDS 8 CACHE STRING "Shards of the host tests under valgrind")

if(SETPERM_VALGRIND AND NOT SETPERM_SANITIZE AND NOT SETPERM_TSAN)
  find_program(SETPERM_VALGRIND_PROGRAM valgrind REQUIRED)
  set(setperm_memcheck ${SETPERM_VALGRIND_PROGRAM} --tool=memcheck -q
      --error-exitcode=99 --leak-check=full
      --errors-for-leak-kinds=definite,indirect,possible)
  set(setperm_wide_case "DeepWideTest.Wide*")
  set(setperm_chain_case "DeepWideTest.Chain*")

  math(EXPR setperm_last_shard "${SETPERM_VALGRIND_SHARDS} - 1")
  foreach(shard RANGE ${setperm_last_shard})
    add_test(NAME valgrind.setperm_host_tests.${shard}
      COMMAND ${setperm_memcheck} $<TARGET_FILE:setperm_host_tests>
              --gtest_filter=-${setperm_wide_case}:${setperm_chain_case})
    set_tests_properties(valgrind.setperm_host_tests.${shard} PROPERTIES
      LABELS valgrind TIMEOUT 900
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${SETPERM_VALGRIND_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
  add_test(NAME valgrind.setperm_host_tests.wide
    COMMAND ${setperm_memcheck} $<TARGET_FILE:setperm_host_tests>
            --gtest_filter=${setperm_wide_case})
  set_tests_properties(valgrind.setperm_host_tests.wide PROPERTIES
    LABELS valgrind TIMEOUT 900)
  add_test(NAME valgrind.setperm_host_tests.chain
    COMMAND ${setperm_memcheck} $<TARGET_FILE:setperm_host_tests>
            --gtest_filter=${setperm_chain_case})
  set_tests_properties(valgrind.setperm_host_tests.chain PROPERTIES
    LABELS valgrind TIMEOUT 1350)
endif()
