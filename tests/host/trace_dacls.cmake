# The reader of Wine's server trace (tools/trace_dacls.py), on which the demo
# and the Windows-side end-to-end checks rest, tested on small traces.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME trace_dacls_test
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/trace_dacls_test.py)
# Well under a second; the bound leaves room for a loaded machine.
set_tests_properties(trace_dacls_test PROPERTIES TIMEOUT 30)
