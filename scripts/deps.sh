# Sourced by the scripts beside it: installs, with apt-get, the Debian
# packages whose commands are missing, and does nothing when all are present.

# need COMMAND PACKAGE [COMMAND PACKAGE ...]
need() {
  local missing=()
  while [ "$#" -ge 2 ]; do
    if ! command -v "$1" >/dev/null 2>&1 && ! [ -e "$1" ]; then
      missing+=("$2")
    fi
    shift 2
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# clang++ 16 with libc++ 16, whose <expected> clang can compile.
need_clang16() {
  need clang++-16 clang-16 /usr/lib/llvm-16/include/c++/v1/expected libc++-16-dev \
    /usr/lib/llvm-16/lib/libc++abi.so libc++abi-16-dev
}

need_build_tools() {
  need g++ g++ cmake cmake make make /usr/include/gtest/gtest.h libgtest-dev \
    /usr/include/gmock/gmock.h libgmock-dev unshare util-linux
}
