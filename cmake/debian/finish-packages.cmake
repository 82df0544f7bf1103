# Run by cpack after it has written the packages of one build tree
# (CPACK_POST_BUILD_SCRIPTS). For each package, and for the -dbgsym package
# CPack wrote beside it (as .ddeb), it
# - adds the Multi-Arch field CPack cannot write (CPACK_DEBIAN_MULTIARCH:
#   package=value ...),
# - removes the .comment and .note sections from the programs and shared
#   libraries, as Debian's strip step does (CPack strips only the symbols),
# - drops CPack's postinst and postrm, which only call ldconfig, from a
#   package that has an ldconfig trigger instead,
# - writes md5sums again (CPack lists a -dbgsym package's files under their
#   build-time paths),
# - gives a -dbgsym package the documentation of the package it belongs to
#   as a link to its directory,
# - gives directories and executables mode 0755 and other files 0644,
# - sets every time stamp to SOURCE_DATE_EPOCH when that is set,
# and builds the package again with dpkg-deb: members owned by root, sorted,
# xz-compressed. The files keep their names and places: cpack copies them to
# the output directory next (`make package` renames the .ddeb files to the
# .deb names Debian uses).

find_program(DPKG_DEB dpkg-deb REQUIRED)
find_program(CPACK_OBJCOPY_EXECUTABLE objcopy REQUIRED)

# finish_package(<package file>): rebuilds the package in place.
function(finish_package file)
  get_filename_component(dir "${file}" DIRECTORY)
  get_filename_component(name "${file}" NAME)
  set(root "${dir}/.finish-${name}")
  file(REMOVE_RECURSE "${root}")
  # Modes as packaged, whatever the umask of the caller.
  execute_process(COMMAND sh -c "umask 022 && exec \"$0\" -R \"$1\" \"$2\"" "${DPKG_DEB}" "${file}" "${root}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${file} failed")
  endif()

  file(READ "${root}/DEBIAN/control" control)
  string(REGEX MATCH "(^|\n)Package: ([^\n]+)" _ "${control}")
  set(package "${CMAKE_MATCH_2}")
  # A -dbgsym package holds files under build ids only: it can be
  # co-installed whenever the package it belongs to can.
  string(REGEX REPLACE "-dbgsym$" "" owner "${package}")
  set(multiarch "")
  foreach(entry IN LISTS CPACK_DEBIAN_MULTIARCH)
    if(entry MATCHES "^${owner}=(.+)$")
      set(multiarch "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT package STREQUAL owner AND NOT multiarch STREQUAL "same")
    set(multiarch "")
  endif()
  if(NOT package STREQUAL owner)
    # Debug files are data, not programs.
    file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/usr/lib/debug/*")
    if(files)
      file(CHMOD ${files} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(MAKE_DIRECTORY "${root}/usr/share/doc")
    file(CREATE_LINK "${owner}" "${root}/usr/share/doc/${package}" SYMBOLIC)
  endif()
  if(package STREQUAL owner)
    file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/usr/*")
    foreach(elf IN LISTS files)
      if(IS_SYMLINK "${elf}")
        continue()
      endif()
      # ELF magic, then e_type: 2 a program, 3 a shared object.
      file(READ "${elf}" head LIMIT 18 HEX)
      if(head MATCHES "^7f454c46" AND head MATCHES "0[23]00$")
        execute_process(COMMAND "${CPACK_OBJCOPY_EXECUTABLE}" --remove-section=.comment
                                --remove-section=.note "${elf}" RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR "objcopy failed on ${elf}")
        endif()
      endif()
    endforeach()
  endif()
  if(EXISTS "${root}/DEBIAN/triggers")
    file(REMOVE "${root}/DEBIAN/postinst" "${root}/DEBIAN/postrm")
  endif()
  execute_process(
    COMMAND sh -c "find . -path ./DEBIAN -prune -o -type f -printf '%P\\0' | LC_ALL=C sort -z | xargs -0r md5sum"
    WORKING_DIRECTORY "${root}" OUTPUT_FILE "${root}/DEBIAN/md5sums" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the files of ${file}")
  endif()
  if(multiarch)
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: ${multiarch}\n"
           control "${control}")
    file(WRITE "${root}/DEBIAN/control" "${control}")
  endif()
  # Modes as Debian's packaging gives them, whatever the umask of the build
  # (CPack makes the -dbgsym directories with the caller's): directories and
  # files with an execute bit 0755, every other file 0644.
  execute_process(
    COMMAND sh -c "find . -type d -exec chmod 0755 {} + && find . -type f -perm /0111 -exec chmod 0755 {} + && find . -type f ! -perm /0111 -exec chmod 0644 {} +"
    WORKING_DIRECTORY "${root}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot set the modes under ${root}")
  endif()

  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND find "${root}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot set the time stamps under ${root}")
    endif()
  endif()
  execute_process(COMMAND "${DPKG_DEB}" --root-owner-group -Zxz -z9 --build "${root}" "${file}.new"
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${root} failed")
  endif()
  file(REMOVE_RECURSE "${root}")
  file(RENAME "${file}.new" "${file}")
endfunction()

foreach(file IN LISTS CPACK_PACKAGE_FILES)
  finish_package("${file}")
endforeach()
