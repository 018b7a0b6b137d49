# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE): the .debs
# install under /usr and hold the components named in CPACK_OVRA_DEB_COMPONENTS
# (cmake/OvraRelease.cmake: no HTML reference); the archives unpack to a
# relocatable tree with every component.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_COMPONENTS_ALL ${CPACK_OVRA_DEB_COMPONENTS})
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()
# Each .deb's first description line is its own synopsis
# (CPACK_DEBIAN_<GROUP>_DESCRIPTION), not the project's summary.
if(CPACK_GENERATOR STREQUAL "DEB")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
