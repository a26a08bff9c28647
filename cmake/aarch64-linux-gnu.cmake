# Cross build for 64-bit ARMv8-A Linux (AArch64), the instruction set of Android's arm64-v8a:
# Debian's aarch64-linux-gnu compiler, linked as a position-independent executable. Tests run
# through qemu-aarch64.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DARM64_PACKAGE_ROOT=/path/to/root
# ARM64_PACKAGE_ROOT is a directory that Debian arm64 packages were unpacked into with dpkg-deb -x
# (libasound2, libasound2-dev, libpulse-dev: .ci/arm64.sh makes it), as for the armel build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-pie")

set(ARM64_PACKAGE_ROOT "" CACHE PATH "Debian arm64 packages unpacked with dpkg-deb -x")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARM64_PACKAGE_ROOT)
set(arm64_sysroot /usr/aarch64-linux-gnu)
set(arm64_library_path ${arm64_sysroot}/lib)
if(ARM64_PACKAGE_ROOT)
  string(APPEND arm64_library_path ":${ARM64_PACKAGE_ROOT}/usr/lib/aarch64-linux-gnu")
endif()
# Cached, so that scripts can read the same command from CMakeCache.txt.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "qemu-aarch64;-L;${arm64_sysroot};-E;LD_LIBRARY_PATH=${arm64_library_path}"
    CACHE STRING "Runs the target's programs on the host")

set(CMAKE_FIND_ROOT_PATH ${arm64_sysroot} ${ARM64_PACKAGE_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
