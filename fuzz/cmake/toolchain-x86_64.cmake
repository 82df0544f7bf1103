# The x86-64 tree with clang and its libFuzzer.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/toolchain-x86_64.cmake)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
