# Stands in for the Android NDK's build/cmake/android.toolchain.cmake where no NDK can be had, so
# that the README's device build command, with only this file swapped in, configures, builds and
# links the project's if(ANDROID) branch:
#   cmake -S . -B build-standin-armeabi-v7a -DCMAKE_TOOLCHAIN_FILE=cmake/android-standin.toolchain.cmake \
#     -DANDROID_ABI=armeabi-v7a -DANDROID_PLATFORM=android-24     (or -DANDROID_ABI=arm64-v8a)
# It sets what the NDK's file sets and the project reads (ANDROID, ANDROID_ABI, ANDROID_PLATFORM)
# and uses the NDK's compiler family and flags: clang with lld, a static libc++ (the NDK's default
# ANDROID_STL, c++_static), the NDK's hardening flags and -D_FORTIFY_SOURCE=2, and the ABI:
# armeabi-v7a (ARMv7-A, Thumb-2, NEON as the NDK enables it since r21, softfp) or arm64-v8a
# (ARMv8-A AArch64), both PIE. What it cannot be is Bionic: programs link Debian's armel or arm64
# glibc and libc++, and the program interpreter is named /system/bin/linker (linker64 on
# arm64-v8a) as on a device, where a device-like tree puts glibc's loader (.ci/android.sh).
#
# The sysroot stands in for the NDK's: SLES headers under usr/include and the platform's
# libOpenSLES.so under usr/lib (here the stand-in built as a shared library), plus Debian's libc++
# of the ABI unpacked under usr/lib/llvm-N. .ci/android.sh makes it; it is ANDROID_STANDIN_SYSROOT
# (cache or environment) or else build-standin-sysroot/ABI/ in the source tree.
set(ANDROID TRUE)
if(NOT ANDROID_ABI)
  set(ANDROID_ABI armeabi-v7a)
endif()
if(ANDROID_ABI STREQUAL "armeabi-v7a")
  set(CMAKE_SYSTEM_PROCESSOR armv7-a)
  set(triple arm-linux-gnueabi)
  set(abi_flags "-march=armv7-a -mthumb -mfpu=neon -mfloat-abi=softfp")
  set(device_linker /system/bin/linker)
elseif(ANDROID_ABI STREQUAL "arm64-v8a")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(triple aarch64-linux-gnu)
  set(abi_flags "")
  set(device_linker /system/bin/linker64)
else()
  message(FATAL_ERROR "The stand-in toolchain builds ANDROID_ABI=armeabi-v7a or arm64-v8a, not "
                      "${ANDROID_ABI}")
endif()
if(NOT ANDROID_PLATFORM)
  set(ANDROID_PLATFORM android-24)
endif()
if(NOT ANDROID_PLATFORM MATCHES "^(android-)?([0-9]+)$")
  message(FATAL_ERROR "ANDROID_PLATFORM must be android-N (such as android-24), not ${ANDROID_PLATFORM}")
endif()
set(ANDROID_PLATFORM_LEVEL ${CMAKE_MATCH_2})
set(ANDROID_NATIVE_API_LEVEL ${ANDROID_PLATFORM_LEVEL})
if(NOT ANDROID_STL)
  set(ANDROID_STL c++_static)
endif()
if(NOT ANDROID_STL STREQUAL "c++_static")
  message(FATAL_ERROR "The stand-in toolchain links only ANDROID_STL=c++_static, not ${ANDROID_STL}")
endif()

if(NOT ANDROID_STANDIN_SYSROOT)
  if(DEFINED ENV{ANDROID_STANDIN_SYSROOT})
    set(ANDROID_STANDIN_SYSROOT "$ENV{ANDROID_STANDIN_SYSROOT}")
  else()
    get_filename_component(ANDROID_STANDIN_SYSROOT
                           "${CMAKE_CURRENT_LIST_DIR}/../build-standin-sysroot/${ANDROID_ABI}" ABSOLUTE)
  endif()
