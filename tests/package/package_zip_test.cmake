# The Windows package as CPack makes it (.zip): unpacked into a fresh prefix,
# the demo configured with the package's own toolchain file (which finds the
# package of its prefix by itself), built, and run under Wine with no search
# path: the DLLs that exceptions_copy_runtime_dlls puts beside the .exe are
# all it needs.
#
#   cmake -DBUILD_DIR=<win32 build> -DSOURCE_DIR=<sources> -DWORK_DIR=<scratch>
#         -DVERSION=<x.y.z> -DWINE=<wine> -P package_zip_test.cmake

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

# Under Wine, with its event log's trace: the records the demo writes.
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
execute_process(COMMAND ${WINE} ${prefix}/bin/exreg.exe --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^exreg ${VERSION}")
  message(FATAL_ERROR "exreg.exe --version: ${rc} '${out}'")
endif()
message(STATUS "the .zip installs, and the demo built against it runs under Wine")
