# Sourced by the scripts beside it (and by .ci/run): installs, with apt-get,
# the Debian packages whose commands or files are missing, and does nothing
# when all are present.

# The one list of the packages the scripts install: each line names a Debian
# package, then what the scripts use from it, commands by name and files by
# absolute path. A file may be a pattern (*) where the path holds a version.
deps_packages='
g++               g++
make              make
cmake             cmake ctest
libgtest-dev      /usr/include/gtest/gtest.h
libgmock-dev      /usr/include/gmock/gmock.h
googletest        /usr/src/googletest/CMakeLists.txt
g++-aarch64-linux-gnu aarch64-linux-gnu-g++
qemu-user-static  qemu-aarch64-static
binfmt-support    update-binfmts
util-linux        unshare findmnt flock runuser pivot_root
mount             mount
strace            strace
logrotate         /usr/sbin/logrotate
python3           /usr/bin/python3
git               git
clang             clang++
libclang-rt-dev   /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a
clang-16          clang++-16
libc++-16-dev     /usr/lib/llvm-16/include/c++/v1/expected
libc++abi-16-dev  /usr/lib/llvm-16/lib/libc++abi.so
clang-format      clang-format
clang-tidy-16     clang-tidy-16 run-clang-tidy-16
cppcheck          cppcheck
dpkg-dev          dpkg-shlibdeps dpkg-buildflags dpkg-buildpackage dpkg-architecture dpkg-parsechangelog
build-essential   /usr/share/build-essential/essential-packages-list
debhelper         dh dh_auto_configure
lintian           lintian
file              file
binutils          readelf objcopy nm
pkgconf           pkg-config
man-db            man
groff-base        groff
gzip              gzip zcat
mawk              awk
debootstrap       debootstrap
runc              runc
busybox-static    /bin/busybox
'

# deps_package ITEM: prints the package that provides ITEM.
deps_package() {
  local package items item
  while read -r package items; do
    [ -n "$package" ] || continue
    read -ra items <<<"$items"
    for item in "${items[@]}"; do
      # shellcheck disable=SC2053 # the table's item is a pattern
      if [[ "$1" == $item ]]; then
        echo "$package"
        return 0
      fi
    done
  done <<<"$deps_packages"
  return 1
}

# deps_present ITEM: a command found through PATH, or an existing file
# named by its absolute path (never a file relative to the working directory).
deps_present() {
  case "$1" in
  /*) [ -e "$1" ] ;;
  */*) return 1 ;;
  *) command -v "$1" >/dev/null 2>&1 ;;
  esac
}

# need ITEM...: installs the packages of the missing commands and files.
need() {
  local missing=() item package known
  for item in "$@"; do
    deps_present "$item" && continue
    if ! package=$(deps_package "$item"); then
      echo "deps.sh: no package listed for '$item'" >&2
      return 1
    fi
    for known in "${missing[@]}"; do
      [ "$known" = "$package" ] && continue 2
    done
    missing+=("$package")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if [ -z "${deps_updated-}" ]; then
    apt-get update -qq
    deps_updated=1
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  for item in "$@"; do
    if ! deps_present "$item"; then
      echo "deps.sh: '$item' is still missing after installing ${missing[*]}" >&2
      return 1
    fi
  done
}

# clang++ 16 with libc++ 16, whose <expected> clang can compile.
need_clang16() {
  need clang++-16 /usr/lib/llvm-16/include/c++/v1/expected /usr/lib/llvm-16/lib/libc++abi.so
}

# Cross-building svcstart for arm64, GoogleTest from its source included,
# and running it under qemu-user (and through binfmt_misc where the kernel
# has it).
need_arm64_tools() {
  need aarch64-linux-gnu-g++ qemu-aarch64-static update-binfmts /usr/src/googletest/CMakeLists.txt
}

# Building svcstart with g++ and running its tests (the library's tests
# list its symbols and build a program against it through pkg-config;
# svcrun's and the example's tests rotate their logs with logrotate, and
# one serves a port below 1024 with python3's web server).
need_build_tools() {
  need g++ make cmake ctest /usr/include/gtest/gtest.h /usr/include/gmock/gmock.h unshare nm \
    pkg-config strace /usr/sbin/logrotate /usr/bin/python3
}

# Running svcrun as a container's first process: an OCI runtime, and a
# static busybox for the root file system the test makes.
need_container_tools() {
  need runc /bin/busybox
}
