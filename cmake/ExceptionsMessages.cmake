# Message tables. A .mc source is compiled with windmc into the
# MESSAGE_RESOURCE_DATA of its English (1033) messages: single-byte texts
# (-A), from a CRLF copy of the source so that every text ends in "\r\n".
#
#   exceptions_compile_mc(<out-var> <file.mc>)
#       Sets <out-var> to the generated .bin (MESSAGE_RESOURCE_DATA).
#   exceptions_embed_message_table(<target> <file.mc>)
#       Puts the table into <target>'s module: on the hosted target an ELF
#       section ".msgtable.0409" (read by LoadLibraryExA/FormatMessageA
#       without running the module); on Windows an RT_MESSAGETABLE resource.
#   exceptions_add_message_module(<name> <file.mc>)
#       A resource-only message module holding just the table:
#       <name>.so on the hosted target, <name>.dll on Windows.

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

function(exceptions_compile_mc out_var mc)
  get_filename_component(mc ${mc} ABSOLUTE)
  get_filename_component(stem ${mc} NAME_WE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/mc_${stem})
  set(crlf ${dir}/${stem}.mc)
  set(bin ${dir}/${stem}_MSG00409.bin)
  add_custom_command(
    OUTPUT ${bin} ${dir}/${stem}.rc ${dir}/${stem}.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -DIN=${mc} -DOUT=${crlf} -P ${_EXCEPTIONS_MESSAGES_DIR}/ExceptionsCrlf.cmake
    COMMAND ${EXCEPTIONS_WINDMC} -A -b -h ${dir} -r ${dir} ${crlf}
    DEPENDS ${mc} ${_EXCEPTIONS_MESSAGES_DIR}/ExceptionsCrlf.cmake
    WORKING_DIRECTORY ${dir}
    COMMENT "Compiling message table ${stem}.mc"
    VERBATIM)
  set(${out_var} ${bin} PARENT_SCOPE)
endfunction()

function(_exceptions_table_source out_var mc)
  exceptions_compile_mc(bin ${mc})
  get_filename_component(stem ${mc} NAME_WE)
  get_filename_component(dir ${bin} DIRECTORY)
  if(WIN32)
    # windmc's script: LANGUAGE 0x9, 0x1 (1033) and 1 MESSAGETABLE "<bin>";
    # windres runs beside it so that the table's file name resolves.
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
    file(WRITE ${asm}.in
         "/* Generated: the message table of ${stem}.mc, language 0409. */\n"
         "  .section .msgtable.0409,\"a\",@progbits\n"
         "  .balign 4\n"
         "  .incbin \"${bin}\"\n"
         "  .section .note.GNU-stack,\"\",@progbits\n")
    configure_file(${asm}.in ${asm} COPYONLY)
    set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${bin} LANGUAGE ASM)
    set(${out_var} ${asm} PARENT_SCOPE)
  endif()
endfunction()

function(exceptions_embed_message_table target mc)
  _exceptions_table_source(src ${mc})
  target_sources(${target} PRIVATE ${src})
endfunction()

function(exceptions_add_message_module name mc)
  _exceptions_table_source(src ${mc})
  add_library(${name} MODULE ${src})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name} LINKER_LANGUAGE C)
  if(WIN32)
    # Resources only: no code, no run time, no entry point (loaded as a data
    # file by LoadLibraryExA, or by event-log readers).
    set_target_properties(${name} PROPERTIES SUFFIX ".dll")
    target_link_options(${name} PRIVATE -nostdlib -Wl,--entry=0 -Wl,--no-insert-timestamp)
  else()
    target_link_options(${name} PRIVATE -nostdlib)
  endif()
endfunction()
