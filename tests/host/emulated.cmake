# The emulated platform and the SDDL-like test notation, tested on their
# own: this executable needs none of the library's sources.
add_executable(emulated_platform_tests
  ${CMAKE_CURRENT_LIST_DIR}/emulated_platform_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sddl_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/sddl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../support/volume.cpp
)
target_include_directories(emulated_platform_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../support)
target_link_libraries(emulated_platform_tests PRIVATE setperm_emulated GTest::gtest_main)
# Each case takes at most about 2 s, under ThreadSanitizer; 30 s bounds a
# hang.
gtest_discover_tests(emulated_platform_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "emulated_platform_tests."
  PROPERTIES TIMEOUT 30)
