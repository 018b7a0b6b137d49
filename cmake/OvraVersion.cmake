# Reads the library's version from include/ovra_tcp_client_version.h, the one
# place where it is stated, into OVRA_VERSION (major.minor.patch) and
# OVRA_VERSION_MAJOR. Included before project(), which takes OVRA_VERSION.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../include/ovra_tcp_client_version.h" _ovra_version_lines
     REGEX "^#define OVRA_TCP_CLIENT_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+$")
foreach(_ovra_part MAJOR MINOR PATCH)
  set(_ovra_value "")
  foreach(_ovra_line IN LISTS _ovra_version_lines)
    if(_ovra_line MATCHES "^#define OVRA_TCP_CLIENT_VERSION_${_ovra_part} +([0-9]+)$")
      set(_ovra_value "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(_ovra_value STREQUAL "")
    message(FATAL_ERROR "include/ovra_tcp_client_version.h does not define OVRA_TCP_CLIENT_VERSION_${_ovra_part}")
  endif()
  set(OVRA_VERSION_${_ovra_part} "${_ovra_value}")
endforeach()
set(OVRA_VERSION "${OVRA_VERSION_MAJOR}.${OVRA_VERSION_MINOR}.${OVRA_VERSION_PATCH}")
unset(_ovra_version_lines)
unset(_ovra_part)
unset(_ovra_value)
unset(_ovra_line)
