#!/usr/bin/env bash
# Checks the Debian packages that `cmake --build BUILD --target package` made:
#   scripts/test-packages.sh PACKAGE_DIR
# lintian, then installs them on this machine (dpkg -i), uses the installed
# files only - a program built with pkg-config, a CMake project that finds
# the package in the system prefix, moxlock, its manual page - and removes
# them again (dpkg -r). scripts/test.sh calls this after building them.
set -euo pipefail
trap 'echo "failed: $BASH_COMMAND (line $LINENO)" >&2' ERR
if [ $# -ne 1 ]; then
  echo "usage: $0 PACKAGE_DIR" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
source_dir=$PWD
packages_dir=$(cd "$1" && pwd)
packages=(moxlock libmoxlocker1 libmoxlocker-dev)
debs=()
for package in "${packages[@]}"; do
  deb=$(find "$packages_dir" -maxdepth 1 -name "${package}_*.deb")
  [ -n "$deb" ] || { echo "no ${package}_*.deb in $packages_dir" >&2; exit 1; }
  debs+=("$deb")
done
version=$(dpkg-deb -f "${debs[0]}" Version)
version=${version%-*}
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

echo "-- lintian"
# Warnings that stay, and why:
#   initial-upload-closes-no-bugs  the packages are not uploaded to Debian, so
#                                  there is no ITP bug for them to close;
#   maintscript-calls-ldconfig     CPack writes postinst and postrm scripts that
#                                  run ldconfig for every library in /usr/lib
#                                  and has no switch against them; the package
#                                  also activates libc's ldconfig trigger, as
#                                  lintian asks, so ldconfig just runs twice.
# Anything else, error or warning, fails the run.
accepted=initial-upload-closes-no-bugs,maintscript-calls-ldconfig
if [ ! -f tools/moxlock/moxlock.1 ]; then
  # The page is written on its own; until it is there, its absence is known.
  accepted+=,no-manual-page
fi
lintian --fail-on error,warning --suppress-tags "$accepted" "${debs[@]}"

for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q " installed$"; then
    echo "$package is installed on this machine already; this test would replace and then remove it" >&2
    exit 1
  fi
done

work=$(mktemp -d)
remove() {
  "${sudo[@]}" dpkg -r "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap remove EXIT

echo "-- dpkg -i"
"${sudo[@]}" dpkg -i "${debs[@]}"
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)

echo "-- a program built with pkg-config against the installed files"
[ "$(pkg-config --modversion moxlocker)" = "$version" ]
# C++17: what the headers promise to need, whatever the library was built as.
g++ -std=c++17 tests/package_consumer/main.cpp $(pkg-config --cflags --libs moxlocker) -o "$work/app"
loaded=$(ldd "$work/app" | awk '$1 == "libmoxlocker.so.1" { print $3 }')
[ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/libmoxlocker.so.1")" ]
"$work/app" "$work/"

echo "-- a CMake project that finds the package in the system prefix"
cmake -S tests/package_consumer -B "$work/consumer" -G Ninja >/dev/null
grep -qx "MoxLocker_DIR:PATH=$libdir/cmake/MoxLocker" "$work/consumer/CMakeCache.txt"
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$work/"

echo "-- moxlock"
[ "$(command -v moxlock)" = /usr/bin/moxlock ]
[ "$(moxlock --version)" = "moxlock $version" ]
moxlock -d "$work/" packaged -- true

echo "-- its manual page and bash completion"
moxlock_deb=${debs[0]}
if [ ! -f tools/moxlock/moxlock.1 ]; then
  echo "no manual page in this tree (tools/moxlock/moxlock.1): nothing to check"
elif dpkg-deb -c "$moxlock_deb" | grep -q ' ./usr/share/man/man1/moxlock\.1\.gz$'; then
  # Debian's container images tell dpkg not to install manual pages at all
  # (path-exclude in /etc/dpkg/dpkg.cfg.d/); there the page is in the
  # package but cannot be on disk, and man is checked on the package's copy.
  exclusion=$(grep -ls '^path-exclude[= ]*/usr/share/man' /etc/dpkg/dpkg.cfg.d/* 2>/dev/null || true)
  if [ -n "$exclusion" ]; then
    echo "dpkg excludes /usr/share/man on this machine ($exclusion): reading the page from the package instead"
    dpkg-deb -x "$moxlock_deb" "$work/extracted"
    man -l "$work/extracted/usr/share/man/man1/moxlock.1.gz" >/dev/null
  else
    [ "$(man -w moxlock)" = /usr/share/man/man1/moxlock.1.gz ]
    man moxlock >/dev/null
  fi
else
  echo "the moxlock package has no manual page" >&2
  exit 1
fi
if [ -f tools/moxlock/moxlock.bash-completion ]; then
  [ -f /usr/share/bash-completion/completions/moxlock ]
fi

echo "-- dpkg -r"
"${sudo[@]}" dpkg -r "${packages[@]}"
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q " installed$"; then
    echo "$package is still installed" >&2
    exit 1
  fi
done
for path in /usr/bin/moxlock /usr/include/MoxLocker.h /usr/include/moxlocker_export.h \
            "$libdir/libmoxlocker.so.1" "$libdir/libmoxlocker.so" \
            "$libdir/pkgconfig/moxlocker.pc" "$libdir/cmake/MoxLocker" \
            /usr/share/doc/moxlock /usr/share/doc/libmoxlocker1 /usr/share/doc/libmoxlocker-dev; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    echo "$path is still there after dpkg -r" >&2
    exit 1
  fi
done
if /sbin/ldconfig -p | grep -q libmoxlocker; then
  echo "the loader's cache still lists libmoxlocker" >&2
  exit 1
fi
echo "Packages: lintian clean, installed, used and removed."
