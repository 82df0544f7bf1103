# Manual pages, copyright files and the Debian packages of this build tree.
# Each tree packages what it installs: the i386 tree the dictionary library
# (runtime and -dev package) and the path-finding object (-dev package), the
# x86-64 tree the rate limiter and the graph programs. `make package` runs
# cpack in both trees.

set(PROJECT_PACKAGE_PREFIX karvel)
set(PROJECT_PACKAGE_CONTACT "karvel maintainers <maintainers@karvel.invalid>")
set(project_packaged_components "")

# project_package(<install component> <package name> <section> <summary>
#                 [extended description...])
# Declares the Debian package made of one install component and gives it the
# project's copyright file.
function(project_package component package section summary)
  string(TOUPPER "${component}" c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  string(JOIN "\n" description "${summary}" ${ARGN})
  set(CPACK_COMPONENT_${c}_DESCRIPTION "${description}" PARENT_SCOPE)
  set(project_packaged_components ${project_packaged_components} ${component} PARENT_SCOPE)
  # Only in the packages: a plain install (dist/ included) leaves it out.
  install(FILES "${PROJECT_BINARY_DIR}/copyright" DESTINATION share/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

file(READ "${PROJECT_SOURCE_DIR}/LICENSE" project_license)
string(REGEX REPLACE "\n$" "" project_license "${project_license}")
string(REGEX REPLACE "\n\n" "\n.\n" project_license "${project_license}")
string(REGEX REPLACE "\n" "\n " project_license "${project_license}")
file(WRITE "${PROJECT_BINARY_DIR}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: karvel components

Files: *
Copyright: 2026 The karvel components authors
License: Expat

License: Expat
 ${project_license}
")

set(man "${PROJECT_SOURCE_DIR}/docs/man")
if(TARGET halvinedd AND PROJECT_TARGET_ARCH STREQUAL "i386")
  install(FILES "${man}/ddprobe.1" DESTINATION ${PROJECT_INSTALL_MANDIR}/man1 COMPONENT dictionary)
  project_package(dictionary ${PROJECT_PACKAGE_PREFIX}-libhalvinedd${PROJECT_VERSION_MAJOR} libs
    "dictionary of caller-owned objects under text keys (i386)"
    " libhalvinedd keeps caller-owned objects under trimmed text keys in a"
    " chained hash table of prime size, with reference counts, event handlers,"
    " ten key hash functions and insertion-order enumerators. Also the ddprobe"
    " program.")
  project_package(dictionary-dev ${PROJECT_PACKAGE_PREFIX}-libhalvinedd-dev libdevel
    "dictionary library, development files (i386)"
    " Header, pkg-config file, CMake package, the link to the shared library"
    " and the four modules of libhalvinedd as objects.")
  set(CPACK_DEBIAN_DICTIONARY-DEV_PACKAGE_DEPENDS
      "${CPACK_DEBIAN_DICTIONARY_PACKAGE_NAME} (= ${PROJECT_VERSION})")
endif()
if(TARGET pathgraph_object AND NOT PROJECT_IS_SANITIZED)
  project_package(pathgraph-dev ${PROJECT_PACKAGE_PREFIX}-pathgraph-dev libdevel
    "A* routes and nearest edges over 3-D points, object module (i386)"
    " pathgraph is one relocatable object linked into its host, with its"
    " header, pkg-config file and CMake package. Needs SSE2, and a 32-bit C++"
    " runtime to link with (g++ -m32).")
endif()
if(TARGET ratewall)
  install(FILES "${man}/libratewall.7" DESTINATION ${PROJECT_INSTALL_MANDIR}/man7 COMPONENT ratewall)
  project_package(ratewall ${PROJECT_PACKAGE_PREFIX}-libratewall${PROJECT_VERSION_MAJOR} libs
    "socket rate limiter to preload into a program (amd64)"
    " libratewall takes the place of the socket and descriptor calls of libc"
    " in a program it is preloaded into, hands received bytes to it under a"
    " per-second budget and traces every call it replaces on stderr.")
endif()
if(TARGET graphdrill)
  install(FILES "${man}/graphdrill.1" "${man}/graphsketch.1"
          DESTINATION ${PROJECT_INSTALL_MANDIR}/man1 COMPONENT graphprograms)
  project_package(graphprograms ${PROJECT_PACKAGE_PREFIX}-graphprograms utils
    "graph exercise programs graphdrill and graphsketch (amd64)"
    " graphdrill puts an undirected graph with ids through ten cycles of"
    " random mutations, each checked; graphsketch builds a four-vertex graph.")
endif()

if(project_packaged_components)
  set(CPACK_PACKAGE_NAME ${PROJECT_PACKAGE_PREFIX})
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "karvel components")
  set(CPACK_PACKAGE_CONTACT "${PROJECT_PACKAGE_CONTACT}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "karvel components")
  set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL ${project_packaged_components})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  if(PROJECT_TARGET_ARCH STREQUAL "i386")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # ddprobe needs the library of its own package.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      "${CMAKE_BINARY_DIR}/dictionary")
  include(CPack)
endif()
