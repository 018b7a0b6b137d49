# Writes one fenced block of a Markdown file to a file, so that documented
# code and commands are compiled and run exactly as they are written:
#
#   cmake -DREADME=<file.md> -DNAME=<name> -DOUTPUT=<file> -P readme_block.cmake
#
# The block is the first fenced block after the line
# "<!-- documented-command: <name> -->". The output is rewritten only when
# its content changes, so a build that depends on it stays up to date.
foreach(variable README NAME OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "readme_block.cmake needs -D${variable}=...")
  endif()
endforeach()
file(READ "${README}" text)
set(marker "<!-- documented-command: ${NAME} -->\n")
string(FIND "${text}" "${marker}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${README} has no block marked '${NAME}'")
endif()
string(LENGTH "${marker}" marker_length)
math(EXPR at "${at} + ${marker_length}")
string(SUBSTRING "${text}" ${at} -1 text)
if(NOT text MATCHES "^```[a-z]*\n")
  message(FATAL_ERROR "the block marked '${NAME}' in ${README} does not follow its marker")
endif()
string(REGEX REPLACE "^```[a-z]*\n" "" text "${text}")
string(FIND "${text}" "\n```" end)
if(end EQUAL -1)
  message(FATAL_ERROR "the block marked '${NAME}' in ${README} is not closed")
endif()
string(SUBSTRING "${text}" 0 ${end} block)
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${block}\n" @ONLY)
