# The Debian packages of the hosted build, made by CPack's External generator
# (cpack -G External) from its installation under /usr, split as Debian splits
# a library:
#
#   exceptions<major>      Exceptions.so (SONAME Exceptions.so.<major>) and the
#                          platform modules in lib/Exceptions/     (libs)
#   exceptions-dev         headers, the CMake package, exceptions.pc, exmc
#                          and windmc through its dependency      (libdevel)
#   exceptions-tools       exevt and exreg                        (utils)
#   exceptions-eventlogd   exeventlogd and its systemd units; its
#                          postinst makes the service's user       (admin)
#
# Each file of the installation goes to one package by its path; a path that
# no rule names stops the packaging (a new installed file needs its package).
# Binaries are stripped as dh_strip strips them, manual pages and change logs
# compressed with gzip -9n, and every package gets /usr/share/doc/<package>
# with the copyright file, the Debian change log and the project's change log.
# Depends: dpkg-shlibdeps for the system's libraries, this release exactly for
# the packages' own library.

cmake_minimum_required(VERSION 3.25)

set(version ${CPACK_PACKAGE_VERSION})
set(debversion ${version}-${CPACK_EXCEPTIONS_DEB_REVISION})
string(REGEX MATCH "^[0-9]+" major "${version}")
set(runtime exceptions${major})
set(libdir usr/${CPACK_EXCEPTIONS_LIBDIR})
set(stage ${CPACK_TEMPORARY_DIRECTORY})
set(work ${CPACK_TOPLEVEL_DIRECTORY}/debian-packages)
set(source ${CPACK_EXCEPTIONS_SOURCE_DIR})
set(maintainer "${CPACK_PACKAGE_CONTACT}")
file(REMOVE_RECURSE ${work})

foreach(tool IN ITEMS dpkg dpkg-deb dpkg-shlibdeps gzip)
  find_program(have_${tool} ${tool})
  if(NOT have_${tool})
    message(FATAL_ERROR "${tool} not found: the Debian packages need dpkg-dev and gzip")
  endif()
endforeach()
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(strip ${CPACK_EXCEPTIONS_STRIP})
if(NOT strip)
  set(strip strip)
endif()
if(NOT EXISTS ${stage}/usr)
  message(FATAL_ERROR "nothing installed under ${stage}/usr")
endif()

# ---- which package a path belongs to ("" drops it: the installation's own
# documentation directory, replaced by each package's)
function(package_of out rel)
  set(pkg "")
  if(rel MATCHES "^usr/share/doc/Exceptions/")
    set(pkg "-")
  elseif(rel MATCHES "^${libdir}/Exceptions\\.so(\\.[0-9]+)?$" OR rel MATCHES "^${libdir}/Exceptions/[^/]+\\.so$")
    set(pkg ${runtime})
  elseif(rel MATCHES "^usr/include/" OR rel MATCHES "^${libdir}/cmake/" OR rel MATCHES "^${libdir}/pkgconfig/"
         OR rel MATCHES "^usr/bin/exmc$" OR rel MATCHES "^usr/share/man/man1/exmc\\.1")
    set(pkg exceptions-dev)
  elseif(rel MATCHES "^usr/share/man/man[1-9]/exeventlogd\\.")
    set(pkg exceptions-eventlogd)
  elseif(rel MATCHES "^usr/bin/" OR rel MATCHES "^usr/share/man/man1/")
    set(pkg exceptions-tools)
  elseif(rel MATCHES "^usr/sbin/" OR rel MATCHES "^(usr/)?lib/systemd/" OR rel MATCHES "^usr/share/man/man[58]/")
    set(pkg exceptions-eventlogd)
  endif()
  set(${out} "${pkg}" PARENT_SCOPE)
endfunction()

function(gzip_file from to)
  execute_process(COMMAND gzip -9n -c ${from} OUTPUT_FILE ${to} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(is_elf out file)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT IS_SYMLINK ${file})
    file(READ ${file} head LIMIT 4 HEX)
    if(head STREQUAL "7f454c46")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

