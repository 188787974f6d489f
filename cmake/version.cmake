# The project's version number lives in one place: the version macros of the
# public header, which a host reads at compile time. The build takes it from
# there (before project(), which receives it as SETPERM_VERSION), so the
# version resources, the package configuration and the archive name cannot
# drift from what the header says.
set(setperm_header ${CMAKE_CURRENT_LIST_DIR}/../include/setperm.h)
file(STRINGS ${setperm_header} setperm_version_lines
     REGEX "^#define SETPERM_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
foreach(part MAJOR MINOR PATCH)
  set(setperm_version_${part} "")
  foreach(line ${setperm_version_lines})
    if(line MATCHES "^#define SETPERM_VERSION_${part} +([0-9]+)$")
      set(setperm_version_${part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(setperm_version_${part} STREQUAL "")
    message(FATAL_ERROR "${setperm_header}: no numeric SETPERM_VERSION_${part}")
  endif()
endforeach()
set(SETPERM_VERSION
    ${setperm_version_MAJOR}.${setperm_version_MINOR}.${setperm_version_PATCH})

# The string macro repeats the number for hosts that print it; it must say
# the same.
set(setperm_version_string "")
foreach(line ${setperm_version_lines})
  if(line MATCHES "^#define SETPERM_VERSION_STRING +\"([^\"]*)\"$")
    set(setperm_version_string ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT setperm_version_string STREQUAL SETPERM_VERSION)
  message(FATAL_ERROR "${setperm_header}: SETPERM_VERSION_STRING is "
          "\"${setperm_version_string}\", the numeric macros say ${SETPERM_VERSION}")
endif()
unset(setperm_header)
unset(setperm_version_lines)
unset(setperm_version_string)
