# Cross build for 32-bit ARM Linux (Raspberry Pi 2 and later on a 32-bit
# OS: Debian's armhf needs ARMv7) with Debian's cross compiler and the armhf
# libraries installed beside the native ones (multiarch): scripts/test.sh
# --arch arm and scripts/release.sh use it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries and packages come from the armhf multiarch directories; programs
# (openssl, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# Test programs run under user-mode emulation when the kernel does not run
# 32-bit ARM programs by itself.
find_program(VELT_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(VELT_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELT_QEMU_ARM})
endif()