endif()
set(ANDROID_STANDIN_SYSROOT "${ANDROID_STANDIN_SYSROOT}" CACHE PATH "The stand-in NDK sysroot")
if(NOT EXISTS "${ANDROID_STANDIN_SYSROOT}/usr/lib/libOpenSLES.so")
  message(FATAL_ERROR "No stand-in sysroot with usr/lib/libOpenSLES.so in "
                      "${ANDROID_STANDIN_SYSROOT}: bash .ci/android.sh makes it")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ANDROID_ABI ANDROID_PLATFORM ANDROID_STL
     ANDROID_STANDIN_SYSROOT)

# Not CMAKE_SYSTEM_NAME Android: CMake's Android support looks for a real NDK.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_ASM_COMPILER_TARGET ${triple})
# C library headers from the cross sysroot only (never the host's /usr/include). Compiling only:
# Debian's cross libc.so names its libraries by absolute paths, which a link --sysroot would move.
set(CMAKE_SYSROOT_COMPILE /usr/${triple})
# Debian's libc++ for the ABI, of the same LLVM version as clang, unpacked into the sysroot.
file(GLOB libcxx LIST_DIRECTORIES true "${ANDROID_STANDIN_SYSROOT}/usr/lib/llvm-*")
if(NOT EXISTS "${libcxx}/include/c++/v1" OR NOT EXISTS "${libcxx}/lib/libc++.a")
  message(FATAL_ERROR "No ${ANDROID_ABI} libc++ (usr/lib/llvm-N) in ${ANDROID_STANDIN_SYSROOT}: "
                      "bash .ci/android.sh makes it")
endif()

# The NDK's flags (flags.cmake of NDK r21 to r25).
set(ndk_flags "-DANDROID -fdata-sections -ffunction-sections -funwind-tables")
string(APPEND ndk_flags " -fstack-protector-strong -no-canonical-prefixes -Wformat")
string(APPEND ndk_flags " -Werror=format-security")
set(sysroot_flags "-isystem ${ANDROID_STANDIN_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${abi_flags} ${ndk_flags} ${sysroot_flags}")
set(CMAKE_CXX_FLAGS_INIT
    "${abi_flags} ${ndk_flags} -nostdinc++ -isystem ${libcxx}/include/c++/v1 ${sysroot_flags}")
# The NDK's -D_FORTIFY_SOURCE=2, in the optimised configurations only: glibc, unlike Bionic, warns
# when it is given without optimisation. Debian's glibc 2.36 fortifies none of the calls used here
# for clang (no __*_chk is imported); .ci/bionic.sh compiles against Bionic, which does.
foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
  set(CMAKE_C_FLAGS_${config}_INIT "-D_FORTIFY_SOURCE=2")
  set(CMAKE_CXX_FLAGS_${config}_INIT "-D_FORTIFY_SOURCE=2")
endforeach()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# lld, the NDK's linker flags, libc++ linked in statically with its ABI library, libOpenSLES
# found in the sysroot, and the device's program interpreter.
set(link_flags "-fuse-ld=lld -Wl,--build-id=sha1 -Wl,--fatal-warnings -Wl,--no-undefined")
string(APPEND link_flags " -Wl,-z,noexecstack -Wl,-z,relro -Wl,-z,now -Qunused-arguments")
string(APPEND link_flags " -Wl,--exclude-libs,libgcc.a -Wl,--exclude-libs,libc++abi.a -Wl,--exclude-libs,libatomic.a")
string(APPEND link_flags " -stdlib=libc++ -static-libstdc++ -L${libcxx}/lib")
string(APPEND link_flags " -L${ANDROID_STANDIN_SYSROOT}/usr/lib")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${link_flags} -pie -Wl,--gc-sections -Wl,--dynamic-linker=${device_linker}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-l:libc++abi.a -l:libatomic.a")

set(CMAKE_FIND_ROOT_PATH ${ANDROID_STANDIN_SYSROOT} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
