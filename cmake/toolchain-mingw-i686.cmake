# Cross build for 32-bit Windows with Debian's mingw-w64 i686 "posix"
# toolchain (DWARF-2 exceptions, winpthreads). Tests run under Wine through
# tests/support/wine-run.sh, which finds the toolchain's run-time DLLs
# (libgcc_s_dw2-1.dll, libstdc++-6.dll, libwinpthread-1.dll) via WINEPATH.
#
# The Windows package installs this file as
# <prefix>/lib/cmake/Exceptions/toolchain-mingw-i686.cmake for its users:
#   cmake -S app -B build -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/Exceptions/toolchain-mingw-i686.cmake
# then finds the package of that prefix without further settings, and runs
# programs (tests, try_run) with wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(EX_MINGW_TRIPLE i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${EX_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${EX_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${EX_MINGW_TRIPLE}-windres REQUIRED)
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})

set(CMAKE_FIND_ROOT_PATH /usr/${EX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages also from CMAKE_PREFIX_PATH (an installed Exceptions for mingw).
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Directories of the toolchain's run-time DLLs, for Wine.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_dw2-1.dll
                OUTPUT_VARIABLE _ex_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_ex_gcc_dir "${_ex_libgcc}" DIRECTORY)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
                OUTPUT_VARIABLE _ex_pthread OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_ex_pthread_dir "${_ex_pthread}" DIRECTORY)
set(EX_MINGW_RUNTIME_DIRS ${_ex_gcc_dir} ${_ex_pthread_dir})

if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/ExceptionsConfig.cmake")
  # Installed with the package: its prefix is where find_package looks.
  get_filename_component(_ex_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  list(APPEND CMAKE_PREFIX_PATH "${_ex_prefix}")
  find_program(_ex_wine NAMES wine)
  if(_ex_wine)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${_ex_wine}")
  endif()
else()
  get_filename_component(_ex_wine_run "${CMAKE_CURRENT_LIST_DIR}/../tests/support/wine-run.sh" ABSOLUTE)
  set(_ex_emulator ${_ex_wine_run})
  foreach(dir IN LISTS EX_MINGW_RUNTIME_DIRS)
    list(APPEND _ex_emulator -p ${dir})
  endforeach()
  list(APPEND _ex_emulator --)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_ex_emulator}")
endif()
