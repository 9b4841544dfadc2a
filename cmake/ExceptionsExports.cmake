# ex_export_list(<target> <list>): the shared module <target> exports exactly
# the names of <list> (the hosted counterpart of a DLL's .def file); every
# other symbol, template instantiations of the C++ library included, stays
# inside the module. One entry a line, `#` starts a comment:
#
#   <symbol>        a symbol as the dynamic symbol table names it (a C++
#                   function at namespace scope: its mangled name)
#   class <Name>    the class <Name>: its members, static data members,
#                   vtable and typeinfo
#
# The list is recorded on the target (EX_EXPORT_LIST) and in the global
# property EX_EXPORT_MODULES, from which tests/exports checks every module's
# dynamic symbol table against its list.
include_guard(GLOBAL)

function(ex_export_list target list)
  file(STRINGS ${list} lines)
  set(plain "")
  set(members "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(line MATCHES "^class +([A-Za-z_][A-Za-z0-9_]*)$")
      set(name ${CMAKE_MATCH_1})
      string(LENGTH ${name} length)
      string(APPEND plain "    _ZTV${length}${name};\n    _ZTI${length}${name};\n    _ZTS${length}${name};\n")
      string(APPEND members "      ${name}::*;\n")
    elseif(line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      string(APPEND plain "    ${line};\n")
    else()
      message(FATAL_ERROR "${list}: \"${line}\" is neither a symbol nor \"class <Name>\"")
    endif()
  endforeach()
  set(script "{\n  global:\n${plain}")
  if(members)
    string(APPEND script "    extern \"C++\" {\n${members}    };\n")
  endif()
  string(APPEND script "  local: *;\n};\n")
  set(map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "${script}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  set_property(TARGET ${target} PROPERTY EX_EXPORT_LIST ${list})
  set_property(GLOBAL APPEND PROPERTY EX_EXPORT_MODULES ${target})
endfunction()
