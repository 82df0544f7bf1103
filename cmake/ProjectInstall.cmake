# Install layout. i386 libraries go to lib32/, x86-64 ones to lib/, programs of
# both architectures to bin/, headers to include/. `cmake --install` into dist/
# stages the deliverables; any other prefix gives a real install with the same
# relative layout.

if(PROJECT_TARGET_ARCH STREQUAL "i386")
  set(PROJECT_INSTALL_LIBDIR lib32)
else()
  set(PROJECT_INSTALL_LIBDIR lib)
endif()
set(PROJECT_INSTALL_BINDIR bin)
set(PROJECT_INSTALL_INCLUDEDIR include)

# project_install_pkgconfig(<name> DESCRIPTION text [CFLAGS ...] [LIBS ...])
# Writes <name>.pc whose prefix is found from the file's own place, so the
# file stays right wherever the tree is installed. LIBS and CFLAGS may use
# ${libdir} and ${includedir}.
function(project_install_pkgconfig name)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "CFLAGS;LIBS" ${ARGN})
  string(JOIN " " cflags "-I\${includedir}" ${ARG_CFLAGS})
  string(JOIN " " libs ${ARG_LIBS})
  set(pc "${CMAKE_CURRENT_BINARY_DIR}/${name}.pc")
  file(WRITE "${pc}"
"prefix=\${pcfiledir}/../..
libdir=\${prefix}/${PROJECT_INSTALL_LIBDIR}
includedir=\${prefix}/${PROJECT_INSTALL_INCLUDEDIR}

Name: ${name}
Description: ${ARG_DESCRIPTION}
Version: ${PROJECT_VERSION}
Cflags: ${cflags}
Libs: ${libs}
")
  install(FILES "${pc}" DESTINATION ${PROJECT_INSTALL_LIBDIR}/pkgconfig)
endfunction()
