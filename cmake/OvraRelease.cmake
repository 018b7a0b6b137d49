# Release artefacts, made by cpack from the install rules of
# cmake/OvraPackaging.cmake (scripts/release.sh runs it for both platforms):
#   Windows  ovra_tcp_client-<version>-windows-x64.zip
#   Linux    ovra_tcp_client-<version>-linux-x86_64.tar.gz and
#            ovra-tcp-client_<version>_amd64.deb (installed under /usr)
# Every package is stripped (CPACK_STRIP_FILES); the Windows DLL's debug
# information travels beside it as ovra_tcp_client.dll.debug (DWARF, for gdb)
# and ovra_tcp_client.pdb (its PDB, for Visual Studio and WinDbg).
set(CPACK_PACKAGE_NAME ovra_tcp_client)
set(CPACK_PACKAGE_VENDOR "the ovra_tcp_client authors")
set(CPACK_PACKAGE_CONTACT "the ovra_tcp_client authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "TCP client library that keeps one to three endpoints connected and delivers length-prefixed frames")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-windows-x64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  # Debian package names allow no underscore.
  set(CPACK_DEBIAN_PACKAGE_NAME ovra-tcp-client)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the ovra_tcp_client authors")
  # The C and C++ runtime versions the binaries need, found by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging/OvraCPackOptions.cmake)

include(CPack)
