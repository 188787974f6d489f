# The reliability tests of the host build: the fault sweeps share the
# independent DACL reference of the fuzz targets.
target_include_directories(setperm_host_tests PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
