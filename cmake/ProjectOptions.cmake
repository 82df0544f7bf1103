# Warnings, hardening and sanitizer lanes shared by every target of the tree,
# plus the few helpers the component folders use to declare libc-only
# libraries, GoogleTest suites and benchmarks.

set(PROJECT_SANITIZE "" CACHE STRING
    "Sanitizers for this tree: empty, 'address,undefined' or 'thread'")
if(PROJECT_SANITIZE)
  set(PROJECT_IS_SANITIZED TRUE)
else()
  set(PROJECT_IS_SANITIZED FALSE)
endif()

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wundef
                    -fstack-protector-strong)
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,--as-needed)

# Reproducible builds: no path of the source or build tree gets into what is
# built (debug information, __FILE__), and the build tree's run paths are
# relative to the binary, so that two checkouts in different directories
# give the same bytes. Time stamps come from SOURCE_DATE_EPOCH (make package).
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

if(PROJECT_IS_SANITIZED)
  add_compile_options(-fsanitize=${PROJECT_SANITIZE} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=${PROJECT_SANITIZE})
  # The runtime is found through LD_PRELOAD by tests that preload our own
  # libraries into other programs; they ask for its path here.
  separate_arguments(arch_flags UNIX_COMMAND "${CMAKE_C_FLAGS_INIT}")
  execute_process(
    COMMAND ${CMAKE_C_COMPILER} ${arch_flags} -print-file-name=libasan.so
    OUTPUT_VARIABLE PROJECT_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  # Fortification stays out of the sanitizer lanes, where it hides the
  # sanitizers' own checks of the same calls.
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()

# project_libc_only(<target>): the library is C++ without its runtime (no
# exceptions, no RTTI, libc only) and must load with libc alone, so neither libstdc++ nor the
# unwinder may become a run-time dependency.
function(project_libc_only target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()

# project_hidden_by_default(<target>): only what the export macro marks leaves
# the shared object.
function(project_hidden_by_default target)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

include(GoogleTest)

# project_add_gtest(<name> SOURCES ... [LIBRARIES ...] [TIMEOUT seconds]
#                   [ENVIRONMENT VAR=value ...])
# Builds one GoogleTest program and registers each of its cases with CTest,
# every case with its own time limit.
function(project_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBRARIES;ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main)
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${PROJECT_TARGET_ARCH}${PROJECT_LANE_SUFFIX}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# project_add_benchmark(<name> SOURCES ... [LIBRARIES ...] [ARGS ...])
# Benchmarks are built and run only by the 'bench' target, never by CTest.
if(NOT TARGET bench)
  add_custom_target(bench)
endif()
function(project_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;ARGS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} benchmark::benchmark)
  add_custom_target(run-${name}
    COMMAND $<TARGET_FILE:${name}> ${ARG_ARGS}
    DEPENDS ${name} USES_TERMINAL
    COMMENT "Benchmark ${name} (${PROJECT_TARGET_ARCH})")
  add_dependencies(bench run-${name})
endfunction()
