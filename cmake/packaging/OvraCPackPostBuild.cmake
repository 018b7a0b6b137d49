# Run by cpack after each generator (CPACK_POST_BUILD_SCRIPTS) on the packages
# it made (CPACK_PACKAGE_FILES), so that two runs from the same commit give
# the same bytes:
#   .tar.gz  unpacked and packed again by GNU tar: entries sorted by name,
#            owner and group 0, every time SOURCE_DATE_EPOCH; gzip -n. When
#            the environment names OVRA_RELEASE_ARCHIVE_BINARIES (a folder of
#            the archive's layout: scripts/release.sh's glibc 2.31 build), its
#            files replace the archive's own first; each must be there.
#   .zip     unpacked and zipped again: entries sorted, times SOURCE_DATE_EPOCH
#            (UTC), no extra attributes (zip -X)
#   .deb     unpacked and built again by dpkg-deb, with owner and group root
#            and times SOURCE_DATE_EPOCH. cpack adds ldconfig maintainer
#            scripts to a package with a library in /usr/lib; they go, since
#            the runtime package's trigger does their work and a package with
#            a postrm stays behind after dpkg -r. Manual pages are
#            compressed (gzip -9n) and the md5sums written again.
# In all three the modes are those of a umask of 022 whatever the umask of
# the build was: directories and executables 755, other files 644.
# Without SOURCE_DATE_EPOCH the times stay those of the build.
cmake_minimum_required(VERSION 3.20)

set(_ovra_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{TZ} UTC)
set(ENV{LC_ALL} C)

