# setperm_add_header_mode_tests(LABEL C_COMPILER CXX_COMPILER [WINDOWS]):
# one test per language mode that compiles tests/header/use_header.c against
# the public header with the given compilers, warnings as errors and
# -pedantic. WINDOWS adds, per mode, a compile with <windows.h> included
# after the header, as most hosts do.
set(SETPERM_HEADER_USE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/use_header.c)

function(setperm_add_header_mode_tests label c_compiler cxx_compiler)
  set(variants plain)
  if("WINDOWS" IN_LIST ARGN)
    list(APPEND variants windows_h)
  endif()
  set(output_dir ${CMAKE_CURRENT_BINARY_DIR}/header_modes)
  file(MAKE_DIRECTORY ${output_dir})
  foreach(standard c99 c11 c++11 c++14 c++17 c++20)
    if(standard MATCHES "^c\\+\\+")
      set(compiler ${cxx_compiler})
      set(language c++)
    else()
      set(compiler ${c_compiler})
      set(language c)
    endif()
    string(REPLACE "+" "x" standard_name ${standard})
    foreach(variant ${variants})
      set(name setperm_header_${label}_${standard_name})
      set(defines "")
      if(variant STREQUAL "windows_h")
        string(APPEND name "_windows_h")
        set(defines -DUSE_HEADER_AFTER_WINDOWS_H)
      endif()
      add_test(NAME ${name}
        COMMAND ${compiler} -std=${standard} -Wall -Wextra -Werror -pedantic
                ${defines} -I${PROJECT_SOURCE_DIR}/include
                -x ${language} -c ${SETPERM_HEADER_USE_SOURCE}
                -o ${output_dir}/${name}.o)
      # One compile of a small file: a fraction of a second.
      set_tests_properties(${name} PROPERTIES TIMEOUT 120)
    endforeach()
  endforeach()
endfunction()
