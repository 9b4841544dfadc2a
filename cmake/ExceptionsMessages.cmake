# Message tables. A .mc source is compiled with windmc into the
# MESSAGE_RESOURCE_DATA of each of its languages: single-byte texts (-A), from
# a CRLF copy of the source so that every text ends in "\r\n".
#
#   exceptions_compile_mc(<out-var> <file.mc>)
#       Sets <out-var> to the generated .bin (MESSAGE_RESOURCE_DATA of the
#       source's first language).
#   exceptions_embed_message_table(<target> <file.mc>)
#       Puts the tables into <target>'s module: on the hosted target ELF
#       sections ".msgtable.<LLLL>" (LLLL the language in hex, 0409 for US
#       English; read by LoadLibraryExA/FormatMessageA without running the
#       module); on Windows an RT_MESSAGETABLE resource.
#   exceptions_add_message_module(<name> <file.mc> [TARGETS <target>...])
#       A resource-only message module holding just the tables:
#       <name>.so on the hosted target, <name>.dll on Windows. Works in a
#       project of any languages: it links with the C or the C++ compiler,
#       whichever the project has, and enables ASM itself on the hosted
#       target.
#       windmc's header of the source's symbolic names (<stem>.h for
#       <stem>.mc: #include "OrderMessages.h") comes with the interface
#       library <name>_header: a target that links it gets the header's
#       directory on its include path and is built after the header and the
#       module. Each of TARGETS (existing targets) gets the same: the
#       directory as a PRIVATE include directory and both dependencies.
#   exceptions_add_pe_message_dll(<target> <file.mc> <output.dll>)
#       A Windows (PE) resource-only message DLL built with the mingw-w64
#       tools on any target, for programs that read Windows modules. Sets
#       EXCEPTIONS_HAVE_PE_TOOLS in the caller; without the tools it is OFF
#       and nothing is added.

include_guard(GLOBAL)

find_program(EXCEPTIONS_WINDMC NAMES i686-w64-mingw32-windmc x86_64-w64-mingw32-windmc windmc)
if(NOT EXCEPTIONS_WINDMC)
  message(FATAL_ERROR "windmc not found: install Debian's binutils-mingw-w64-i686")
endif()
if(WIN32)
  # windres of the target's toolchain: it writes the RT_MESSAGETABLE
  # resource as a COFF object for the target's machine.
  if(CMAKE_RC_COMPILER)
    set(EXCEPTIONS_WINDRES ${CMAKE_RC_COMPILER} CACHE FILEPATH "windres for message-table resources")
  else()
    find_program(EXCEPTIONS_WINDRES NAMES i686-w64-mingw32-windres windres)
  endif()
  if(NOT EXCEPTIONS_WINDRES)
    message(FATAL_ERROR "windres not found: install Debian's binutils-mingw-w64-i686")
  endif()
