# What the package installs beyond the targets (pkg-config file, manual pages,
# licence and change log) and how CPack packs it: a .deb and a .tar.gz of the
# hosted build, a .zip of the Windows one.
#
#   cmake --build --preset hosted && cpack --config build/hosted/CPackConfig.cmake
#   cmake --build --preset win32  && cpack --config build/win32/CPackConfig.cmake

include_guard(GLOBAL)

# ---- pkg-config: exceptions.pc
if(WIN32)
  set(EXCEPTIONS_PC_VARIABLES "")
  set(EXCEPTIONS_PC_CFLAGS "-I\${includedir} -I\${includedir}/win32 -fnon-call-exceptions")
  set(EXCEPTIONS_PC_LIBS "-L\${libdir} -lExceptions -lehrt -ladvapi32 -loleaut32")
else()
  # exmc builds message modules: pkg-config --variable=exmc exceptions.
  set(EXCEPTIONS_PC_VARIABLES "moduledir=\${prefix}/${EXCEPTIONS_INSTALL_MODULEDIR}\n"
                              "bindir=\${prefix}/${CMAKE_INSTALL_BINDIR}\nexmc=\${bindir}/exmc\n")
  string(CONCAT EXCEPTIONS_PC_VARIABLES ${EXCEPTIONS_PC_VARIABLES})
  set(EXCEPTIONS_PC_CFLAGS "-I\${includedir} -I\${includedir}/platform -fnon-call-exceptions")
  # The modules have no lib prefix: named by their paths; found at run time
  # through the program's RUNPATH.
  set(EXCEPTIONS_PC_LIBS "\${libdir}/Exceptions.so \${moduledir}/kernel32.so \${moduledir}/advapi32.so "
                         "\${moduledir}/oleaut32.so \${moduledir}/msvcrt.so -Wl,-z,now "
                         "-Wl,-rpath,\${libdir} -Wl,-rpath,\${moduledir}")
  string(CONCAT EXCEPTIONS_PC_LIBS ${EXCEPTIONS_PC_LIBS})
endif()
# The prefix is written when installing: the installation's own (cmake
# --install --prefix, DESTDIR staging for packages that install under it), or,
# in a relocatable archive of CPack's, the .pc file's directory two levels up.
set(EXCEPTIONS_PC_PREFIX "@EXCEPTIONS_PC_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/exceptions.pc.in ${PROJECT_BINARY_DIR}/exceptions.pc.in @ONLY)
install(CODE "
  set(pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(pc_prefix MATCHES \"/_CPack_Packages/\")
    set(pc_prefix \"\\\${pcfiledir}/../..\")
  endif()
  file(READ \"${PROJECT_BINARY_DIR}/exceptions.pc.in\" pc)
  string(REPLACE \"@EXCEPTIONS_PC_PREFIX@\" \"\${pc_prefix}\" pc \"\${pc}\")
  # One file per destination: installations that run at once do not share it.
  string(MD5 dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/pc/\${dest}/exceptions.pc\" \"\${pc}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/pc/\${dest}/exceptions.pc\")
  file(REMOVE_RECURSE \"${PROJECT_BINARY_DIR}/pc/\${dest}\")
")

# ---- exmc: message modules without CMake (hosted)
if(NOT WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/tools/exmc/exmc ${PROJECT_BINARY_DIR}/exmc/exmc @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/exmc/exmc DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ---- manual pages, licence, change log
foreach(tool IN ITEMS exevt exreg exmc)
  if(TARGET ${tool} OR (tool STREQUAL "exmc" AND NOT WIN32))
    configure_file(${PROJECT_SOURCE_DIR}/tools/${tool}/${tool}.1 ${PROJECT_BINARY_DIR}/man/${tool}.1 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
# The service's page, beside its sources (section 8: an administrator's command).
if(TARGET exeventlogd)
  file(GLOB pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/eventlogd/exeventlogd.[1-8])
  foreach(page IN LISTS pages)
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE "^.*\\.([1-8])$" "\\1" section ${name})
    configure_file(${page} ${PROJECT_BINARY_DIR}/man/${name} @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man/${name} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The guides the README links to, beside it as in the source tree.
file(GLOB EXCEPTIONS_GUIDES ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${EXCEPTIONS_GUIDES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# ---- CPack
set(CPACK_PACKAGE_NAME exceptions)
set(CPACK_PACKAGE_VENDOR "The Exceptions developers")
set(EXCEPTIONS_PACKAGE_MAINTAINER "The Exceptions developers <exceptions@example.org>"
    CACHE STRING "Maintainer of the Debian packages (name <address>)")
set(CPACK_PACKAGE_CONTACT "${EXCEPTIONS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES OFF)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME exceptions-${PROJECT_VERSION}-win32)
else()
  # The .deb files: the External generator installs under /usr and
  # ExceptionsDeb.cmake splits the installation into the Debian packages
  # (exceptions<major>, -dev, -tools, -eventlogd). The .tar.gz unpacks
  # anywhere.
  set(CPACK_GENERATOR External TGZ)
  set(CPACK_PACKAGE_FILE_NAME exceptions-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_EXTERNAL_ENABLE_STAGING ON)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/ExceptionsDeb.cmake)
  set(CPACK_EXCEPTIONS_DEB_REVISION 1)
  set(CPACK_EXCEPTIONS_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(CPACK_EXCEPTIONS_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(CPACK_EXCEPTIONS_STRIP ${CMAKE_STRIP})
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch OUTPUT_VARIABLE CPACK_EXCEPTIONS_MULTIARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT CPACK_EXCEPTIONS_MULTIARCH)
    set(CPACK_EXCEPTIONS_MULTIARCH ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
  endif()
  # Per generator: the Debian packages are installed as under /usr (DESTDIR
  # staging, so that what is written at install time names /usr).
  file(WRITE ${PROJECT_BINARY_DIR}/ExceptionsCPackOptions.cmake
       "if(CPACK_GENERATOR STREQUAL \"External\")\n"
       "  set(CPACK_SET_DESTDIR ON)\n"
       "  set(CPACK_INSTALL_PREFIX /usr)\n"
       "  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)\n"
       "  set(CPACK_PACKAGE_FILE_NAME exceptions-\${CPACK_PACKAGE_VERSION}-debian)\n"
       "elseif(CPACK_GENERATOR STREQUAL \"DEB\")\n"
       "  message(FATAL_ERROR \"The Debian packages are made by 'cpack -G External' (or cpack alone)\")\n"
       "endif()\n")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/ExceptionsCPackOptions.cmake)
endif()
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git/")
include(CPack)
