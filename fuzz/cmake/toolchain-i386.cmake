# The i386 tree with clang, whose runtime ships libFuzzer for i386 too.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/toolchain-i386.cmake)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
