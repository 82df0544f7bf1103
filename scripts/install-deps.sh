#!/usr/bin/env bash
# Installs the Debian packages this tree needs to build, test, benchmark and
# demonstrate its four components. Safe to run again: when every package is
# already there it only asks dpkg and exits (well under a second).
#
# Run as root on Debian 12. As another user it prints the commands to run.
set -euo pipefail

i386_packages=(
  libgtest-dev:i386
  libbenchmark-dev:i386
  libc6-dbg:i386
  libglib2.0-dev:i386
  libstdc++-12-dev:i386
)
native_packages=(
  build-essential
  g++-multilib
  cmake
  make
  ninja-build
  pkg-config
  binutils
  file
  libboost-graph-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  valgrind
  strace
  curl
  git
  wget
  python3
  python3-requests
  python3-httpx
  python3-aiohttp
  nodejs
  dpkg-dev
  lintian
  man-db
  groff-base
  bsdextrautils
  iproute2
  clang-14
  clang-format-14
  libclang-rt-14-dev
  llvm-14
  librsvg2-bin
  golang-go
  busybox-static
)

missing=()
have_i386=0
dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386 && have_i386=1

native_arch=$(dpkg --print-architecture)

# is_installed NAME[:ARCH]: true when that package is installed for ARCH (the
# native one when none is given) or as an architecture-independent package.
is_installed() {
  local name=${1%%:*} arch=$native_arch
  [[ $1 == *:* ]] && arch=${1#*:}
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$name" 2>/dev/null |
    grep -qE "^installed ($arch|all)\$"
}

for pkg in "${native_packages[@]}" "${i386_packages[@]}"; do
  is_installed "$pkg" || missing+=("$pkg")
done

if [ "$have_i386" = 1 ] && [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run as root, or by hand:" >&2
  [ "$have_i386" = 1 ] || echo "  dpkg --add-architecture i386" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ "$have_i386" = 0 ]; then
  echo "install-deps: enabling the i386 architecture" >&2
  dpkg --add-architecture i386
fi
echo "install-deps: installing ${missing[*]}" >&2
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done" >&2