function(ovra_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: ${status}\n${output}")
  endif()
endfunction()

# ovra_fix_times DIR: every file, directory and link under DIR gets the time
# SOURCE_DATE_EPOCH.
function(ovra_fix_times dir)
  if(NOT _ovra_epoch STREQUAL "")
    ovra_run(find ${dir} -exec touch --no-dereference --date=@${_ovra_epoch} {} +)
  endif()
endfunction()

# ovra_fix_modes DIR: group and others may read (and enter and run what the
# owner may), nobody but the owner writes: 755 and 644, not 775 and 664.
function(ovra_fix_modes dir)
  ovra_run(chmod -R u+rwX,go+rX,go-w ${dir})
endfunction()

foreach(_ovra_package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_ovra_name "${_ovra_package}" NAME)
  set(_ovra_stage "${_ovra_package}.stage")
  file(REMOVE_RECURSE "${_ovra_stage}")
  file(MAKE_DIRECTORY "${_ovra_stage}")
  if(_ovra_name MATCHES "\\.tar\\.gz$")
    ovra_run(tar -xzf ${_ovra_package} -C ${_ovra_stage})
    file(GLOB _ovra_top RELATIVE ${_ovra_stage} ${_ovra_stage}/*)
    set(_ovra_binaries "$ENV{OVRA_RELEASE_ARCHIVE_BINARIES}")
    if(NOT _ovra_binaries STREQUAL "")
      file(GLOB_RECURSE _ovra_files RELATIVE ${_ovra_binaries} ${_ovra_binaries}/*)
      if(NOT _ovra_files)
        message(FATAL_ERROR "${_ovra_binaries} holds no files for ${_ovra_name}")
      endif()
      foreach(_ovra_file IN LISTS _ovra_files)
        set(_ovra_target ${_ovra_stage}/${_ovra_top}/${_ovra_file})
        if(IS_SYMLINK ${_ovra_binaries}/${_ovra_file})
          continue()
        endif()
        if(NOT EXISTS ${_ovra_target} OR IS_SYMLINK ${_ovra_target})
          message(FATAL_ERROR "${_ovra_name} has no file ${_ovra_file} to take from ${_ovra_binaries}")
        endif()
        ovra_run(cp ${_ovra_binaries}/${_ovra_file} ${_ovra_target})
      endforeach()
    endif()
    ovra_fix_modes(${_ovra_stage})
    ovra_fix_times(${_ovra_stage})
    set(_ovra_tar_options --sort=name --owner=0 --group=0 --numeric-owner --format=gnu)
    if(NOT _ovra_epoch STREQUAL "")
      list(APPEND _ovra_tar_options --mtime=@${_ovra_epoch})
    endif()
    ovra_run(tar ${_ovra_tar_options} -C ${_ovra_stage} -cf ${_ovra_package}.tar ${_ovra_top})
    ovra_run(gzip -9nf ${_ovra_package}.tar)
    file(RENAME ${_ovra_package}.tar.gz ${_ovra_package})
  elseif(_ovra_name MATCHES "\\.zip$")
    ovra_run(unzip -q ${_ovra_package} -d ${_ovra_stage})
    ovra_fix_modes(${_ovra_stage})
    ovra_fix_times(${_ovra_stage})
    file(GLOB_RECURSE _ovra_entries LIST_DIRECTORIES true RELATIVE ${_ovra_stage} ${_ovra_stage}/*)
    list(SORT _ovra_entries)
    list(JOIN _ovra_entries "\n" _ovra_list)
    file(WRITE ${_ovra_package}.list "${_ovra_list}\n")
    file(REMOVE ${_ovra_package})
    execute_process(COMMAND zip -q -X -@ ${_ovra_package} WORKING_DIRECTORY ${_ovra_stage}
      INPUT_FILE ${_ovra_package}.list RESULT_VARIABLE _ovra_status ERROR_VARIABLE _ovra_error)
    if(NOT _ovra_status EQUAL 0)
      message(FATAL_ERROR "zip of ${_ovra_package}: ${_ovra_status} ${_ovra_error}")
    endif()
    file(REMOVE ${_ovra_package}.list)
  elseif(_ovra_name MATCHES "\\.deb$")
    ovra_run(dpkg-deb --raw-extract ${_ovra_package} ${_ovra_stage}/root)
    foreach(_ovra_script postinst postrm)
      set(_ovra_file ${_ovra_stage}/root/DEBIAN/${_ovra_script})
      if(EXISTS ${_ovra_file})
        file(STRINGS ${_ovra_file} _ovra_lines)
        list(FILTER _ovra_lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[ \t]*ldconfig|fi|)$")
        if(_ovra_lines)
          message(FATAL_ERROR "${_ovra_name}: ${_ovra_script} does more than ldconfig: ${_ovra_lines}")
        endif()
        file(REMOVE ${_ovra_file})
      endif()
    endforeach()
    # A package that depends on exactly this version of the runtime package
    # needs no looser relation to it, which dpkg-shlibdeps adds only where
    # an earlier build of the runtime package is installed on the machine.
    file(READ ${_ovra_stage}/root/DEBIAN/control _ovra_control)
    set(_ovra_runtime "${CPACK_OVRA_DEB_RUNTIME_PACKAGE}")
    if(_ovra_control MATCHES "Depends: [^\n]*${_ovra_runtime} \\(= ")
      string(REGEX REPLACE "(Depends: [^\n]*), ${_ovra_runtime} \\(>= [^)]*\\)" "\\1" _ovra_control "${_ovra_control}")
      file(WRITE ${_ovra_stage}/root/DEBIAN/control "${_ovra_control}")
    endif()
    # Multi-Arch, which cpack does not write, for the packages named in
    # CPACK_OVRA_DEB_MULTIARCH_SAME (cmake/OvraRelease.cmake).
    file(READ ${_ovra_stage}/root/DEBIAN/control _ovra_control)
    string(REGEX MATCH "(^|\n)Package: ([^\n]*)" _ovra_match "${_ovra_control}")
    if(CMAKE_MATCH_2 IN_LIST CPACK_OVRA_DEB_MULTIARCH_SAME AND NOT _ovra_control MATCHES "\nMulti-Arch:")
      string(REGEX REPLACE "(Architecture: [^\n]*\n)" "\\1Multi-Arch: same\n" _ovra_control "${_ovra_control}")
      file(WRITE ${_ovra_stage}/root/DEBIAN/control "${_ovra_control}")
    endif()
    # Manual pages compressed as Debian policy asks (gzip -9n), and the
    # md5sums written again for the files as they now are.
    file(GLOB_RECURSE _ovra_manual_pages ${_ovra_stage}/root/usr/share/man/*)
    list(FILTER _ovra_manual_pages INCLUDE REGEX "/man[0-9]/[^/]+\\.[0-9][a-z]*$")
    foreach(_ovra_page IN LISTS _ovra_manual_pages)
      ovra_run(gzip -9nf ${_ovra_page})
    endforeach()
    execute_process(COMMAND find usr -type f -print0 COMMAND sort -z COMMAND xargs -0 -r md5sum
      WORKING_DIRECTORY ${_ovra_stage}/root OUTPUT_FILE ${_ovra_stage}/root/DEBIAN/md5sums
      RESULTS_VARIABLE _ovra_statuses)
    if(NOT _ovra_statuses MATCHES "^0;0;0$")
      message(FATAL_ERROR "${_ovra_name}: md5sums: ${_ovra_statuses}")
    endif()
    ovra_fix_modes(${_ovra_stage}/root)
    ovra_fix_times(${_ovra_stage}/root)
    file(REMOVE ${_ovra_package})
    ovra_run(dpkg-deb --root-owner-group -Zxz --build ${_ovra_stage}/root ${_ovra_package})
  endif()
  file(REMOVE_RECURSE "${_ovra_stage}")
endforeach()
