# Manual pages, documentation files and the Debian packages of this build
# tree. Each tree packages what it installs: the i386 tree the dictionary
# library (runtime, tools and -dev packages) and the path-finding object
# (-dev package), the x86-64 tree the rate limiter (runtime, -dev and command
# packages) and the graph programs. `make package` runs cpack in both trees.
#
# The packages follow Debian's rules for libraries: runtime packages named
# from the SONAME hold only the SONAME file, so that a later major version
# installs beside them; a `symbols` file (cmake/debian/) and shlibs with
# `>=` give consumers the right dependency; a trigger runs ldconfig; the
# packaged ELF files are stripped and their debug information ships in
# -dbgsym packages. CPack cannot write a Multi-Arch field; the step after it
# (cmake/debian/finish-packages.cmake) adds it and rebuilds each package
# with dpkg-deb, with every time stamp at SOURCE_DATE_EPOCH.

set(PROJECT_PACKAGE_CONTACT "karvel maintainers <maintainers@karvel.invalid>")
set(PROJECT_PACKAGE_SOURCE karvel-components)
set(PROJECT_PACKAGE_HOMEPAGE "https://karvel.invalid/components")
set(project_debian_dir "${PROJECT_SOURCE_DIR}/cmake/debian")
set(project_packaged_components "")
set(project_package_multiarch "")

file(READ "${PROJECT_SOURCE_DIR}/LICENSE" project_license)
string(REGEX REPLACE "\n$" "" project_license "${project_license}")
string(REGEX REPLACE "\n\n" "\n.\n" project_license "${project_license}")
string(REGEX REPLACE "\n" "\n " project_license "${project_license}")
file(WRITE "${PROJECT_BINARY_DIR}/debian/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: karvel components
Source: ${PROJECT_PACKAGE_HOMEPAGE}

Files: *
Copyright: 2026 The karvel components authors
License: Expat

License: Expat
 ${project_license}
")

# Every package carries the project's CHANGELOG.md as changelog.gz and the
# packaging's own changelog (cmake/debian/changelog, Debian's format) as
# changelog.Debian.gz. The packages' version is the project version with
# the Debian revision of the packaging's latest entry.
file(STRINGS "${project_debian_dir}/changelog" project_debian_entry LIMIT_COUNT 1)
if(NOT project_debian_entry MATCHES "^${PROJECT_PACKAGE_SOURCE} \\(([^)-]+)-([^)]+)\\)")
  message(FATAL_ERROR "cmake/debian/changelog does not start with an entry of ${PROJECT_PACKAGE_SOURCE}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog is for version ${CMAKE_MATCH_1}: "
                      "add an entry for ${PROJECT_VERSION}-1 at its top")
endif()
set(PROJECT_PACKAGE_RELEASE ${CMAKE_MATCH_2})
set(project_changelogs "")
foreach(pair "CHANGELOG.md=changelog.gz" "cmake/debian/changelog=changelog.Debian.gz")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/debian/${to}"
    COMMAND gzip -9nc "${PROJECT_SOURCE_DIR}/${from}" > "${PROJECT_BINARY_DIR}/debian/${to}"
    DEPENDS "${PROJECT_SOURCE_DIR}/${from}")
  list(APPEND project_changelogs "${PROJECT_BINARY_DIR}/debian/${to}")
endforeach()
add_custom_target(package_changelogs ALL DEPENDS ${project_changelogs})

