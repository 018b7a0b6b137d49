# Packaging of ovra_tcp_client: the shared library's SONAME and DLL version
# resource, and the install rules for the headers, the library, a namespaced
# CMake package (find_package(ovra_tcp_client) gives ovra::tcp_client) and a
# pkg-config file. Included by the top CMakeLists.txt after src/.
#
# OVRA_BUILD_STATIC_PACKAGE (cmake/OvraOptions.cmake) selects which form the package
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
  # A C program that links the static library also needs the C++ runtime,
  # and on Windows the stack protector's libssp (src/CMakeLists.txt).
  set(OVRA_PC_LIBS_PRIVATE "${OVRA_PC_LIBS_PRIVATE} -lstdc++")
  if(WIN32 AND OVRA_HARDENING AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(OVRA_PC_LIBS_PRIVATE "${OVRA_PC_LIBS_PRIVATE} -lssp")
  endif()
else()
  set(OVRA_PACKAGED_LIBRARY ovra_tcp_client)
  set(OVRA_PC_CFLAGS "-DOVRA_TCP_CLIENT_USING_SHARED")
  set(OVRA_PC_LIBS_PRIVATE "")
endif()
set_target_properties(${OVRA_PACKAGED_LIBRARY} PROPERTIES EXPORT_NAME tcp_client)
# The same name as the installed package gives, for add_subdirectory users.
add_library(ovra::tcp_client ALIAS ${OVRA_PACKAGED_LIBRARY})


# Install components, which the Debian packages of cmake/OvraRelease.cmake
# follow (the archives hold all of them but the debian_ ones):
#   runtime      the shared library (Linux: libovra_tcp_client.so.1 and the
#                file it names in lib/; Windows: the DLL)
#   development  headers, the documentation (Windows: and what
#                development_libdir holds on Linux)
#   development_libdir  the .so link, the static library, the CMake and
#                pkg-config files in lib/
#   tools        ovra_demo and ovra_sample_server
#   reference    the HTML reference (archives only)
# On Linux the .debs take the library, its link, the CMake package and the
# pkg-config file from the components debian_runtime and debian_development
# instead, which install them into Debian's multiarch directory
# (lib/x86_64-linux-gnu, for a prefix of /usr); the relocatable archives keep
# lib/.
# A shared library is not executable (Debian policy); the DLL keeps the default.
if(WIN32)
  set(OVRA_LIBRARY_PERMISSIONS "")
else()
  set(OVRA_LIBRARY_PERMISSIONS PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
install(FILES
  ${PROJECT_SOURCE_DIR}/include/ovra_tcp_client.h
  ${PROJECT_SOURCE_DIR}/include/ovra_tcp_client_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# The pkg-config file of the relocatable install finds its prefix from its
# own place (${pcfiledir}), so that an install with --prefix elsewhere than
# CMAKE_INSTALL_PREFIX still works; the .debs' one names /usr, so that its
# flags are the plain system ones (none for the header).
set(OVRA_PC_LIBS_PRIVATE_LINE "")
if(NOT OVRA_PC_LIBS_PRIVATE STREQUAL "")
  set(OVRA_PC_LIBS_PRIVATE_LINE "Libs.private: ${OVRA_PC_LIBS_PRIVATE}")
endif()

# ovra_install_library(LIBDIR dir PC_PREFIX prefix EXPORT set RUNTIME component
#                      DEVELOPMENT component [EXCLUDE_FROM_ALL]):
# the library, its CMake package and its pkg-config file under LIBDIR.
function(ovra_install_library)
  cmake_parse_arguments(I "EXCLUDE_FROM_ALL" "LIBDIR;PC_PREFIX;EXPORT;RUNTIME;DEVELOPMENT;NAME" "" ${ARGN})
  set(exclude "")
  if(I_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  install(TARGETS ${OVRA_PACKAGED_LIBRARY}
    EXPORT ${I_EXPORT}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${I_RUNTIME} ${exclude}
    LIBRARY DESTINATION ${I_LIBDIR} ${OVRA_LIBRARY_PERMISSIONS}
      COMPONENT ${I_RUNTIME} NAMELINK_COMPONENT ${I_DEVELOPMENT} ${exclude}
    ARCHIVE DESTINATION ${I_LIBDIR} COMPONENT ${I_DEVELOPMENT} ${exclude}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set(package_dir ${I_LIBDIR}/cmake/ovra_tcp_client)
  install(EXPORT ${I_EXPORT}
    NAMESPACE ovra::
    FILE ovra_tcp_clientTargets.cmake
    DESTINATION ${package_dir} COMPONENT ${I_DEVELOPMENT} ${exclude})
  set(out ${PROJECT_BINARY_DIR}/packaging/${I_NAME})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/packaging/ovra_tcp_clientConfig.cmake.in
    ${out}/ovra_tcp_clientConfig.cmake
    INSTALL_DESTINATION ${package_dir})
  write_basic_package_version_file(${out}/ovra_tcp_clientConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
  install(FILES ${out}/ovra_tcp_clientConfig.cmake ${out}/ovra_tcp_clientConfigVersion.cmake
    DESTINATION ${package_dir} COMPONENT ${I_DEVELOPMENT} ${exclude})
  set(OVRA_PC_PREFIX "${I_PC_PREFIX}")
  set(OVRA_PC_LIBDIR "${I_LIBDIR}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/packaging/ovra_tcp_client.pc.in ${out}/ovra_tcp_client.pc @ONLY)
  install(FILES ${out}/ovra_tcp_client.pc
    DESTINATION ${I_LIBDIR}/pkgconfig COMPONENT ${I_DEVELOPMENT} ${exclude})
endfunction()

file(RELATIVE_PATH OVRA_PC_PREFIX_FROM_PCFILEDIR
  /ovra_prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /ovra_prefix)
string(REGEX REPLACE "/$" "" OVRA_PC_PREFIX_FROM_PCFILEDIR "${OVRA_PC_PREFIX_FROM_PCFILEDIR}")
if(WIN32)
  set(OVRA_LIBDIR_DEVELOPMENT development)
else()
  set(OVRA_LIBDIR_DEVELOPMENT development_libdir)
endif()
ovra_install_library(NAME install LIBDIR ${CMAKE_INSTALL_LIBDIR} PC_PREFIX "\${pcfiledir}/${OVRA_PC_PREFIX_FROM_PCFILEDIR}"
  EXPORT ovra_tcp_client_targets RUNTIME runtime DEVELOPMENT ${OVRA_LIBDIR_DEVELOPMENT})
if(NOT WIN32 AND NOT OVRA_BUILD_STATIC_PACKAGE AND CMAKE_LIBRARY_ARCHITECTURE)
  set(OVRA_DEB_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
  ovra_install_library(NAME debian LIBDIR ${OVRA_DEB_LIBDIR} PC_PREFIX /usr
    EXPORT ovra_tcp_client_debian_targets RUNTIME debian_runtime DEVELOPMENT debian_development EXCLUDE_FROM_ALL)
endif()

# Windows: the DLL's export list as a module-definition file, written by the
# linker beside the DLL, and an MSVC-style import library made from it
# (packaging/ in the build tree), for hosts that link with link.exe or
# lld-link. Both are installed to lib/ with the DLL (not with the static
# package, which holds no DLL).
if(WIN32 AND NOT OVRA_BUILD_STATIC_PACKAGE)
  set(OVRA_DEF_FILE $<TARGET_FILE_DIR:ovra_tcp_client>/ovra_tcp_client.def)
  target_link_options(ovra_tcp_client PRIVATE "-Wl,--output-def,${OVRA_DEF_FILE}")
  find_program(OVRA_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14
    DOC "llvm-dlltool, which makes the MSVC-style import library ovra_tcp_client.lib")
  if(OVRA_LLVM_DLLTOOL)
    set(OVRA_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/packaging/ovra_tcp_client.lib)
    add_custom_command(OUTPUT ${OVRA_MSVC_IMPORT_LIBRARY}
      COMMAND ${OVRA_LLVM_DLLTOOL} -m i386:x86-64 -d ${OVRA_DEF_FILE} -D ovra_tcp_client.dll
              -l ${OVRA_MSVC_IMPORT_LIBRARY}
      DEPENDS ovra_tcp_client $<TARGET_FILE:ovra_tcp_client>
      COMMENT "MSVC-style import library ovra_tcp_client.lib"
      VERBATIM)
    add_custom_target(ovra_tcp_client_msvc_import_library ALL DEPENDS ${OVRA_MSVC_IMPORT_LIBRARY})
    install(FILES ${OVRA_DEF_FILE} ${OVRA_MSVC_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT development)
  else()
    message(STATUS "llvm-dlltool not found (Debian: llvm): no MSVC-style ovra_tcp_client.lib")
    install(FILES ${OVRA_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  endif()
endif()

# The GCC-built DLL's PDB: GNU ld (2.40 and later) writes ovra_tcp_client.pdb
# beside the DLL and records its name with a GUID and age in the DLL's debug
# directory, where Visual Studio and WinDbg look for it (the PDB holds the
# public symbols and the section map, no source lines: GCC writes no CodeView
# debug information). The DLL's debug directory survives stripping, so the
# installed, stripped DLL and bin/ovra_tcp_client.pdb still match
# (tests/release/check_pdb.sh checks it).
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT OVRA_BUILD_STATIC_PACKAGE)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,--pdb=" OVRA_LINKER_WRITES_PDB)
  if(OVRA_LINKER_WRITES_PDB)
    # No name given: the PDB is named after the DLL, and the DLL names it
    # without the build tree's path. GNU ld writes it to the directory the
    # link runs in: the top of the build tree under Ninja, the library's
    # directory (src/) under the Makefile generators.
    target_link_options(ovra_tcp_client PRIVATE "-Wl,--pdb=")
    if(CMAKE_GENERATOR MATCHES "Ninja")
      set(OVRA_DLL_PDB ${PROJECT_BINARY_DIR}/ovra_tcp_client.pdb)
    else()
      set(OVRA_DLL_PDB ${PROJECT_BINARY_DIR}/src/ovra_tcp_client.pdb)
    endif()
    install(FILES ${OVRA_DLL_PDB} DESTINATION ${CMAKE_INSTALL_BINDIR})
    # GNU ld dates the PDB with the link time and names the build tree's
    # absolute paths in it; the installed copy (the one every package holds)
    # carries SOURCE_DATE_EPOCH instead, when it is set, and paths relative
    # to the build tree, so that one commit gives the same PDB in any folder.
    find_package(Python3 COMPONENTS Interpreter)
    if(Python3_Interpreter_FOUND)
      install(CODE "
        execute_process(COMMAND \"${Python3_EXECUTABLE}\" \"${CMAKE_CURRENT_LIST_DIR}/packaging/reproducible_pdb.py\"
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ovra_tcp_client.pdb\"
                                \"${PROJECT_BINARY_DIR}\"
                        RESULT_VARIABLE _ovra_status)
        if(NOT _ovra_status EQUAL 0)
          message(FATAL_ERROR \"the installed PDB could not be made reproducible\")
        endif()")
    endif()
  else()
    message(STATUS "the linker writes no PDB (GNU ld 2.40 does): no ovra_tcp_client.pdb")
  endif()
endif()

# A stripped install (cmake --install --strip, and every cpack package) of the
# GCC-built DLL keeps its DWARF debug information in bin/ovra_tcp_client.dll.debug,
# taken from the unstripped DLL of the build tree, and the stripped DLL names
# that file in a .gnu_debuglink section, where gdb looks for it.
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT OVRA_BUILD_STATIC_PACKAGE)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      set(_ovra_dll \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ovra_tcp_client.dll\")
      message(STATUS \"Debug information: \${_ovra_dll}.debug\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"$<TARGET_FILE:ovra_tcp_client>\" \"\${_ovra_dll}.debug\"
                      RESULT_VARIABLE _ovra_status)
      if(_ovra_status EQUAL 0)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" \"--add-gnu-debuglink=\${_ovra_dll}.debug\" \"\${_ovra_dll}\"
                        RESULT_VARIABLE _ovra_status)
      endif()
      if(NOT _ovra_status EQUAL 0)
        message(FATAL_ERROR \"the DLL's debug information could not be split off\")
      endif()
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_ovra_dll}.debug\")
    endif()" COMPONENT runtime)
endif()

# The programs that go with the library. On Linux ovra_demo finds the library
# relative to itself, so an unpacked archive runs from wherever it lies.
if(TARGET ovra_demo AND OVRA_BUILD_DEMO)
  if(NOT WIN32)
    set_target_properties(ovra_demo PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS ovra_demo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET ovra_sample_server AND OVRA_BUILD_TOOLS)
  install(TARGETS ovra_sample_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
# ovra_record and the Wireshark dissector for its captures and live ones.
if(TARGET ovra_record AND OVRA_BUILD_TOOLS)
  if(NOT WIN32)
    set_target_properties(ovra_record PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS ovra_record RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/ovra_tcp_client.lua
    DESTINATION ${CMAKE_INSTALL_DATADIR}/ovra_tcp_client/wireshark COMPONENT tools)
endif()

# License, changes and documentation. On Windows the first three lie at the
# top of the tree, where a user of the zip looks for them.
set(OVRA_DOC_FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/README.md)
file(GLOB OVRA_DOCS_DIR_FILES ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
if(WIN32)
  install(FILES ${OVRA_DOC_FILES} DESTINATION . COMPONENT development)
  install(FILES ${OVRA_DOCS_DIR_FILES} DESTINATION docs COMPONENT development)
else()
  install(FILES ${OVRA_DOC_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
  install(FILES ${OVRA_DOCS_DIR_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT development)
endif()
