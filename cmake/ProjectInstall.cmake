# Install layout. i386 libraries go to lib/i386-linux-gnu/ (the multiarch
# directory, where Debian's compilers, pkg-config and CMake look for i386
# files under a prefix), x86-64 ones to lib/, programs of both architectures
# to bin/, headers to include/, manual pages to share/man/. `cmake --install`
# into dist/ stages the deliverables; any other prefix gives a real install
# with the same relative layout.

include(CMakePackageConfigHelpers)

if(PROJECT_TARGET_ARCH STREQUAL "i386")
  set(PROJECT_INSTALL_LIBDIR lib/i386-linux-gnu)
else()
  set(PROJECT_INSTALL_LIBDIR lib)
endif()
set(PROJECT_INSTALL_BINDIR bin)
set(PROJECT_INSTALL_INCLUDEDIR include)
set(PROJECT_INSTALL_MANDIR share/man)

# The version macros of each public header come from the project version.
# <name>_version.h is generated into include/ of the build tree (on every
# target's include path) and installed beside the public header that
# includes it.
set(PROJECT_GENERATED_INCLUDEDIR "${PROJECT_BINARY_DIR}/include")
include_directories(BEFORE "${PROJECT_GENERATED_INCLUDEDIR}")
math(EXPR PROJECT_VERSION_NUMBER
     "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
foreach(library halvinedd pathgraph ratewall)
  string(TOUPPER "${library}" VERSION_MACRO_PREFIX)
  set(VERSION_LIBRARY "${library}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/version.h.in"
                 "${PROJECT_GENERATED_INCLUDEDIR}/${library}_version.h" @ONLY)
endforeach()

# project_install_version_header(<library>): installs <library>_version.h.
function(project_install_version_header library)
  install(FILES "${PROJECT_GENERATED_INCLUDEDIR}/${library}_version.h"
          DESTINATION ${PROJECT_INSTALL_INCLUDEDIR})
endfunction()

# project_install_pkgconfig(<name> DESCRIPTION text [CFLAGS ...] [LIBS ...]
#                           [VARIABLES name=value ...])
# Installs <name>.pc with the install prefix written out in full, so that the
# paths it hands out (libdir, a run path, the preload variable) stay right
# when they are used from another directory. The file is written when the
# tree is installed, for the prefix of that install. LIBS, CFLAGS and
# VARIABLES may use ${libdir} and ${includedir}; no Libs line is written
# without LIBS.
function(project_install_pkgconfig name)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "CFLAGS;LIBS;VARIABLES" ${ARGN})
  string(JOIN " " cflags "-I\${includedir}" ${ARG_CFLAGS})
  string(JOIN " " libs ${ARG_LIBS})
  set(body "libdir=\${prefix}/${PROJECT_INSTALL_LIBDIR}
includedir=\${prefix}/${PROJECT_INSTALL_INCLUDEDIR}
")
  foreach(variable IN LISTS ARG_VARIABLES)
    string(APPEND body "${variable}\n")
  endforeach()
  string(APPEND body "
Name: ${name}
Description: ${ARG_DESCRIPTION}
Version: ${PROJECT_VERSION}
Cflags: ${cflags}
")
  if(libs)
    string(APPEND body "Libs: ${libs}\n")
  endif()
  set(template "${CMAKE_CURRENT_BINARY_DIR}/${name}.pc.body")
  file(WRITE "${template}" "${body}")
  # Installs of one tree into several prefixes may run at the same time, so
  # each writes its own copy before installing it.
  install(CODE "
    file(READ \"${template}\" body)
    string(RANDOM LENGTH 12 tag)
    set(staging \"${CMAKE_CURRENT_BINARY_DIR}/pc.\${tag}\")
    file(WRITE \"\${staging}/${name}.pc\" \"prefix=\${CMAKE_INSTALL_PREFIX}\\n\${body}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${PROJECT_INSTALL_LIBDIR}/pkgconfig\"
         TYPE FILE FILES \"\${staging}/${name}.pc\")
    file(REMOVE_RECURSE \"\${staging}\")")
endfunction()

# project_install_package(<name> [EXPORT <export set>] [ARCH_INDEPENDENT])
# Installs the CMake package <name>: <name>Config.cmake from
# cmake/<name>Config.cmake.in, a version file that accepts requests with the
# same major version, and the targets of the export set under the <name>::
# namespace. An architecture-independent package (one that gives paths, not
# targets to link) is found from projects of either architecture.
function(project_install_package name)
  cmake_parse_arguments(ARG "ARCH_INDEPENDENT" "EXPORT" "" ${ARGN})
  if(ARG_ARCH_INDEPENDENT)
    set(arch_independent ARCH_INDEPENDENT)
  else()
    set(arch_independent "")
  endif()
  set(destination ${PROJECT_INSTALL_LIBDIR}/cmake/${name})
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/cmake-package")
  set(INSTALL_LIBDIR ${PROJECT_INSTALL_LIBDIR})
  set(INSTALL_INCLUDEDIR ${PROJECT_INSTALL_INCLUDEDIR})
  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/${name}Config.cmake.in"
    "${dir}/${name}Config.cmake" INSTALL_DESTINATION ${destination})
  write_basic_package_version_file("${dir}/${name}ConfigVersion.cmake"
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ${arch_independent})
  install(FILES "${dir}/${name}Config.cmake" "${dir}/${name}ConfigVersion.cmake"
          DESTINATION ${destination})
  if(ARG_EXPORT)
    install(EXPORT ${ARG_EXPORT} NAMESPACE ${name}:: DESTINATION ${destination})
  endif()
endfunction()
