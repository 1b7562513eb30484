#!/usr/bin/env bash
# Installs the Debian 12 packages a task needs, only those still missing.
#   install-deps.sh test   everything the full test run builds and runs
#   install-deps.sh demo   what building and running the demo program needs
#   install-deps.sh screenshots   what taking the demo's screenshots needs
set -euo pipefail

common=(build-essential cmake ninja-build pkg-config)
# fonts-dejavu-extra: the demo's windows are drawn in DejaVu Sans Condensed.
# The etcd store: gRPC's C++ code generator and library, and etcd's .proto
# files with the ones they import (gogo-protobuf's, and googleapis' from
# grpc-gateway); the tests run real members (etcd-server) and use etcdctl and
# openssl to set them up.
etcd_build=(libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev golang-etcd-server-dev
            golang-github-gogo-protobuf-dev golang-github-grpc-ecosystem-grpc-gateway-dev)
etcd_test=(etcd-server etcd-client openssl)
# The PostgreSQL store: libpq to build; its tests run a real PostgreSQL 15
# and cut its connections with nftables.
postgres_build=(libpq-dev)
postgres_test=(postgresql-15 nftables)
# The conformance suite's network folder: a FUSE mount that bindfs makes.
fuse_test=(bindfs fuse3)
# The Windows builds, 64-bit and 32-bit, and wine to run their tests; wine32
# is i386's package, which dpkg takes only once that architecture is added.
windows_test=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386)
case "${1:-test}" in
  demo) wanted=("${common[@]}" qt6-base-dev fonts-dejavu-extra "${etcd_build[@]}") ;;
  screenshots) wanted=("${common[@]}" qt6-base-dev fonts-dejavu-extra xvfb xauth openbox) ;;
  test) wanted=("${common[@]}" googletest libgtest-dev libgmock-dev libbenchmark-dev
                util-linux groff-base python3 python3-filelock qt6-base-dev fonts-dejavu-extra xvfb xauth libboost-dev
                "${windows_test[@]}"
                clang dpkg-dev file lintian man-db
                "${etcd_build[@]}" "${etcd_test[@]}" "${postgres_build[@]}" "${postgres_test[@]}"
                "${fuse_test[@]}") ;;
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
case " ${missing[*]} " in
  *:i386\ *)
    dpkg --print-foreign-architectures | grep -qx i386 || "${sudo[@]}" dpkg --add-architecture i386 ;;
esac
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