# project_package(<install component> <package name>
#                 SECTION <section> SUMMARY <text> DESCRIPTION <text>
#                 [MULTI_ARCH same|foreign] [DEPENDS <text>] [DEBUG_SYMBOLS]
#                 [SYMBOLS <file>] [LINTIAN_OVERRIDES <file>])
# Declares the Debian package made of one install component. DESCRIPTION is
# the long description, paragraphs separated by empty lines. DEBUG_SYMBOLS
# strips the package's ELF files and makes <package>-dbgsym of their debug
# information. SYMBOLS (a dpkg-gensymbols file) also adds the ldconfig
# trigger; the runtime library packages take it. Every package gets the
# project's copyright and changelog files.
function(project_package component package)
  # Read from ARGV itself, so that a semicolon in a text stays a semicolon.
  cmake_parse_arguments(PARSE_ARGV 2 ARG "DEBUG_SYMBOLS"
    "SECTION;SUMMARY;DESCRIPTION;MULTI_ARCH;DEPENDS;SYMBOLS;LINTIAN_OVERRIDES" "")
  string(TOUPPER "${component}" c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${ARG_SECTION} PARENT_SCOPE)
  string(STRIP "${ARG_DESCRIPTION}" description)
  set(CPACK_COMPONENT_${c}_DESCRIPTION "${ARG_SUMMARY}\n${description}" PARENT_SCOPE)
  if(ARG_DEPENDS)
    set(CPACK_DEBIAN_${c}_PACKAGE_DEPENDS "${ARG_DEPENDS}" PARENT_SCOPE)
  endif()
  if(ARG_DEBUG_SYMBOLS)
    set(CPACK_DEBIAN_${c}_DEBUGINFO_PACKAGE ON PARENT_SCOPE)
  endif()
  if(ARG_SYMBOLS)
    # CPack takes control files under their own names.
    set(control "${PROJECT_BINARY_DIR}/debian/${package}")
    configure_file("${ARG_SYMBOLS}" "${control}/symbols" COPYONLY)
    configure_file("${project_debian_dir}/ldconfig.triggers" "${control}/triggers" COPYONLY)
    # shlibs for consumers whose tools read no symbols file: any version
    # from this one on (CPack would pin the Debian revision too).
    file(STRINGS "${ARG_SYMBOLS}" soname LIMIT_COUNT 1 REGEX "^[^ ]+\\.so\\.")
    string(REGEX REPLACE "^([^ ]+)\\.so\\.([^ ]+) .*" "\\1 \\2" soname "${soname}")
    file(WRITE "${control}/shlibs" "${soname} ${package} (>= ${PROJECT_VERSION})\n")
    set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_EXTRA
        "${control}/shlibs;${control}/symbols;${control}/triggers" PARENT_SCOPE)
    set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_STRICT_PERMISSION ON PARENT_SCOPE)
  endif()
  # The overrides every package shares, then the package's own.
  file(READ "${project_debian_dir}/common.lintian-overrides" overrides)
  string(REPLACE "@PACKAGE@" "${package}" overrides "${overrides}")
  if(ARG_LINTIAN_OVERRIDES)
    file(READ "${ARG_LINTIAN_OVERRIDES}" own)
    string(APPEND overrides "${own}")
  endif()
  file(WRITE "${PROJECT_BINARY_DIR}/debian/${package}/lintian-overrides" "${overrides}")
  install(FILES "${PROJECT_BINARY_DIR}/debian/${package}/lintian-overrides"
          DESTINATION share/lintian/overrides RENAME ${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(ARG_MULTI_ARCH)
    set(project_package_multiarch ${project_package_multiarch} "${package}=${ARG_MULTI_ARCH}"
        PARENT_SCOPE)
  endif()
  set(project_packaged_components ${project_packaged_components} ${component} PARENT_SCOPE)
  # Only in the packages: a plain install (dist/ included) leaves them out.
  install(FILES "${PROJECT_BINARY_DIR}/debian/copyright" ${project_changelogs}
          DESTINATION share/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

set(package_version ${PROJECT_VERSION}-${PROJECT_PACKAGE_RELEASE})
set(package_soversion ${PROJECT_VERSION_MAJOR})

if(TARGET halvinedd AND PROJECT_TARGET_ARCH STREQUAL "i386")
  project_install_man_page(ddprobe.1 COMPONENT dictionary-tools)
  project_package(dictionary libhalvinedd${package_soversion}
    SECTION libs MULTI_ARCH same DEBUG_SYMBOLS
    SYMBOLS "${project_debian_dir}/libhalvinedd${package_soversion}.symbols"
    SUMMARY "dictionary of caller-owned objects under text keys"
    DESCRIPTION [[
libhalvinedd keeps objects that belong to its caller under trimmed text
keys, in a chained hash table of prime size. Entries carry reference counts,
so that a removal waits for the last user; caller-supplied event handlers
hear of every arrival and departure. The library offers ten key hash
functions and walks its entries in insertion order.

This package holds the shared library (i386).]])
  project_package(dictionary-tools halvinedd-tools
    SECTION utils MULTI_ARCH foreign DEBUG_SYMBOLS
    DEPENDS "libhalvinedd${package_soversion} (>= ${PROJECT_VERSION})"
    SUMMARY "probe program of the libhalvinedd dictionary library"
    DESCRIPTION [[
ddprobe shows that the dictionary library libhalvinedd loads: it creates
one dictionary and prints its address.

This package holds the program and its manual page (i386).]])
  project_package(dictionary-dev libhalvinedd-dev
    SECTION libdevel MULTI_ARCH same
    DEPENDS "libhalvinedd${package_soversion} (= ${package_version}), libc6-dev"
    SUMMARY "dictionary of caller-owned objects under text keys, development files"
    DESCRIPTION [[
libhalvinedd keeps objects that belong to its caller under trimmed text
keys, in a chained hash table of prime size, with reference counts, event
handlers, ten key hash functions and insertion-order enumerators.

This package holds the header, the pkg-config file, the CMake package, the
link to the shared library and the library's four modules as objects to
link into a host directly (i386: build hosts with gcc -m32).]])
endif()
if(TARGET pathgraph_object AND NOT PROJECT_IS_SANITIZED)
  project_package(pathgraph-dev pathgraph-dev
    SECTION libdevel MULTI_ARCH same
    DEPENDS "libc6-dev, libstdc++-12-dev | libstdc++-dev"
    SUMMARY "A* routes and nearest edges over 3-D points, object module"
    DESCRIPTION [[
pathgraph builds a graph of 3-D points joined by undirected edges, weighted
by their straight-line lengths, and answers two questions through eight
exported functions: the least-cost route between two points, by A* search
with a straight-line heuristic, and the stored edge nearest to a position.

This package holds the module as one relocatable object to link into the
host, its header, pkg-config file and CMake package (i386). Hosts need SSE2
and are built with g++ -m32 (the package g++-multilib).]])
endif()
if(TARGET ratewall)
  set(ratewall_summary "socket rate limiter to preload into a program")
  set(ratewall_about [[
libratewall is loaded into a program ahead of the C library and takes the
place of its socket and descriptor calls. It hands the bytes received on the
internet sockets the program creates to it under a per-second budget,
sleeping or failing with EAGAIN when the budget is spent, and traces every
call it replaces on the standard error stream.]])
  project_package(ratewall-lib libratewall${package_soversion}
    SECTION libs MULTI_ARCH same DEBUG_SYMBOLS
    SYMBOLS "${project_debian_dir}/libratewall${package_soversion}.symbols"
    SUMMARY "${ratewall_summary}"
    DESCRIPTION "${ratewall_about}

This package holds the shared library (amd64).")
  # Not Multi-Arch: same: its CMake package in share/ names the x86-64
  # library directory, so that projects of either architecture find the
  # library to preload, and the same file of another architecture's build
  # would differ.
  project_package(ratewall-dev libratewall-dev
    SECTION libdevel
    DEPENDS "libratewall${package_soversion} (= ${package_version}), libc6-dev"
    SUMMARY "${ratewall_summary}, development files"
    DESCRIPTION "${ratewall_about}

This package holds the header with the tracked-socket record, the
pkg-config file (its preload variable names the library to preload), the
CMake package and the link to the shared library (amd64).")
  if(TARGET ratewall_command)
    # The command has a package of its own, so that libratewall1 holds the
    # SONAME file alone and a later libratewall2 installs beside it. The
    # users' manual pages go with the command.
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/docs/man/ratewall.1")
      set(ratewall_overrides LINTIAN_OVERRIDES
          "${project_debian_dir}/ratewall.unwritten-page.lintian-overrides")
    else()
      set(ratewall_overrides "")
    endif()
    project_package(ratewall ratewall ${ratewall_overrides}
      SECTION net MULTI_ARCH foreign DEBUG_SYMBOLS
      DEPENDS "libratewall${package_soversion} (= ${package_version})"
      SUMMARY "run a program under the socket rate limiter"
      DESCRIPTION "${ratewall_about}

This package holds the ratewall command, which runs a program with the
library preloaded, and the manual pages of both (amd64).")
    set(ratewall_pages_component ratewall)
  else()
    set(ratewall_pages_component ratewall-dev)
  endif()
  project_install_man_page(libratewall.7 COMPONENT ${ratewall_pages_component})
  if(EXISTS "${PROJECT_SOURCE_DIR}/docs/man/ratewall.1")
    project_install_man_page(ratewall.1 COMPONENT ${ratewall_pages_component})
  endif()
  # A page added to docs/man/ configures the tree again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/man")
endif()
if(TARGET graphdrill)
  project_install_man_page(graphdrill.1 COMPONENT graphprograms)
  project_install_man_page(graphsketch.1 COMPONENT graphprograms)
  project_package(graphprograms graphprograms
    SECTION utils MULTI_ARCH foreign DEBUG_SYMBOLS
    LINTIAN_OVERRIDES "${project_debian_dir}/graphprograms.lintian-overrides"
    SUMMARY "graph exercise programs graphdrill and graphsketch"
    DESCRIPTION [[
graphdrill puts an undirected graph with an id on every vertex and edge
through ten cycles of random insertions and deletions and checks the graph
after every change. graphsketch builds a four-vertex graph and discards it.

This package holds both programs and their manual pages (amd64).]])
endif()

# package_contents: everything the packages of this tree hold, and nothing
# else (no tests), for a build that only packages.
add_custom_target(package_contents)
get_property(man_pages GLOBAL PROPERTY PROJECT_MAN_PAGE_TARGETS)
foreach(target halvinedd ddprobe pathgraph_object ratewall ratewall_command graphdrill graphsketch
               package_changelogs ${man_pages})
  if(TARGET ${target})
    add_dependencies(package_contents ${target})
  endif()
endforeach()

if(project_packaged_components)
  set(CPACK_PACKAGE_NAME ${PROJECT_PACKAGE_SOURCE})
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "karvel components")
  set(CPACK_PACKAGE_CONTACT "${PROJECT_PACKAGE_CONTACT}")
  set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_PACKAGE_HOMEPAGE}")
  set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL ${project_packaged_components})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SOURCE ${PROJECT_PACKAGE_SOURCE})
  if(PROJECT_TARGET_ARCH STREQUAL "i386")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${PROJECT_PACKAGE_RELEASE})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # dpkg-shlibdeps must find the libraries of this tree that the programs
  # need; the dependency on their package is written by hand.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/dictionary")
  # Directories the install rules create get the usual modes, whatever the
  # umask of the build.
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_DEBIAN_MULTIARCH "${project_package_multiarch}")
  set(CPACK_POST_BUILD_SCRIPTS "${project_debian_dir}/finish-packages.cmake")
  include(CPack)
endif()
