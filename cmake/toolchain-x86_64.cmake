# Native x86-64 build.
set(PROJECT_TARGET_ARCH x86_64 CACHE STRING "Architecture of this build tree" FORCE)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
