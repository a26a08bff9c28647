# Cross build for 32-bit ARMv7-A Linux with Debian's arm-linux-gnueabihf compiler, linked as a
# position-independent executable like the device build. Tests run through qemu-arm on a
# Cortex-A9 model, so nothing newer than ARMv7-A with VFPv3-D16 slips in.
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/armv7a-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(arch_flags "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${arch_flags}")
set(CMAKE_CXX_FLAGS_INIT "${arch_flags}")
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-pie")

set(arm_sysroot /usr/arm-linux-gnueabihf)
# The search path puts the sysroot's C and C++ libraries, the ones linked against, ahead of
# Debian's armhf multiarch copies: its loader with another libc.so.6 crashes at the first thread.
# Cached, so that scripts can read the same command from CMakeCache.txt.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "qemu-arm;-cpu;cortex-a9;-L;${arm_sysroot};-E;LD_LIBRARY_PATH=${arm_sysroot}/lib"
    CACHE STRING "Runs the target's programs on the host")

# Target libraries come from the cross sysroot and from Debian's armhf multiarch directories
# under /usr (such as libasound2-dev:armhf); programs are the host's.
set(CMAKE_FIND_ROOT_PATH ${arm_sysroot} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
