# Sourced by the check scripts in .ci/: package installation and the sanitizers' address-space
# needs. Expects to be sourced from the repository root.

# Installs the named Debian packages that are missing, with those of the ordinary build.
need_packages() {
  bash scripts/setup.sh "$@"
}

# Sets the array `no_aslr` to a command prefix under which the sanitizers' shadow memory fits:
# empty when vm.mmap_rnd_bits is already 28 or less (or can be set so), else `setarch -R`, since
# a container may refuse the sysctl.
sanitizer_prefix() {
  no_aslr=()
  local bits
  bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)
  if ((bits > 28)); then
    if ! sysctl -q -w vm.mmap_rnd_bits=28 2>/dev/null; then
      no_aslr=(setarch "$(uname -m)" -R)
      echo "vm.mmap_rnd_bits is $bits and cannot be changed here: running under setarch -R"
    fi
  fi
}

# Compiler flags of the sanitizer builds: tsan (ThreadSanitizer) or asan (AddressSanitizer with
# UndefinedBehaviorSanitizer, every finding fatal).
sanitizer_flags() {
  local common="-g -fno-omit-frame-pointer"
  case $1 in
    tsan) echo "$common -fsanitize=thread" ;;
    asan) echo "$common -fsanitize=address,undefined -fno-sanitize-recover=all" ;;
    *) return 1 ;;
  esac
}

# Configures and builds build-NAME with the sanitizer NAME (see sanitizer_flags).
build_sanitized() {
  local flags dir=build-$1
  flags=$(sanitizer_flags "$1")
  lock_build "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  # Test discovery runs the sanitized test binaries, so the build needs the prefix as well.
  "${no_aslr[@]}" cmake --build "$dir" -j "$(nproc)"
  release_build
}

# A report ends the process with these codes, so a test that runs the recorder sees it too.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
export ASAN_OPTIONS="halt_on_error=1 exitcode=67 detect_leaks=1 detect_stack_use_after_return=1 strict_string_checks=1 check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1 exitcode=68 print_stacktrace=1"

# Seconds since the script started, for the timing lines in the CI log.
elapsed() { echo "$((SECONDS))s"; }

# Runs a command as root: directly when root already, else through sudo.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Unpacks the Debian packages PACKAGE... of the architecture ARCH (armel, arm64) into the
# directory ROOT with dpkg-deb -x, outside dpkg: on Debian 12 libasound2-dev:armel does not
# install (the security archive has no armel, so libc6:armel lags the host's libc6), and nothing
# of the host's needs them. Kept as long as ROOT holds the same packages.
#   unpack_packages ARCH ROOT PACKAGE...
unpack_packages() {
  local arch=$1 root=$2 debs
  shift 2
  if [ "$(cat "$root/.packages" 2>/dev/null)" = "$arch $*" ]; then return 0; fi
  # The same lock as scripts/setup.sh's: apt and dpkg one at a time.
  mkdir -p build
  exec 8>build/.setup-lock
  flock 8
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    as_root dpkg --add-architecture "$arch"
    as_root apt-get update
  fi
  debs=$(mktemp -d)
  # apt-get download takes the candidate version, so the package lists must know ARCH.
  if ! (cd "$debs" && apt-get -o APT::Sandbox::User=root download "${@/%/:$arch}"); then
    as_root apt-get update
    (cd "$debs" && apt-get -o APT::Sandbox::User=root download "${@/%/:$arch}")
  fi
  rm -rf "$root"
  mkdir -p "$root"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done
  rm -rf "$debs"
  echo "$arch $*" >"$root/.packages"
  flock -u 8
}

# Takes the build lock of the tree DIR, held until release_build: CI's background prebuild
# (.ci/run) and a check never build one tree at once.
lock_build() {
  mkdir -p "$1"
  exec 9>"$1/.build-lock"
  flock 9
}

release_build() { flock -u 9; }

# True in the background prebuild (CI_BUILD_ONLY=1), where a check only builds its trees.
build_only() { [ "${CI_BUILD_ONLY:-}" = 1 ]; }

# In the background prebuild a check ends here, once its tree is built.
end_if_build_only() {
  if build_only; then exit 0; fi
}

