# Release artefacts, made by cpack from the install rules of
# cmake/OvraPackaging.cmake (scripts/release.sh runs it for both platforms):
#   Windows  ovra_tcp_client-<version>-windows-x64.zip
#   Linux    ovra_tcp_client-<version>-linux-x86_64.tar.gz and three Debian
#            packages (installed under /usr), one per install component group:
#              libovra-tcp-client1_<version>_amd64.deb      runtime
#              libovra-tcp-client-dev_<version>_amd64.deb   development
#              ovra-tcp-client-tools_<version>_amd64.deb    tools
# The archives hold every component but the debian_ ones (the HTML reference
# too), with the library in lib/; the .debs hold no HTML reference, and the
# library in Debian's multiarch directory. scripts/release.sh swaps the
# tar.gz's binaries for those of its glibc 2.31 build. Every package is stripped (CPACK_STRIP_FILES); the Windows
# DLL's debug information travels beside it as ovra_tcp_client.dll.debug
# (DWARF, for gdb) and ovra_tcp_client.pdb (its PDB, for Visual Studio and
# WinDbg).
# cmake/packaging/OvraCPackPostBuild.cmake then makes each package the same
# on every run (sorted entries, times of SOURCE_DATE_EPOCH) and rebuilds the
# .debs with dpkg-deb.
set(CPACK_PACKAGE_NAME ovra_tcp_client)
set(CPACK_PACKAGE_VENDOR "the ovra_tcp_client authors")
# The packages' contact. The .invalid domain is reserved (RFC 2606): the
# address can never reach anyone, and says so, until the project has a real one.
set(OVRA_DEB_MAINTAINER "ovra_tcp_client maintainers <maintainers@ovra-tcp-client.invalid>")
set(CPACK_PACKAGE_CONTACT "${OVRA_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP client library that keeps up to three endpoints connected")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging/OvraCPackPostBuild.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-windows-x64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})

  # One .deb per group; each group adds to its install component the Debian
  # files (copyright, changelog, lintian overrides) of a component of its own,
  # excluded from plain installs and from the archives.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(OVRA_DEB_GROUPS runtime development tools)
  set(OVRA_DEB_PACKAGE_runtime libovra-tcp-client${PROJECT_VERSION_MAJOR})
  set(OVRA_DEB_PACKAGE_development libovra-tcp-client-dev)
  set(OVRA_DEB_PACKAGE_tools ovra-tcp-client-tools)
  # Read by cmake/packaging/OvraCPackPostBuild.cmake.
  set(CPACK_OVRA_DEB_RUNTIME_PACKAGE ${OVRA_DEB_PACKAGE_runtime})
  # Read by cmake/packaging/OvraCPackOptions.cmake for the DEB generator.
  # The library and its development files in the multiarch directory come
  # from the debian_ components (cmake/OvraPackaging.cmake), not from runtime
  # and development_libdir, whose lib/ is the archives' layout.
  set(CPACK_OVRA_DEB_COMPONENTS development tools debian_runtime debian_development debian_tools)
  # Both may be installed for several architectures at once: their files
  # outside the multiarch directory are the same on each.
  set(CPACK_OVRA_DEB_MULTIARCH_SAME ${OVRA_DEB_PACKAGE_runtime} ${OVRA_DEB_PACKAGE_development})

  # A native Debian version (no revision): the project makes its own packages.
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SOURCE ovra-tcp-client)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OVRA_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The C and C++ runtime versions the binaries need, found by dpkg-shlibdeps;
  # the tools' own library is found in the build tree and named below.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)

  set(OVRA_DEB_ABOUT
    "ovra_tcp_client keeps one to three TCP endpoints connected, each on a
thread of its own: it connects, sends the endpoint's token once and reads
frames of a 4-byte little-endian length followed by at most 1000 payload
bytes. Each frame becomes one message in a bounded queue per endpoint,
which the host drains or receives through a callback; broken or refused
connections are retried with exponential backoff. The interface is C:
twelve functions in one header.")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${OVRA_DEB_PACKAGE_runtime})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "TCP client library keeping endpoints connected - shared library
${OVRA_DEB_ABOUT}
.
This package holds the shared library libovra_tcp_client.so.${PROJECT_VERSION_MAJOR}.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${OVRA_DEB_PACKAGE_development})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${OVRA_DEB_PACKAGE_runtime} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "TCP client library keeping endpoints connected - development files
${OVRA_DEB_ABOUT}
.
This package holds the header, the link to the shared library, the CMake
package (find_package(ovra_tcp_client) gives ovra::tcp_client), the
pkg-config file ovra_tcp_client.pc and the documentation.")
  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${OVRA_DEB_PACKAGE_tools})
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${OVRA_DEB_PACKAGE_runtime} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "TCP client library keeping endpoints connected - demo and sample server
${OVRA_DEB_ABOUT}
.
This package holds ovra_demo, a console program that drives the library
against up to three endpoints and prints what it receives,
ovra_sample_server, which serves frames on local ports to try it with or
replays a recording, ovra_record, which records a server's messages into a
pcapng capture, and a Wireshark dissector for the protocol.")

  # The runtime package: the loader's cache is refreshed by a trigger, and
  # other packages' dependencies on the library come from its shlibs file.
  set(OVRA_DEB_CONTROL_DIR ${PROJECT_BINARY_DIR}/packaging/debian)
  # The symbols file names the version that brought each exported function,
  # so that a package built against this one depends on no newer version
  # than the functions it uses need.
  file(WRITE ${OVRA_DEB_CONTROL_DIR}/shlibs
    "libovra_tcp_client ${PROJECT_VERSION_MAJOR} ${OVRA_DEB_PACKAGE_runtime} (>= ${PROJECT_VERSION})\n")
  set(OVRA_DEB_SONAME libovra_tcp_client.so.${PROJECT_VERSION_MAJOR})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/debian/symbols.in ${OVRA_DEB_CONTROL_DIR}/symbols @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/debian/triggers ${OVRA_DEB_CONTROL_DIR}/triggers COPYONLY)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${OVRA_DEB_CONTROL_DIR}/shlibs ${OVRA_DEB_CONTROL_DIR}/symbols ${OVRA_DEB_CONTROL_DIR}/triggers)

  # The copyright file in the machine-readable format, from LICENSE: its
  # copyright line, and its text with blank lines as " .".
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _ovra_license_lines)
  set(OVRA_DEB_COPYRIGHT "")
  set(OVRA_DEB_LICENSE_TEXT "")
  foreach(_ovra_line IN LISTS _ovra_license_lines)
    if(_ovra_line MATCHES "^Copyright \\(c\\) (.*)$")
      set(OVRA_DEB_COPYRIGHT "${CMAKE_MATCH_1}")
    elseif(NOT OVRA_DEB_COPYRIGHT STREQUAL "")
      if(_ovra_line STREQUAL "")
        string(APPEND OVRA_DEB_LICENSE_TEXT " .\n")
      else()
        string(APPEND OVRA_DEB_LICENSE_TEXT " ${_ovra_line}\n")
      endif()
    endif()
  endforeach()
  string(REGEX REPLACE "^ \\.\n" "" OVRA_DEB_LICENSE_TEXT "${OVRA_DEB_LICENSE_TEXT}")
  string(REGEX REPLACE "\n$" "" OVRA_DEB_LICENSE_TEXT "${OVRA_DEB_LICENSE_TEXT}")
  if(OVRA_DEB_COPYRIGHT STREQUAL "")
    message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/debian/copyright.in ${OVRA_DEB_CONTROL_DIR}/copyright @ONLY)

  # The Debian changelog, written when cpack installs it, dated by
  # SOURCE_DATE_EPOCH when that is set (scripts/release.sh takes the commit's).
  set(OVRA_DEB_VERSION ${PROJECT_VERSION})
  set(OVRA_DEB_DATE "@OVRA_DEB_DATE@")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/debian/changelog.in ${OVRA_DEB_CONTROL_DIR}/changelog.in @ONLY)
  foreach(_ovra_group IN LISTS OVRA_DEB_GROUPS)
    set(_ovra_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${OVRA_DEB_PACKAGE_${_ovra_group}})
    install(FILES ${OVRA_DEB_CONTROL_DIR}/copyright DESTINATION ${_ovra_doc}
      COMPONENT debian_${_ovra_group} EXCLUDE_FROM_ALL)
    install(CODE "
      string(TIMESTAMP OVRA_DEB_DATE \"%a, %d %b %Y %H:%M:%S +0000\" UTC)
      set(_ovra_changelog \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_ovra_doc}/changelog\")
      configure_file(\"${OVRA_DEB_CONTROL_DIR}/changelog.in\" \"\${_ovra_changelog}\" @ONLY)
      execute_process(COMMAND gzip -9nf \"\${_ovra_changelog}\" RESULT_VARIABLE _ovra_status)
      if(NOT _ovra_status EQUAL 0)
        message(FATAL_ERROR \"gzip of \${_ovra_changelog} failed\")
      endif()
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_ovra_changelog}.gz\")"
      COMPONENT debian_${_ovra_group} EXCLUDE_FROM_ALL)
  endforeach()
  # The tools' dependency on the library comes from this build's runtime
  # package, not from whatever copy the machine has installed: cpack runs
  # dpkg-shlibdeps in the package's staging folder, where it reads
  # debian/shlibs.local before any installed package's shlibs file, and
  # removes debian/ afterwards, so the file is not packaged.
  install(CODE "
    get_filename_component(_ovra_top \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\" DIRECTORY)
    if(NOT CMAKE_INSTALL_PREFIX MATCHES \"/usr$\")
      message(FATAL_ERROR \"the Debian packages install under /usr, not \${CMAKE_INSTALL_PREFIX}\")
    endif()
    file(COPY \"${OVRA_DEB_CONTROL_DIR}/shlibs\" DESTINATION \"\${_ovra_top}/debian\")
    file(RENAME \"\${_ovra_top}/debian/shlibs\" \"\${_ovra_top}/debian/shlibs.local\")"
    COMPONENT debian_tools EXCLUDE_FROM_ALL)
  # What lintian reports and the packages leave as it is, with its reason.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/debian/${OVRA_DEB_PACKAGE_runtime}.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${OVRA_DEB_PACKAGE_runtime}
    COMPONENT debian_runtime EXCLUDE_FROM_ALL)
  unset(_ovra_license_lines)
  unset(_ovra_line)
  unset(_ovra_group)
  unset(_ovra_doc)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging/OvraCPackOptions.cmake)

include(CPack)

if(NOT WIN32)
  foreach(_ovra_group IN LISTS OVRA_DEB_GROUPS)
    cpack_add_component(${_ovra_group} GROUP ${_ovra_group})
    cpack_add_component(debian_${_ovra_group} GROUP ${_ovra_group})
    if(_ovra_group STREQUAL "development")
      cpack_add_component(development_libdir GROUP development)
    endif()
    cpack_add_component_group(${_ovra_group})
  endforeach()
  unset(_ovra_group)
endif()
