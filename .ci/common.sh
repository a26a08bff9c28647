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
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
  # Test discovery runs the sanitized test binaries, so the build needs the prefix as well.
  "${no_aslr[@]}" cmake --build "$dir" -j "$(nproc)"
}

# A report ends the process with these codes, so a test that runs the recorder sees it too.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
export ASAN_OPTIONS="halt_on_error=1 exitcode=67 detect_leaks=1 detect_stack_use_after_return=1 strict_string_checks=1 check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1 exitcode=68 print_stacktrace=1"

# Seconds since the script started, for the timing lines in the CI log.
elapsed() { echo "$((SECONDS))s"; }