# Checks that the 32-bit program BINARY has the ABI of Android's armeabi-v7a and prints what it
# checked: ELF32, ARM, EABI5, the soft-float calling convention, a PIE (DYN) with a program
# interpreter; build attributes ARMv7-A, VFPv3-D16, no VFP argument registers, no Advanced SIMD
# (with --neon: VFPv3 with NEON, as the NDK builds since r21); and Thumb code: every function
# defined in OBJECT... (the program's own objects and archives) that the binary holds has an odd
# address. The attributes are read from the binary, where GNU ld merges those of all its inputs,
# and from each of the objects; with --lld only from the objects, since lld keeps those of its
# first input (the C library's start file) instead of merging them.
#   check_armeabi_v7a [--lld] [--neon] BINARY OBJECT...
check_armeabi_v7a() {
  local merged=1 neon=0
  while [ "${1:-}" = --lld ] || [ "${1:-}" = --neon ]; do
    if [ "$1" = --lld ]; then merged=0; else neon=1; fi
    shift
  done
  local binary=$1 header
  shift
  header=$(readelf -h "$binary")
  expect_match() {
    if ! grep -Eq "$2" <<<"$3"; then
      echo "$binary is not $1" >&2
      return 1
    fi
  }
  expect_match "ELF32" '^ *Class: +ELF32$' "$header" || return 1
  expect_match "an ARM binary" '^ *Machine: +ARM$' "$header" || return 1
  expect_match "EABI version 5" '^ *Flags: .*Version5 EABI' "$header" || return 1
  expect_match "soft-float ABI (softfp)" '^ *Flags: .*, soft-float ABI' "$header" || return 1
  expect_match "a DYN (position-independent) executable" '^ *Type: +DYN ' "$header" || return 1
  expect_match "linked with a program interpreter" 'Requesting program interpreter' \
    "$(readelf -l "$binary")" || return 1

  # Each attribute section (one per object, archive member or linked binary) must say v7 and
  # VFPv3-D16 (VFPv3 and NEON with --neon), none may ask for VFP argument registers, and without
  # --neon none may use Advanced SIMD: the Cortex-A9 model then runs with NEON off as well.
  local attributes sections sources=("$@") fp=VFPv3-D16 simd="no Advanced SIMD"
  ((neon)) && fp=VFPv3 && simd="Advanced SIMD NEONv1 allowed"
  ((merged)) && sources+=("$binary")
  attributes=$(readelf -A "${sources[@]}")
  sections=$(grep -c '^Attribute Section: aeabi' <<<"$attributes")
  if ((sections < ${#sources[@]})) ||
    [ "$(grep -c '^ *Tag_CPU_arch: v7$' <<<"$attributes")" -ne "$sections" ] ||
    [ "$(grep -c "^ *Tag_FP_arch: $fp\$" <<<"$attributes")" -ne "$sections" ]; then
    echo "$binary: not every build attribute section says Tag_CPU_arch v7, Tag_FP_arch $fp" >&2
    return 1
  fi
  if grep -q 'Tag_ABI_VFP_args' <<<"$attributes"; then
    echo "$binary passes floating-point arguments in VFP registers (hard-float)" >&2
    return 1
  fi
  if ((neon)) && grep 'Tag_Advanced_SIMD_arch' <<<"$attributes" | grep -qv 'NEONv1$'; then
    echo "$binary uses Advanced SIMD beyond NEONv1" >&2
    return 1
  fi
  if ((!neon)) && grep -q 'Tag_Advanced_SIMD_arch' <<<"$attributes"; then
    echo "$binary uses Advanced SIMD (NEON)" >&2
    return 1
  fi

  # A tag alone does not prove Thumb code: a Thumb function's address has its low bit set.
  local functions result checked arm
  functions=$(readelf -sW "$@" 2>/dev/null | awk '$4 == "FUNC" && $7 != "UND" { print $8 }' |
    sort -u)
  result=$(readelf -sW "$binary" | awk -v names="$functions" '
    BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; ++i) own[list[i]] = 1 }
    $4 == "FUNC" && $7 != "UND" && ($8 in own) {
      ++checked
      if (index("02468ace", substr($2, length($2), 1))) {
        ++arm
        print "  not Thumb: " $8 > "/dev/stderr"
      }
    }
    END { print checked + 0, arm + 0 }')
  read -r checked arm <<<"$result"
  if ((checked == 0 || arm > 0)); then
    echo "$binary: $arm of the $checked functions of its own objects are not Thumb code" >&2
    return 1
  fi
  local where="the binary and its objects ($sections attribute sections)"
  ((merged)) || where="its objects ($sections attribute sections; lld merges none into the binary)"
  echo "$binary: ELF32 ARM EABI5, soft-float ABI, DYN with interpreter" \
    "$(readelf -l "$binary" | sed -n 's/.*program interpreter: \(.*\)]/\1/p');" \
    "Tag_CPU_arch v7, Tag_FP_arch $fp, no Tag_ABI_VFP_args, $simd in $where;" \
    "all $checked functions of its own objects at odd (Thumb) addresses"
}

# Prints the names BINARY imports, one a line, without their versions.
#   imports_of BINARY
imports_of() {
  nm -D --undefined-only "$1" | awk '{ sub(/@.*/, "", $2); print $2 }'
}

# Checks that BINARY, which imports IMPORTS (imports_of), imports each of REQUIRED.
#   check_imports BINARY IMPORTS REQUIRED...
check_imports() {
  local binary=$1 imports=$2 name
  shift 2
  for name in "$@"; do
    if ! grep -qx "$name" <<<"$imports"; then
      echo "$binary does not import $name" >&2
      return 1
    fi
  done
}

# Checks that the 32-bit BINARY opens, writes and truncates files with the large-file calls: it
# imports each of REQUIRED (such as fopen64 ftruncate64) and none of the 32-bit-offset calls.
#   check_large_file_imports BINARY REQUIRED...
check_large_file_imports() {
  local binary=$1 imports name narrow=()
  shift
  imports=$(imports_of "$binary")
  check_imports "$binary" "$imports" "$@" || return 1
  for name in open openat creat fopen freopen ftruncate truncate lseek pread pwrite fseeko ftello \
    fgetpos fsetpos stat fstat lstat fstatat mmap fallocate posix_fallocate statvfs fstatvfs \
    getrlimit setrlimit prlimit readdir; do
    if grep -qx "$name" <<<"$imports"; then narrow+=("$name"); fi
  done
  if ((${#narrow[@]})); then
    echo "$binary uses calls with 32-bit file offsets: ${narrow[*]}" >&2
    return 1
  fi
  echo "$binary imports the large-file calls:" \
    "$(grep -E '^[a-z_]+64$' <<<"$imports" | sort | paste -sd ' ')"
}

# Checks that BINARY is an arm64-v8a program and prints what it checked: ELF64, AArch64, a PIE
# (DYN) with the program interpreter INTERPRETER, importing each of REQUIRED. On AArch64 off_t is
# 64-bit already: glibc's open64 and open are one function under two names (it still hands out
# the *64 ones for _FILE_OFFSET_BITS=64), and Bionic has only the plain names (.ci/bionic.sh).
#   check_arm64_v8a BINARY INTERPRETER REQUIRED...
check_arm64_v8a() {
  local binary=$1 interpreter=$2 header
  shift 2
  header=$(readelf -h "$binary")
  if ! grep -Eq '^ *Class: +ELF64$' <<<"$header" || ! grep -Eq '^ *Machine: +AArch64$' <<<"$header" ||
    ! grep -Eq '^ *Type: +DYN ' <<<"$header"; then
    echo "$binary is not an ELF64 AArch64 position-independent (DYN) executable" >&2
    return 1
  fi
  if [ "$(readelf -l "$binary" | sed -n 's/.*program interpreter: \(.*\)]/\1/p')" != "$interpreter" ]; then
    echo "$binary does not name $interpreter as its program interpreter" >&2
    return 1
  fi
  check_imports "$binary" "$(imports_of "$binary")" "$@" || return 1
  echo "$binary: ELF64 AArch64, DYN with interpreter $interpreter; imports $* (64-bit off_t" \
    "on AArch64 whatever the name)"
}
