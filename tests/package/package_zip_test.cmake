# The Windows package as CPack makes it (.zip): unpacked into a fresh prefix,
# the demo configured with the package's own toolchain file (which finds the
# package of its prefix by itself), built, and run under Wine with no search
# path: the DLLs that exceptions_copy_runtime_dlls puts beside the .exe are
# all it needs.
#
#   cmake -DBUILD_DIR=<win32 build> -DSOURCE_DIR=<sources> -DWORK_DIR=<scratch>
#         -DVERSION=<x.y.z> -P package_zip_test.cmake
#
# Wine runs through tests/support/wine-run.sh in a prefix of the scratch
# directory (booted and its server started under a lock, detached from this
# script's output), with no directory of its own added to WINEPATH.

function(check result what)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result})")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/packages ${WORK_DIR}/unpacked)

execute_process(COMMAND cpack -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/packages
                RESULT_VARIABLE rc)
check(${rc} "cpack")
set(zip ${WORK_DIR}/packages/exceptions-${VERSION}-win32.zip)
if(NOT EXISTS ${zip})
  message(FATAL_ERROR "${zip} was not made")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK_DIR}/unpacked
                RESULT_VARIABLE rc)
check(${rc} "unpacking ${zip}")
set(prefix ${WORK_DIR}/unpacked/exceptions-${VERSION}-win32)

foreach(file bin/Exceptions.dll bin/ehrt.dll bin/libstdc++-6.dll bin/libgcc_s_dw2-1.dll bin/libwinpthread-1.dll
             bin/exreg.exe lib/libExceptions.dll.a include/Exceptions/Exceptions.h
             lib/cmake/Exceptions/ExceptionsConfig.cmake lib/cmake/Exceptions/toolchain-mingw-i686.cmake
             lib/pkgconfig/exceptions.pc share/man/man1/exreg.1 share/doc/Exceptions/LICENSE)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the package lacks ${file}")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/demo -B ${WORK_DIR}/demo -G Ninja
                        -DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/Exceptions/toolchain-mingw-i686.cmake
                RESULT_VARIABLE rc)
check(${rc} "configuring the demo")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/demo RESULT_VARIABLE rc)
check(${rc} "building the demo")

# A toolchain of the user's own that searches packages only below its find
# root: the package is named by Exceptions_DIR, as the README says.
file(WRITE ${WORK_DIR}/own-toolchain.cmake [=[
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/demo -B ${WORK_DIR}/demo-own -G Ninja
                        -DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/own-toolchain.cmake
                        -DExceptions_DIR=${prefix}/lib/cmake/Exceptions
                RESULT_VARIABLE rc)
check(${rc} "configuring the demo with a toolchain of its own and Exceptions_DIR")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/demo-own RESULT_VARIABLE rc)
check(${rc} "building the demo with a toolchain of its own")
if(NOT EXISTS ${WORK_DIR}/demo-own/Exceptions.dll)
  message(FATAL_ERROR "exceptions_copy_runtime_dlls put no Exceptions.dll beside the demo")
endif()

# Under Wine, with its event log's trace: the records the demo writes. The
# programs run in a prefix of their own: Wine keeps one registry per prefix,
# and the package's Exceptions.dll registers its event source under another
# path than the build tree's, which the other Windows-target tests check.
set(WINE ${SOURCE_DIR}/tests/support/wine-run.sh)
set(ENV{WINEPREFIX} ${WORK_DIR}/wineprefix)
set(ENV{WINEDEBUG} "-all,+eventlog")
unset(ENV{WINEPATH})
execute_process(COMMAND ${WINE} ${WORK_DIR}/demo/exceptions-demo.exe
                WORKING_DIRECTORY ${WORK_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the demo failed under Wine (${rc}):\n${out}\n${err}")
endif()
foreach(expected "registered" "EXApplication_c")
  string(FIND "${out}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the demo's output lacks '${expected}':\n${out}")
  endif()
endforeach()
string(FIND "${err}" "ReportEventW" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no record in Wine's event-log trace:\n${err}")
endif()
# A program built with the flags of the package's pkg-config file alone, the
# package's DLLs beside it.
find_program(pkg_config NAMES pkg-config pkgconf)
find_program(mingw_cxx NAMES i686-w64-mingw32-g++-posix)
if(pkg_config AND mingw_cxx)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig
                          ${pkg_config} --cflags --libs exceptions
                  RESULT_VARIABLE rc OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  check(${rc} "pkg-config --cflags --libs exceptions")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(tiny ${WORK_DIR}/tiny)
  file(MAKE_DIRECTORY ${tiny})
  file(WRITE ${tiny}/tiny.cpp "#include <Exceptions.h>\n"
                              "int main() {\n"
                              "  try {\n"
                              "    throw EXApplication_c(__LINE__, \"tiny.cpp\", \"built with pkg-config\", EXBase_c::eWarning);\n"
                              "  } catch (const EXApplication_c &) {\n"
                              "  }\n"
                              "  return EXCEPTIONS_VERSION >= 10000 ? 0 : 1;\n"
                              "}\n")
  execute_process(COMMAND ${mingw_cxx} -std=c++17 -o ${tiny}/tiny.exe ${tiny}/tiny.cpp ${flags}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  check(${rc} "building with the pkg-config flags: ${err}")
  file(GLOB dlls ${prefix}/bin/*.dll)
  file(COPY ${dlls} DESTINATION ${tiny})
  execute_process(COMMAND ${WINE} ${tiny}/tiny.exe RESULT_VARIABLE rc ERROR_VARIABLE err)
  string(FIND "${err}" "built with pkg-config" at)
  if(NOT rc EQUAL 0 OR at EQUAL -1)
    message(FATAL_ERROR "the pkg-config program under Wine (${rc}):\n${err}")
  endif()
endif()

execute_process(COMMAND ${WINE} ${prefix}/bin/exreg.exe --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^exreg ${VERSION}")
  message(FATAL_ERROR "exreg.exe --version: ${rc} '${out}'")
endif()
message(STATUS "the .zip installs, and the demo built against it runs under Wine")
