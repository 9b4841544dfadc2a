# cmake -DMC=<file.mc> -DDIR=<dir> -DSTEM=<stem> -DWINDMC=<windmc> -P ExceptionsMc.cmake
#
# Compiles a message-compiler source into <DIR>:
#   <STEM>.rc            windmc's resource script: one LANGUAGE and one
#                        "1 MESSAGETABLE" per language of the source
#   <STEM>_MSG*.bin      MESSAGE_RESOURCE_DATA per language, single-byte texts
#   <STEM>.bin           a copy of the first language's table
#   <STEM>_msgtable.S    the tables as ELF sections ".msgtable.<LLLL>" (LLLL the
#                        language identifier in hex), for the hosted target
# windmc reads a copy of the source with every line ending written as CR LF,
# so that every text ends in "\r\n".
file(MAKE_DIRECTORY ${DIR})
file(READ ${MC} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${DIR}/${STEM}.mc "${text}")

execute_process(COMMAND ${WINDMC} -A -b -h ${DIR} -r ${DIR} ${DIR}/${STEM}.mc
                WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "windmc failed on ${MC}")
endif()

# windmc writes, per language: LANGUAGE 0x<primary>, 0x<sub> then 1 MESSAGETABLE "<bin>".
file(STRINGS ${DIR}/${STEM}.rc lines)
set(asm "/* Generated from ${STEM}.mc: its message tables, one section per language. */\n")
set(first "")
set(language "")
foreach(line IN LISTS lines)
  if(line MATCHES "^LANGUAGE +0x([0-9a-fA-F]+), *0x([0-9a-fA-F]+)")
    math(EXPR language "(0x${CMAKE_MATCH_2} << 10) | 0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
    string(REGEX REPLACE "^0x" "" language "${language}")
    string(LENGTH "${language}" n)
    while(n LESS 4)
      set(language "0${language}")
      math(EXPR n "${n} + 1")
    endwhile()
    string(TOLOWER "${language}" language)
  elseif(line MATCHES "MESSAGETABLE +\"([^\"]+)\"")
    set(bin ${DIR}/${CMAKE_MATCH_1})
    if(first STREQUAL "")
      set(first ${bin})
    endif()
    string(APPEND asm "  .section .msgtable.${language},\"a\",@progbits\n  .balign 4\n  .incbin \"${bin}\"\n")
  endif()
endforeach()
if(first STREQUAL "")
  message(FATAL_ERROR "${MC} holds no messages")
endif()
string(APPEND asm "  .section .note.GNU-stack,\"\",@progbits\n")
file(WRITE ${DIR}/${STEM}_msgtable.S "${asm}")
file(COPY_FILE ${first} ${DIR}/${STEM}.bin)