endif()
set(_EXCEPTIONS_MESSAGES_DIR ${CMAKE_CURRENT_LIST_DIR})
# The hosted tables are assembled into their modules.
if(NOT WIN32)
  get_property(_exceptions_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if(NOT "ASM" IN_LIST _exceptions_languages)
    enable_language(ASM)
  endif()
endif()

function(exceptions_compile_mc out_var mc)
  get_filename_component(mc ${mc} ABSOLUTE)
  get_filename_component(stem ${mc} NAME_WE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/mc_${stem})
  set(bin ${dir}/${stem}.bin)
  # One rule per source and directory, however many targets use the tables.
  get_property(done GLOBAL PROPERTY _EXCEPTIONS_MC_RULES)
  if(bin IN_LIST done)
    set(${out_var} ${bin} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _EXCEPTIONS_MC_RULES ${bin})
  add_custom_command(
    OUTPUT ${bin} ${dir}/${stem}.rc ${dir}/${stem}.h ${dir}/${stem}_msgtable.S
    COMMAND ${CMAKE_COMMAND} -DMC=${mc} -DDIR=${dir} -DSTEM=${stem} -DWINDMC=${EXCEPTIONS_WINDMC}
            -P ${_EXCEPTIONS_MESSAGES_DIR}/ExceptionsMc.cmake
    DEPENDS ${mc} ${_EXCEPTIONS_MESSAGES_DIR}/ExceptionsMc.cmake
    COMMENT "Compiling message table ${stem}.mc"
    VERBATIM)
  set(${out_var} ${bin} PARENT_SCOPE)
endfunction()

function(_exceptions_table_source out_var mc)
  exceptions_compile_mc(bin ${mc})
  get_filename_component(stem ${mc} NAME_WE)
  get_filename_component(dir ${bin} DIRECTORY)
  if(WIN32)
    # windmc's script: a LANGUAGE and a "1 MESSAGETABLE <bin>" per language;
    # windres runs beside it so that the tables' file names resolve.
    set(res ${dir}/${stem}_msgtable.res.obj)
    add_custom_command(
      OUTPUT ${res}
      COMMAND ${EXCEPTIONS_WINDRES} -O coff -i ${dir}/${stem}.rc -o ${res}
      DEPENDS ${bin} ${dir}/${stem}.rc
      WORKING_DIRECTORY ${dir}
      COMMENT "Compiling message-table resource ${stem}.rc"
      VERBATIM)
    set_source_files_properties(${res} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
    set(${out_var} ${res} PARENT_SCOPE)
  else()
    set(asm ${dir}/${stem}_msgtable.S)
    set_source_files_properties(${asm} PROPERTIES GENERATED TRUE LANGUAGE ASM)
    set(${out_var} ${asm} PARENT_SCOPE)
  endif()
endfunction()

function(exceptions_embed_message_table target mc)
  _exceptions_table_source(src ${mc})
  target_sources(${target} PRIVATE ${src})
endfunction()

function(exceptions_add_message_module name mc)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "TARGETS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "exceptions_add_message_module(${name}): unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  # The module has no code of its own: any compiler driver of the project
  # links it (with -nostdlib, nothing of its run time).
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if("C" IN_LIST languages)
    set(linker C)
  elseif("CXX" IN_LIST languages)
    set(linker CXX)
  else()
    message(FATAL_ERROR "exceptions_add_message_module(${name}): the project enables neither C nor CXX, "
                        "whose compiler links the module; add CXX to its project() languages")
  endif()
  _exceptions_table_source(src ${mc})
  exceptions_compile_mc(bin ${mc})
  get_filename_component(stem ${mc} NAME_WE)
  get_filename_component(dir ${bin} DIRECTORY)
  # windmc's outputs are made once, by ${name}_mc; the module and every user
  # of the header come after it.
  add_custom_target(${name}_mc DEPENDS ${bin} ${dir}/${stem}.h)
  add_library(${name} MODULE ${src})
  add_dependencies(${name} ${name}_mc)
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name} LINKER_LANGUAGE ${linker})
  add_library(${name}_header INTERFACE)
  target_include_directories(${name}_header INTERFACE ${dir})
  add_dependencies(${name}_header ${name}_mc ${name})
  foreach(user IN LISTS arg_TARGETS)
    if(NOT TARGET ${user})
      message(FATAL_ERROR "exceptions_add_message_module(${name}): TARGETS names ${user}, which is no target "
                          "(yet): define it first, or link ${name}_header")
    endif()
    target_include_directories(${user} PRIVATE ${dir})
    add_dependencies(${user} ${name}_mc ${name})
  endforeach()
  if(WIN32)
    # Resources only: no code, no run time, no entry point (loaded as a data
    # file by LoadLibraryExA, or by event-log readers).
    set_target_properties(${name} PROPERTIES SUFFIX ".dll")
    target_link_options(${name} PRIVATE -nostdlib -Wl,--entry=0 -Wl,--no-insert-timestamp)
  else()
    target_link_options(${name} PRIVATE -nostdlib)
  endif()
endfunction()

function(exceptions_add_pe_message_dll target mc dll)
  find_program(EXCEPTIONS_PE_WINDRES NAMES i686-w64-mingw32-windres)
  find_program(EXCEPTIONS_PE_CC NAMES i686-w64-mingw32-gcc i686-w64-mingw32-gcc-posix)
  if(NOT EXCEPTIONS_PE_WINDRES OR NOT EXCEPTIONS_PE_CC)
    set(EXCEPTIONS_HAVE_PE_TOOLS OFF PARENT_SCOPE)
    return()
  endif()
  exceptions_compile_mc(bin ${mc})
  get_filename_component(stem ${mc} NAME_WE)
  get_filename_component(dir ${bin} DIRECTORY)
  add_custom_command(
    OUTPUT ${dll}
    COMMAND ${EXCEPTIONS_PE_WINDRES} ${stem}.rc -O coff -o ${stem}_pe.res.o
    COMMAND ${EXCEPTIONS_PE_CC} -shared -nostdlib -Wl,--entry=0 -Wl,--no-insert-timestamp -o ${dll}
            ${stem}_pe.res.o
    DEPENDS ${bin} ${dir}/${stem}.rc
    WORKING_DIRECTORY ${dir}
    COMMENT "Building the PE message DLL ${dll}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${dll})
  set(EXCEPTIONS_HAVE_PE_TOOLS ON PARENT_SCOPE)
endfunction()
