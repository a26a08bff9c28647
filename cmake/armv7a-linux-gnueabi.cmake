# Cross build for 32-bit ARMv7-A Linux with the ABI of Android's armeabi-v7a: Thumb-2 code,
# VFPv3-D16, the soft-float calling convention (softfp), linked as a position-independent
# executable. Debian's arm-linux-gnueabi (armel) compiler, since its armhf one is hard-float, which
# no Android device uses. Tests run through qemu-arm on a Cortex-A9 model without NEON, so that an
# Advanced SIMD instruction traps.
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/armv7a-linux-gnueabi.cmake \
#     -DARMEL_PACKAGE_ROOT=/path/to/root
# ARMEL_PACKAGE_ROOT is a directory that Debian armel packages were unpacked into with dpkg-deb -x
# (libasound2 and libasound2-dev: .ci/armv7.sh makes it); libasound2-dev:armel does not install
# through dpkg on Debian 12, where libc6:armel lags the host's libc6.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabi)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(arch_flags "-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=softfp")
set(CMAKE_C_FLAGS_INIT "${arch_flags}")
# -Wno-psabi: GCC's notes on a parameter passing change of GCC 7.1 concern no code built here.
set(CMAKE_CXX_FLAGS_INIT "${arch_flags} -Wno-psabi")
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-pie")

set(ARMEL_PACKAGE_ROOT "" CACHE PATH "Debian armel packages unpacked with dpkg-deb -x")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARMEL_PACKAGE_ROOT)
set(arm_sysroot /usr/arm-linux-gnueabi)
set(arm_library_path ${arm_sysroot}/lib)
if(ARMEL_PACKAGE_ROOT)
  string(APPEND arm_library_path ":${ARMEL_PACKAGE_ROOT}/usr/lib/arm-linux-gnueabi")
endif()
# The sysroot's C and C++ libraries, the ones linked against, come first on the library path.
# Cached, so that scripts can read the same command from CMakeCache.txt.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "qemu-arm;-cpu;cortex-a9,neon=off;-L;${arm_sysroot};-E;LD_LIBRARY_PATH=${arm_library_path}"
    CACHE STRING "Runs the target's programs on the host")

# Target libraries come from the cross sysroot and the unpacked packages; programs are the host's.
set(CMAKE_FIND_ROOT_PATH ${arm_sysroot} ${ARMEL_PACKAGE_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
