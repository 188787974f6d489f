# The cross-check reads the data files that the Windows-side end-to-end run
# checks Wine against.
target_compile_definitions(setperm_host_tests PRIVATE
  SETPERM_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
