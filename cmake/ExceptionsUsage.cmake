# Helpers for programs that use the Exceptions package.
#
#   exceptions_relative_file_names(<target> [BASE <dir>])
#       The records of <target> name its source files relative to <dir>
#       (default: the project's source directory), "src/orders.cpp" instead
#       of the absolute path that __FILE__ holds: -fmacro-prefix-map.
#   exceptions_copy_runtime_dlls(<target>)
#       Windows target: after each build, copies the DLLs a program of the
#       package needs beside <target>'s file: Exceptions.dll, ehrt.dll and
#       the mingw-w64 run time it was built with (libstdc++-6.dll,
#       libgcc_s_dw2-1.dll, libwinpthread-1.dll). Ship the same files beside
#       the .exe. Nothing on the hosted target, whose modules find each other
#       through their RUNPATH.

include_guard(GLOBAL)

# The package's bin/ (installed: <prefix>/lib/cmake/Exceptions/../../../bin).
get_filename_component(_EXCEPTIONS_BIN_DIR "${CMAKE_CURRENT_LIST_DIR}/../../../bin" ABSOLUTE)

function(exceptions_relative_file_names target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BASE" "")
  if(NOT arg_BASE)
    set(arg_BASE ${PROJECT_SOURCE_DIR})
  endif()
  get_filename_component(base "${arg_BASE}" ABSOLUTE)
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${base}/=")
endfunction()

function(exceptions_copy_runtime_dlls target)
  if(NOT WIN32)
    return()
  endif()
  file(GLOB dlls "${_EXCEPTIONS_BIN_DIR}/*.dll")
  if(NOT dlls)
    message(FATAL_ERROR "exceptions_copy_runtime_dlls(${target}): no DLLs in ${_EXCEPTIONS_BIN_DIR}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dlls} $<TARGET_FILE_DIR:${target}>
                     VERBATIM)
endfunction()
