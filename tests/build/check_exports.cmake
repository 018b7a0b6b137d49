# cmake -DFORMAT=elf|pe -DTOOL=<nm or objdump> -DLIBRARY=<shared library> -P check_exports.cmake
#
# Fails unless the library's dynamic symbol table (ELF, read with nm -D) or
# export table (PE, read with objdump -p) holds exactly the twelve interface
# functions under their plain C names, and nothing else.

set(expected
  ovra_client_config_init
  ovra_client_copy_last_error
  ovra_client_create
  ovra_client_destroy
  ovra_client_endpoint_config_init
  ovra_client_get_abi_version
  ovra_client_get_stats
  ovra_client_read
  ovra_client_result_string
  ovra_client_start
  ovra_client_stats_init
  ovra_client_stop)

foreach(var FORMAT TOOL LIBRARY)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_exports: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "check_exports: ${LIBRARY} does not exist")
endif()

if(FORMAT STREQUAL "elf")
  set(dump_command "${TOOL}" -D --defined-only "${LIBRARY}")
elseif(FORMAT STREQUAL "pe")
  set(dump_command "${TOOL}" -p "${LIBRARY}")
else()
  message(FATAL_ERROR "check_exports: FORMAT must be elf or pe, not '${FORMAT}'")
endif()

execute_process(COMMAND ${dump_command}
  RESULT_VARIABLE dump_result
  OUTPUT_VARIABLE dump_output
  ERROR_VARIABLE dump_error)
if(NOT dump_result EQUAL 0)
  message(FATAL_ERROR "check_exports: '${dump_command}' failed (${dump_result}):\n${dump_error}")
endif()

string(REPLACE ";" "\\;" dump_output "${dump_output}")
string(REPLACE "\n" ";" lines "${dump_output}")

set(exported "")
if(FORMAT STREQUAL "elf")
  # Lines look like "0000000000004a00 T ovra_client_copy_last_error". Every
  # defined dynamic symbol counts, whatever its type: data and weak symbols
  # are as much a part of the interface as functions. A version suffix
  # ("@@NODE") is not part of the name, and a version node itself shows up as
  # an absolute symbol at 0, which is no export.
  foreach(line IN LISTS lines)
    if(line MATCHES "^0+ A [^ ]+$")
      continue()
    elseif(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)(@.*)?$")
      list(APPEND exported "${CMAKE_MATCH_1}")
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "check_exports: unexpected nm line '${line}'")
    endif()
  endforeach()
else()
  # The names follow "[Ordinal/Name Pointer] Table", one "\t[   3] name" per
  # line, up to a blank line. The address table's entries, one
  # "\t[   3] +base[   3] 1a20 Export RVA" line for each slot in use, catch
  # exports that have an ordinal but no name. The table's size itself (under
  # "Number in:") may count an unused slot: lld starts the ordinals at 0 and
  # leaves slot 0 empty.
  set(in_names FALSE)
  set(has_address_table FALSE)
  set(address_count 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*Export Address Table[ \t]+[0-9a-fA-F]+$")
      set(has_address_table TRUE)
    elseif(line MATCHES "^[ \t]*\\[ *[0-9]+\\] \\+base\\[ *[0-9]+\\] +[0-9a-fA-F]+ ")
      math(EXPR address_count "${address_count} + 1")
    elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(in_names TRUE)
    elseif(in_names)
      if(line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
        list(APPEND exported "${CMAKE_MATCH_1}")
      else()
        set(in_names FALSE)
      endif()
    endif()
  endforeach()
  if(NOT has_address_table)
    message(FATAL_ERROR "check_exports: no export table in ${LIBRARY}:\n${dump_output}")
  endif()
  list(LENGTH exported name_count)
  if(NOT address_count EQUAL name_count)
    message(FATAL_ERROR
      "check_exports: ${address_count} exported addresses but ${name_count} exported names")
  endif()
endif()

set(missing "")
foreach(name IN LISTS expected)
  list(FIND exported "${name}" index)
  if(index EQUAL -1)
    list(APPEND missing "${name}")
  endif()
endforeach()
set(unexpected "")
foreach(name IN LISTS exported)
  list(FIND expected "${name}" index)
  if(index EQUAL -1)
    list(APPEND unexpected "${name}")
  endif()
endforeach()
set(duplicates ${exported})
list(REMOVE_DUPLICATES duplicates)
list(LENGTH exported exported_count)
list(LENGTH duplicates distinct_count)

if(missing OR unexpected OR NOT exported_count EQUAL distinct_count)
  list(JOIN missing " " missing_text)
  list(JOIN unexpected " " unexpected_text)
  message(FATAL_ERROR "check_exports: ${LIBRARY}\n"
    "  missing:    ${missing_text}\n"
    "  unexpected: ${unexpected_text}\n"
    "  ${exported_count} exported, ${distinct_count} distinct")
endif()
list(LENGTH expected expected_count)
message(STATUS "${LIBRARY}: exactly the ${expected_count} interface functions are exported")
