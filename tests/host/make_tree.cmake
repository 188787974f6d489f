# The maker of the real trees of the Wine tests, the demo and the
# benchmarks (tools/make_tree.py), tested on scratch trees.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME make_tree_test
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_tree_test.py)
