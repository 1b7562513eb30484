#!/usr/bin/env bash
# Installs the Debian 12 packages a task needs, only those still missing.
#   install-deps.sh test   everything the full test run builds and runs
#   install-deps.sh demo   what building and running the demo program needs
#   install-deps.sh screenshots   what taking the demo's screenshots needs
set -euo pipefail

common=(build-essential cmake ninja-build pkg-config)
# fonts-dejavu-extra: the demo's windows are drawn in DejaVu Sans Condensed.
case "${1:-test}" in
  demo) wanted=("${common[@]}" qt6-base-dev fonts-dejavu-extra) ;;
  screenshots) wanted=("${common[@]}" qt6-base-dev fonts-dejavu-extra xvfb xauth openbox) ;;
  test) wanted=("${common[@]}" googletest libgtest-dev libgmock-dev libbenchmark-dev
                util-linux python3 python3-filelock qt6-base-dev fonts-dejavu-extra xvfb xauth libboost-dev
                g++-mingw-w64-x86-64-posix wine wine64
                clang dpkg-dev file lintian man-db) ;;
  *) echo "usage: $0 test|demo|screenshots" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