set(packages ${runtime} exceptions-dev exceptions-tools exceptions-eventlogd)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${stage} ${stage}/*)
list(SORT installed)
foreach(rel IN LISTS installed)
  package_of(pkg ${rel})
  if(pkg STREQUAL "")
    message(FATAL_ERROR "no Debian package holds /${rel}: add it to the rules of ${CMAKE_CURRENT_LIST_FILE}")
  elseif(pkg STREQUAL "-")
    continue()
  endif()
  set(dest ${rel})
  set(from ${stage}/${rel})
  if(rel MATCHES "^${libdir}/pkgconfig/(.*)$")
    # Where pkg-config of this architecture looks (also for cross builds),
    # naming the installation by its absolute prefix.
    set(dest usr/lib/${CPACK_EXCEPTIONS_MULTIARCH}/pkgconfig/${CMAKE_MATCH_1})
    file(READ ${from} pc)
    # The library's directory is one the dynamic linker searches: no run
    # path into it (the platform modules' directory keeps its own).
    string(REGEX REPLACE "(^|\n)prefix=[^\n]*" "\\1prefix=/usr" pc "${pc}")
    string(REPLACE " -Wl,-rpath,\${libdir}" "" pc "${pc}")
    file(WRITE ${from} "${pc}")
  endif()
  get_filename_component(dir ${work}/${pkg}/${dest} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  if(rel MATCHES "^usr/share/man/man[1-9]/[^/]+\\.[1-9]$")
    gzip_file(${from} ${work}/${pkg}/${dest}.gz)
    file(CHMOD ${work}/${pkg}/${dest}.gz PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    continue()
  endif()
  file(RENAME ${from} ${work}/${pkg}/${dest})
  set(file ${work}/${pkg}/${dest})
  if(IS_SYMLINK ${file})
    continue()
  endif()
  is_elf(elf ${file})
  if(elf AND dest MATCHES "\\.so(\\.[0-9]+)*$")
    execute_process(COMMAND ${strip} --remove-section=.comment --remove-section=.note --strip-unneeded ${file}
                    COMMAND_ERROR_IS_FATAL ANY)
    set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  elseif(elf)
    execute_process(COMMAND ${strip} --remove-section=.comment --remove-section=.note ${file}
                    COMMAND_ERROR_IS_FATAL ANY)
    set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  elseif(dest MATCHES "^usr/s?bin/")
    set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  file(CHMOD ${file} PERMISSIONS ${mode})
endforeach()

# ---- the documentation of every package
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(READ ${source}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${license}")
set(holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n+$" "" license "${license}")
string(REGEX REPLACE "^[^\n]*\n+Copyright[^\n]*\n+" "" licenseText "${license}")
string(REGEX REPLACE "\n\n" "\n.\n" licenseText "${licenseText}")
string(REGEX REPLACE "\n" "\n " licenseText "${licenseText}")
string(CONCAT copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: Exceptions\n"
    "Upstream-Contact: ${maintainer}\n"
    "\n"
    "Files: *\n"
    "Copyright: ${holder}\n"
    "License: Expat\n"
    " ${licenseText}\n")
string(CONCAT changelog
    "exceptions (${debversion}) unstable; urgency=medium\n"
    "\n"
    "  * Release ${version}: its changes are in changelog.gz.\n"
    "\n"
    " -- ${maintainer}  ${date}\n")
file(WRITE ${work}/changelog.Debian "${changelog}")
foreach(pkg IN LISTS packages)
  set(doc ${work}/${pkg}/usr/share/doc/${pkg})
  file(MAKE_DIRECTORY ${doc})
  file(WRITE ${doc}/copyright "${copyright}")
  gzip_file(${work}/changelog.Debian ${doc}/changelog.Debian.gz)
  gzip_file(${source}/CHANGELOG.md ${doc}/changelog.gz)
  if(pkg STREQUAL "exceptions-dev")
    gzip_file(${source}/README.md ${doc}/README.md.gz)
    file(GLOB guides ${source}/docs/*.md)
    file(MAKE_DIRECTORY ${doc}/docs)
    foreach(guide IN LISTS guides)
      get_filename_component(name ${guide} NAME)
      gzip_file(${guide} ${doc}/docs/${name}.gz)
    endforeach()
  endif()
endforeach()
# Lintian's overrides, each with its reason: the packages are the project's
# own, never uploaded to Debian, so no ITP bug is closed; the library's file
# keeps the module's name (its base name is the library's event source), so
# no development link can take that name beside it.
foreach(pkg IN LISTS packages)
  set(overrides "# Built by the project, not uploaded to Debian: there is no ITP bug to close.\n"
                "${pkg}: initial-upload-closes-no-bugs\n")
  if(pkg STREQUAL runtime)
    list(APPEND overrides
         "# Exceptions.so is the library itself, named as the module whose base name is its event\n"
         "# source. Exceptions.so.${major} is the SONAME link to it, and -dev links to it by path.\n"
         "${pkg}: lacks-unversioned-link-to-shared-library\n")
  endif()
  file(MAKE_DIRECTORY ${work}/${pkg}/usr/share/lintian/overrides)
  file(WRITE ${work}/${pkg}/usr/share/lintian/overrides/${pkg} ${overrides})
endforeach()

# ---- control files
set(summary_${runtime} "self-reporting exception classes for Win32 programs (library)")
string(CONCAT about_${runtime}
    "Exceptions is a family of C++ exception classes for Win32 programs that report\n"
    "themselves: constructing one writes a record into the Application event log\n"
    "saying which class it is, how grave, where it was thrown and what it means.\n"
    "Hardware faults become thrown exceptions.\n"
    ".\n"
    "This package holds the library and the Win32 subset it runs on under Linux\n"
    "(kernel32, advapi32, oleaut32 and msvcrt modules in /usr/lib/Exceptions).")
set(summary_exceptions-dev "self-reporting exception classes for Win32 programs (development)")
string(CONCAT about_exceptions-dev
    "Exceptions is a family of C++ exception classes for Win32 programs that report\n"
    "themselves into the Application event log.\n"
    ".\n"
    "This package holds the headers, the CMake package (find_package(Exceptions)),\n"
    "the pkg-config file and exmc, which builds message modules from .mc sources\n"
    "with windmc.")
set(summary_exceptions-tools "event-log viewer and registry tool of the Exceptions library")
string(CONCAT about_exceptions-tools
    "exevt shows the Application event log of an Exceptions system root as an\n"
    "event viewer does (text, tables, CSV, JSON, HTML and a web view). exreg\n"
    "queries and changes its registry with the commands of reg.exe and regedit\n"
    "and registers the event sources of message modules.")
set(summary_exceptions-eventlogd "event-log service of a shared Exceptions system root")
string(CONCAT about_exceptions-eventlogd
    "exeventlogd owns the event logs of a system root that several users share\n"
    "and appends the records that their programs report, with systemd units that\n"
    "start it on the first record. Installing the package makes its system user,\n"
    "exeventlog. Enable the service with: systemctl enable --now exeventlogd.socket")
set(section_${runtime} libs)
set(section_exceptions-dev libdevel)
set(section_exceptions-tools utils)
set(section_exceptions-eventlogd admin)
set(exact "${runtime} (= ${debversion})")
set(depends_${runtime} "")
set(depends_exceptions-dev "${exact}, binutils-mingw-w64-i686")
# librelp is loaded at run time by the shipper (exevt forward, the service):
# dpkg-shlibdeps cannot see it.
set(depends_exceptions-tools "${exact}, librelp0")
set(depends_exceptions-eventlogd "${exact}, adduser, librelp0")
set(recommends_exceptions-dev "cmake (>= 3.25), g++, pkgconf")

# dpkg-shlibdeps works in a source tree: a control file is all it reads.
set(shlib_tree ${work}/shlibdeps)
file(WRITE ${shlib_tree}/debian/control "Source: exceptions\n\nPackage: exceptions\nArchitecture: any\n")

set(built "")
foreach(pkg IN LISTS packages)
  set(root ${work}/${pkg})
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  list(SORT files)
  set(md5sums "")
  set(elves "")
  foreach(rel IN LISTS files)
    if(IS_SYMLINK ${root}/${rel})
      continue()
    endif()
    file(MD5 ${root}/${rel} sum)
    string(APPEND md5sums "${sum}  ${rel}\n")
    is_elf(elf ${root}/${rel})
    if(elf)
      list(APPEND elves -e${root}/${rel})
    endif()
  endforeach()
  set(depends "${depends_${pkg}}")
  if(elves)
    execute_process(COMMAND dpkg-shlibdeps -O --ignore-missing-info -l${work}/${runtime}/${libdir}
                            -l${work}/${runtime}/${libdir}/Exceptions ${elves}
                    WORKING_DIRECTORY ${shlib_tree} OUTPUT_VARIABLE shlibs ERROR_VARIABLE shlibs_err
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT shlibs MATCHES "shlibs:Depends=([^\n]*)")
      message(FATAL_ERROR "dpkg-shlibdeps failed for ${pkg}: ${shlibs_err}")
    endif()
    set(system "${CMAKE_MATCH_1}")
    if(depends)
      set(depends "${system}, ${depends}")
    else()
      set(depends "${system}")
    endif()
  endif()
  execute_process(COMMAND du -sk --apparent-size ${root} OUTPUT_VARIABLE size)
  string(REGEX MATCH "^[0-9]+" size "${size}")
  # The extended description: every line indented by one blank, "." the
  # empty line between paragraphs.
  string(REPLACE "\n" "\n " about "${about_${pkg}}")
  string(CONCAT control
      "Package: ${pkg}\n"
      "Source: exceptions\n"
      "Version: ${debversion}\n"
      "Architecture: ${arch}\n"
      "Maintainer: ${maintainer}\n"
      "Installed-Size: ${size}\n")
  if(depends)
    string(APPEND control "Depends: ${depends}\n")
  endif()
  if(recommends_${pkg})
    string(APPEND control "Recommends: ${recommends_${pkg}}\n")
  endif()
  string(APPEND control "Section: ${section_${pkg}}\nPriority: optional\n")
  string(APPEND control "Description: ${summary_${pkg}}\n ${about}\n")
  file(MAKE_DIRECTORY ${root}/DEBIAN)
  file(WRITE ${root}/DEBIAN/control "${control}")
  file(WRITE ${root}/DEBIAN/md5sums "${md5sums}")
  if(pkg STREQUAL runtime)
    file(WRITE ${root}/DEBIAN/shlibs "Exceptions ${major} ${runtime} (>= ${version})\n")
    file(WRITE ${root}/DEBIAN/triggers "activate-noawait ldconfig\n")
  elseif(pkg STREQUAL "exceptions-eventlogd")
    file(WRITE ${root}/DEBIAN/postinst
         "#!/bin/sh\n"
         "# The service's user and group (the systemd units run it as exeventlog).\n"
         "set -e\n"
         "if [ \"$1\" = configure ]; then\n"
         "    adduser --system --group --quiet --no-create-home --home /nonexistent exeventlog\n"
         "fi\n")
    file(CHMOD ${root}/DEBIAN/postinst PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                   WORLD_READ WORLD_EXECUTE)
  endif()
  foreach(f IN ITEMS control md5sums shlibs triggers)
    if(EXISTS ${root}/DEBIAN/${f})
      file(CHMOD ${root}/DEBIAN/${f} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
  file(GLOB_RECURSE dirs LIST_DIRECTORIES true ${root}/*)
  foreach(d IN LISTS dirs)
    if(IS_DIRECTORY ${d} AND NOT IS_SYMLINK ${d})
      file(CHMOD ${d} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
    endif()
  endforeach()
  set(deb ${work}/${pkg}_${debversion}_${arch}.deb)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build ${root} ${deb} OUTPUT_QUIET
                  COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND built ${deb})
endforeach()
set(CPACK_EXTERNAL_BUILT_PACKAGES ${built})
