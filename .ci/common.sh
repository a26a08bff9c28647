# Sourced by the check scripts in .ci/: package installation and the sanitizers' address-space
# needs. Expects to be sourced from the repository root.

# Installs the named Debian packages that are missing, running apt-get update once per shell.
need_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  if [ -z "${CI_APT_UPDATED:-}" ]; then
    $sudo apt-get update
    export CI_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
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

# Seconds since the script started, for the timing lines in the CI log.
elapsed() { echo "$((SECONDS))s"; }
