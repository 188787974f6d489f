# The maker of the real trees of the Wine tests, the demo and the
# benchmarks (tools/make_tree.py), tested on scratch trees.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME make_tree_test
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_tree_test.py)
# About 1.5 s, 8.5 s on a busy machine; the bound leaves room for more.
set_tests_properties(make_tree_test PROPERTIES TIMEOUT 120)
