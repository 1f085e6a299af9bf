# Cross-build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
# Libraries and headers come from the cross sysroot only; programs (ninja, the
# host's tools) from the host. Test programs run under qemu-aarch64, which finds
# the target's loader and libraries in the same sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KVR_CROSS_TRIPLE aarch64-linux-gnu)
set(KVR_CROSS_SYSROOT /usr/${KVR_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${KVR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KVR_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${KVR_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# add_test() commands on our own programs and gtest_discover_tests (which runs
# each test program at build time to list its tests) go through this.
# An emulator given on the command line wins.
find_program(KVR_QEMU_AARCH64 qemu-aarch64)
if(KVR_QEMU_AARCH64 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KVR_QEMU_AARCH64} -L ${KVR_CROSS_SYSROOT})
endif()
