# The denied-rights rows on the real DLL under Wine: each row's old DACL is
# handed to setperm.dll as the descriptor it reads, through its imports,
# and the DACL it writes is compared with the row's.
include(${PROJECT_SOURCE_DIR}/cmake/windows-googletest.cmake)

setperm_add_windows_test(setperm_denied_rights_test
  ${CMAKE_CURRENT_LIST_DIR}/denied_rights_test.cpp)
