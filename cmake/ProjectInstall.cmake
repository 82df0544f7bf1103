# Install layout. Libraries go to the multiarch directory of their
# architecture, lib/i386-linux-gnu/ or lib/x86_64-linux-gnu/ (where Debian's
# compilers, pkg-config and CMake look for them under a prefix), programs of
# both architectures to bin/, headers to include/, manual pages to share/man/.
# `cmake --install` into dist/ stages the deliverables; any other prefix
# gives a real install with the same relative layout.

include(CMakePackageConfigHelpers)

set(PROJECT_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
set(PROJECT_INSTALL_BINDIR bin)
set(PROJECT_INSTALL_INCLUDEDIR include)
set(PROJECT_INSTALL_MANDIR share/man)
# The prefix whose library directories the dynamic linker searches without
# being told: an install there needs no run path, and must not carry one.
set(PROJECT_SYSTEM_PREFIX /usr)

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

# project_install_version_header(<library> [COMPONENT <component>]):
# installs <library>_version.h.
function(project_install_version_header library)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  project_component_argument(component)
  install(FILES "${PROJECT_GENERATED_INCLUDEDIR}/${library}_version.h"
          DESTINATION ${PROJECT_INSTALL_INCLUDEDIR} ${component})
endfunction()

# project_component_argument(<var>): "COMPONENT <name>" when the caller was
# given ARG_COMPONENT, nothing otherwise (the folder's default component).
macro(project_component_argument var)
  if(ARG_COMPONENT)
    set(${var} COMPONENT ${ARG_COMPONENT})
  else()
    set(${var} "")
  endif()
endmacro()

# project_install_pkgconfig(<name> DESCRIPTION text [RUNPATH] [CFLAGS ...]
#                           [LIBS ...] [VARIABLES name=value ...]
#                           [COMPONENT <component>])
# Installs <name>.pc with the install prefix written out in full, so that the
# paths it hands out (libdir, a run path, the preload variable) stay right
# when they are used from another directory. The file is written when the
# tree is installed, for the prefix of that install. LIBS, CFLAGS and
# VARIABLES may use ${libdir} and ${includedir}; no Libs line is written
# without LIBS. RUNPATH puts -Wl,-rpath,${libdir} in front of LIBS, except
# in an install into the system prefix, whose library directories the
# dynamic linker searches anyway.
function(project_install_pkgconfig name)
  cmake_parse_arguments(ARG "RUNPATH" "DESCRIPTION;COMPONENT" "CFLAGS;LIBS;VARIABLES" ${ARGN})
  project_component_argument(component)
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
    string(APPEND body "Libs: @RUNPATH@${libs}\n")
  endif()
  if(ARG_RUNPATH)
    set(runpath "-Wl,-rpath,\\\${libdir} ")
  else()
    set(runpath "")
  endif()
  set(template "${CMAKE_CURRENT_BINARY_DIR}/${name}.pc.body")
  file(WRITE "${template}" "${body}")
  # Installs of one tree into several prefixes may run at the same time, so
  # each writes its own copy before installing it.
  install(CODE "
    file(READ \"${template}\" body)
    string(REGEX REPLACE \"/+\$\" \"\" prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(prefix STREQUAL \"${PROJECT_SYSTEM_PREFIX}\")
      string(REPLACE \"@RUNPATH@\" \"\" body \"\${body}\")
    else()
      string(REPLACE \"@RUNPATH@\" \"${runpath}\" body \"\${body}\")
    endif()
    string(RANDOM LENGTH 12 tag)
    set(staging \"${CMAKE_CURRENT_BINARY_DIR}/pc.\${tag}\")
    file(WRITE \"\${staging}/${name}.pc\" \"prefix=\${CMAKE_INSTALL_PREFIX}\\n\${body}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${PROJECT_INSTALL_LIBDIR}/pkgconfig\"
         TYPE FILE FILES \"\${staging}/${name}.pc\")
    file(REMOVE_RECURSE \"\${staging}\")" ${component})
endfunction()

# project_install_package(<name> [EXPORT <export set>] [ARCH_INDEPENDENT]
#                         [COMPONENT <component>])
# Installs the CMake package <name>: <name>Config.cmake from
# cmake/<name>Config.cmake.in, a version file that accepts requests with the
# same major version, and the targets of the export set under the <name>::
# namespace. An architecture-independent package (one that gives paths, not
# targets to link) goes to share/cmake/, where projects of either
# architecture find it; the others to the library directory of theirs.
function(project_install_package name)
  cmake_parse_arguments(ARG "ARCH_INDEPENDENT" "EXPORT;COMPONENT" "" ${ARGN})
  project_component_argument(component)
  if(ARG_ARCH_INDEPENDENT)
    set(arch_independent ARCH_INDEPENDENT)
    set(destination share/cmake/${name})
  else()
    set(arch_independent "")
    set(destination ${PROJECT_INSTALL_LIBDIR}/cmake/${name})
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/cmake-package")
  set(INSTALL_LIBDIR ${PROJECT_INSTALL_LIBDIR})
  set(INSTALL_INCLUDEDIR ${PROJECT_INSTALL_INCLUDEDIR})
  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/${name}Config.cmake.in"
    "${dir}/${name}Config.cmake" INSTALL_DESTINATION ${destination})
  write_basic_package_version_file("${dir}/${name}ConfigVersion.cmake"
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ${arch_independent})
  install(FILES "${dir}/${name}Config.cmake" "${dir}/${name}ConfigVersion.cmake"
          DESTINATION ${destination} ${component})
  if(ARG_EXPORT)
    install(EXPORT ${ARG_EXPORT} NAMESPACE ${name}:: DESTINATION ${destination} ${component})
  endif()
endfunction()

# project_drop_runpath_in_system_prefix(<installed path> COMPONENT <component>)
# Removes the run path of an installed program when the install goes into
# the system prefix, whose library directories the dynamic linker searches
# anyway. Declared after the program's install rule.
function(project_drop_runpath_in_system_prefix path)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  project_component_argument(component)
  install(CODE "
    string(REGEX REPLACE \"/+\$\" \"\" prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(prefix STREQUAL \"${PROJECT_SYSTEM_PREFIX}\")
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${path}\")
    endif()" ${component})
endfunction()

# project_install_man_page(<page> COMPONENT <component>)
# Installs docs/man/<page> into its section of share/man/, compressed with
# gzip -9n (no name, no time stamp) as Debian does. The page may write the
# project version as @PROJECT_VERSION@.
function(project_install_man_page page)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  project_component_argument(component)
  string(REGEX MATCH "[^.]+$" section "${page}")
  set(configured "${PROJECT_BINARY_DIR}/man/${page}")
  configure_file("${PROJECT_SOURCE_DIR}/docs/man/${page}" "${configured}" @ONLY)
  add_custom_command(OUTPUT "${configured}.gz"
    COMMAND gzip -9nkf "${configured}"
    DEPENDS "${configured}" VERBATIM)
  string(MAKE_C_IDENTIFIER "man_${page}" target)
  add_custom_target(${target} ALL DEPENDS "${configured}.gz")
  set_property(GLOBAL APPEND PROPERTY PROJECT_MAN_PAGE_TARGETS ${target})
  install(FILES "${configured}.gz" DESTINATION ${PROJECT_INSTALL_MANDIR}/man${section} ${component})
endfunction()
