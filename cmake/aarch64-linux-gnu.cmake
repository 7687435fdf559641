# Cross-building for arm64 with Debian's cross compiler
# (g++-aarch64-linux-gnu) against its libraries in /usr/aarch64-linux-gnu.
# Programs built here run under qemu-user (qemu-user-static), which CTest
# and GoogleTest's test discovery use through CMAKE_CROSSCOMPILING_EMULATOR.
# GoogleTest itself must be built for arm64 too: give its installation
# prefix in CMAKE_PREFIX_PATH (.ci/run builds it from /usr/src/googletest).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# GoogleTest's package lies outside the root, where CMAKE_PREFIX_PATH says.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

find_program(SVCSTART_QEMU_AARCH64 qemu-aarch64-static)
if(SVCSTART_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${SVCSTART_QEMU_AARCH64};-L;/usr/aarch64-linux-gnu")
endif()
