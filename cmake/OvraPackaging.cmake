# Packaging of ovra_tcp_client: the shared library's SONAME and DLL version
# resource, and the install rules for the headers, the library, a namespaced
# CMake package (find_package(ovra_tcp_client) gives ovra::tcp_client) and a
# pkg-config file. Included by the top CMakeLists.txt after src/.
#
# OVRA_BUILD_STATIC_PACKAGE (top CMakeLists.txt) selects which form the package
# holds: the shared library (default; its users get OVRA_TCP_CLIENT_USING_SHARED)
# or the static library ovra_tcp_client_static (its users get no define, so the
# header declares plain functions and no import symbol is ever referenced).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The SONAME follows the ABI (the major version) and nothing else:
# libovra_tcp_client.so.1 -> libovra_tcp_client.so.1.0.0.
if(NOT WIN32)
  set_target_properties(ovra_tcp_client PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# The DLL's version resource, compiled by the toolchain's windres.
if(WIN32)
  set(OVRA_RC_FILE_VERSION "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/ovra_tcp_client.rc.in
                 ${PROJECT_BINARY_DIR}/packaging/ovra_tcp_client.rc @ONLY)
  target_sources(ovra_tcp_client PRIVATE ${PROJECT_BINARY_DIR}/packaging/ovra_tcp_client.rc)
endif()

if(OVRA_BUILD_STATIC_PACKAGE)
  set(OVRA_PACKAGED_LIBRARY ovra_tcp_client_static)
  set(OVRA_PC_CFLAGS "")
  if(WIN32)
    set(OVRA_PC_LIBS_PRIVATE "-lws2_32")
  else()
    set(OVRA_PC_LIBS_PRIVATE "-pthread")
  endif()
  # A C program that links the static library also needs the C++ runtime.
  set(OVRA_PC_LIBS_PRIVATE "${OVRA_PC_LIBS_PRIVATE} -lstdc++")
else()
  set(OVRA_PACKAGED_LIBRARY ovra_tcp_client)
  set(OVRA_PC_CFLAGS "-DOVRA_TCP_CLIENT_USING_SHARED")
  set(OVRA_PC_LIBS_PRIVATE "")
endif()
set_target_properties(${OVRA_PACKAGED_LIBRARY} PROPERTIES EXPORT_NAME tcp_client)

set(OVRA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ovra_tcp_client)

install(TARGETS ${OVRA_PACKAGED_LIBRARY}
  EXPORT ovra_tcp_client_targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/ovra_tcp_client.h
  ${PROJECT_SOURCE_DIR}/include/ovra_tcp_client_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ovra_tcp_client_targets
  NAMESPACE ovra::
  FILE ovra_tcp_clientTargets.cmake
  DESTINATION ${OVRA_CMAKE_PACKAGE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/packaging/ovra_tcp_clientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/ovra_tcp_clientConfig.cmake
  INSTALL_DESTINATION ${OVRA_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/ovra_tcp_clientConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/packaging/ovra_tcp_clientConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/ovra_tcp_clientConfigVersion.cmake
  DESTINATION ${OVRA_CMAKE_PACKAGE_DIR})

# The pkg-config file finds its prefix from its own place (${pcfiledir}), so
# that an install with --prefix elsewhere than CMAKE_INSTALL_PREFIX still works.
file(RELATIVE_PATH OVRA_PC_PREFIX_FROM_PCFILEDIR
  /ovra_prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /ovra_prefix)
string(REGEX REPLACE "/$" "" OVRA_PC_PREFIX_FROM_PCFILEDIR "${OVRA_PC_PREFIX_FROM_PCFILEDIR}")
set(OVRA_PC_LIBS_PRIVATE_LINE "")
if(NOT OVRA_PC_LIBS_PRIVATE STREQUAL "")
  set(OVRA_PC_LIBS_PRIVATE_LINE "Libs.private: ${OVRA_PC_LIBS_PRIVATE}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/ovra_tcp_client.pc.in
  ${PROJECT_BINARY_DIR}/packaging/ovra_tcp_client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/ovra_tcp_client.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
