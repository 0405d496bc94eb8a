# Cross build for 64-bit ARM Linux (the Raspberry Pi) with Debian's cross
# compiler and the arm64 libraries installed beside the native ones
# (multiarch): scripts/test.sh --arch arm64 and scripts/release.sh use it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and packages come from the arm64 multiarch directories; programs
# (openssl, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Test programs run under user-mode emulation when the kernel does not run
# arm64 programs by itself.
find_program(VELT_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(VELT_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELT_QEMU_AARCH64})
endif()
