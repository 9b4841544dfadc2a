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
  set(EXCEPTIONS_PC_VARIABLES "moduledir=\${prefix}/${EXCEPTIONS_INSTALL_MODULEDIR}\n")
  set(EXCEPTIONS_PC_CFLAGS "-I\${includedir} -I\${includedir}/platform -fnon-call-exceptions")
  # The modules have no lib prefix: named by their paths; found at run time
  # through the program's RUNPATH.
  set(EXCEPTIONS_PC_LIBS "\${libdir}/Exceptions.so \${moduledir}/kernel32.so \${moduledir}/advapi32.so "
                         "\${moduledir}/oleaut32.so \${moduledir}/msvcrt.so -Wl,-z,now "
                         "-Wl,-rpath,\${libdir} -Wl,-rpath,\${moduledir}")
  string(CONCAT EXCEPTIONS_PC_LIBS ${EXCEPTIONS_PC_LIBS})
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/exceptions.pc.in ${PROJECT_BINARY_DIR}/exceptions.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/exceptions.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- manual pages, licence, change log
foreach(tool IN ITEMS exevt exreg)
  if(TARGET ${tool})
    configure_file(${PROJECT_SOURCE_DIR}/tools/${tool}/${tool}.1 ${PROJECT_BINARY_DIR}/man/${tool}.1 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
if(TARGET exeventlogd)
  configure_file(${PROJECT_SOURCE_DIR}/platform/eventlogd/exeventlogd.8 ${PROJECT_BINARY_DIR}/man/exeventlogd.8 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/man/exeventlogd.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- CPack
set(CPACK_PACKAGE_NAME exceptions)
set(CPACK_PACKAGE_VENDOR "The Exceptions developers")
set(CPACK_PACKAGE_CONTACT "The Exceptions developers <exceptions@localhost>")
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
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_PACKAGE_FILE_NAME exceptions-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  # The .deb installs under /usr; the .tar.gz unpacks anywhere.
  set(CPACK_DEBIAN_PACKAGE_NAME exceptions)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  # windmc (binutils-mingw-w64-i686) compiles message modules: the CMake
  # package needs it.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libsqlite3-0, binutils-mingw-w64-i686")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cmake, g++")
endif()
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git/")
include(CPack)
