#!/usr/bin/env bash
# Checks the Debian packages that `cmake --build BUILD --target package` made:
#   scripts/test-packages.sh PACKAGE_DIR
# lintian, then installs them on this machine (dpkg -i), uses the installed
# files only - a program built with pkg-config, a CMake project that finds
# the package in the system prefix, moxlock, its manual page - first the
# folder packages alone, which must pull in no gRPC, then the etcd store's
# packages against a real etcd member started here, then the PostgreSQL
# store's against a real PostgreSQL 15 started here (each network store's
# purged before the next is installed), and purges them all (dpkg --purge),
# leaving nothing of them behind. scripts/test.sh calls this after building
# them.
# -E: a command that fails inside a function is named too.
set -Eeuo pipefail
trap 'echo "failed: $BASH_COMMAND (line $LINENO)" >&2' ERR
if [ $# -ne 1 ]; then
  echo "usage: $0 PACKAGE_DIR" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
source_dir=$PWD
packages_dir=$(cd "$1" && pwd)
folder_packages=(moxlock libmoxlocker1 libmoxlocker-dev)
etcd_packages=(moxlock-etcd libmoxlocker-etcd1 libmoxlocker-etcd-dev)
postgres_packages=(moxlock-postgresql libmoxlocker-postgres1 libmoxlocker-postgres-dev)
packages=("${folder_packages[@]}" "${etcd_packages[@]}" "${postgres_packages[@]}")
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

echo "-- the folder packages depend on no gRPC and no libpq"
for deb in "${debs[@]:0:3}"; do
  depends=$(dpkg-deb -f "$deb" Depends Recommends)
  if grep -Eiq 'grpc|protobuf|moxlock-etcd|libmoxlocker-etcd|libpq|postgres' <<<"$depends"; then
    echo "$(basename "$deb") depends on a network store's libraries: $depends" >&2
    exit 1
  fi
done
dpkg-deb -f "${debs[0]}" Recommends | grep -qw bash-completion

work=$(mktemp -d)
# The server a network store's packages are tried against: its pid, the
# signal that stops it cleanly, its log.
server_pid=
server_signal=TERM
server_log=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "-$server_signal" "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
remove() {
  stop_server
  "${sudo[@]}" dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap remove EXIT
# COUNT ports on 127.0.0.1 that the kernel picked, all different.
free_ports() {
  python3 -c '
import socket, sys
s = [socket.socket() for _ in range(int(sys.argv[1]))]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))' "$1"
}

echo "-- dpkg -i, the folder packages alone"
"${sudo[@]}" dpkg -i "${debs[@]:0:3}"
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for lib in $(ldd /usr/bin/moxlock | awk '{ print $1 }'); do
  case $lib in *grpc*|*protobuf*) echo "moxlock loads $lib" >&2; exit 1 ;; esac
done
# Without the helper's package, an etcd location is refused with the package
# to install.
status=0
no_helper=$(moxlock -d etcd://127.0.0.1:1/x/ k -- true 2>&1) || status=$?
[ "$status" -eq 2 ]
grep -q 'moxlock-etcd' <<<"$no_helper"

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

# The network stores' servers: start_STORE starts one on new free ports
# (setting server_pid, server_signal, server_log and location), ready_STORE
# tells whether it answers.
start_etcd() {
  read -r client_port peer_port < <(free_ports 2)
  rm -rf "$work/etcd"
  server_log=$work/etcd.log
  server_signal=TERM
  etcd --name pkg --data-dir "$work/etcd" \
    --listen-client-urls "http://127.0.0.1:$client_port" --advertise-client-urls "http://127.0.0.1:$client_port" \
    --listen-peer-urls "http://127.0.0.1:$peer_port" --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-cluster "pkg=http://127.0.0.1:$peer_port" >"$server_log" 2>&1 &
  server_pid=$!
  location="etcd://127.0.0.1:$client_port/pkg/"
}
ready_etcd() { etcdctl --endpoints="127.0.0.1:$client_port" --dial-timeout=1s endpoint health >/dev/null 2>&1; }

pg_bin=/usr/lib/postgresql/15/bin
start_postgres() {
  # The server refuses to run as root: as nobody, in a folder of its own.
  # setpriv execs the server itself, so that $! is its pid.
  local as_server=()
  if [ "$(id -u)" -eq 0 ]; then as_server=(setpriv --reuid=nobody --regid=nogroup --clear-groups); fi
  if [ ! -d "$work/pg" ]; then
    chmod 755 "$work"
    mkdir "$work/pg"
    [ "$(id -u)" -ne 0 ] || chown nobody "$work/pg"
    "${as_server[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U pkg --auth-local=trust --auth-host=trust --no-sync \
      >"$work/pg/initdb.log" 2>&1
  fi
  read -r pg_port < <(free_ports 1)
  server_log=$work/pg/server.log
  server_signal=INT
  "${as_server[@]}" "$pg_bin/postgres" -D "$work/pg/data" -p "$pg_port" -k "$work/pg" \
    -c listen_addresses=127.0.0.1 >"$server_log" 2>&1 &
  server_pid=$!
  location="postgresql://pkg@127.0.0.1:$pg_port/postgres/?prefix=pkg/"
}
ready_postgres() { "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port"; }

# STORE DEB...: installs a network store's packages, uses the installed files
# against a real server (moxlock, --check, --status, the CMake component's
# and pkg-config's consumers), stops the server and purges the packages
# again, so that each store's are tried without the other's.
try_store() {
  local store=$1
  shift
  local names=() deb
  for deb in "$@"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
  echo "-- dpkg -i, the $store store's packages, against a real server"
  "${sudo[@]}" dpkg -i "$@"
  # moxlock runs a store's helper program; it never loads its libraries.
  for lib in $(ldd /usr/bin/moxlock | awk '{ print $1 }'); do
    case $lib in *grpc*|*protobuf*|*libpq*) echo "moxlock loads $lib" >&2; exit 1 ;; esac
  done
  # Another program may take a port between the pick and the server's bind,
  # so a server that does not answer is stopped and started again on new ones.
  local ready=0
  for attempt in 1 2 3; do
    "start_$store"
    for _ in $(seq 60); do
      if "ready_$store"; then ready=1; break; fi
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.25
    done
    [ "$ready" -eq 0 ] || break
    stop_server
    echo "the $store server did not answer (attempt $attempt):" >&2
    tail -5 "$server_log" >&2
  done
  [ "$ready" -eq 1 ]
  local token held status
  token=$(moxlock -d "$location" packaged -- sh -c 'echo "$MOXLOCK_TOKEN"')
  [ "$token" -gt 0 ]
  moxlock --check "$location" | grep -q 'fit for locks across machines'
  held=$(moxlock -d "$location" held -- moxlock -d "$location" --status)
  grep -q "^held	held	" <<<"$held"
  status=0
  moxlock -d "$location" held -- moxlock -q -d "$location" held -- true || status=$?
  [ "$status" -eq 1 ]
  cmake -S tests/package_consumer -B "$work/${store}_consumer" -G Ninja >/dev/null
  cmake --build "$work/${store}_consumer" >/dev/null
  "$work/${store}_consumer/${store}_consumer" "$location"
  [ "$(pkg-config --modversion "moxlocker-$store")" = "$version" ]
  g++ -std=c++17 "tests/package_consumer/${store}_main.cpp" $(pkg-config --cflags --libs "moxlocker-$store") \
    -o "$work/${store}_app"
  "$work/${store}_app" "$location"
  stop_server
  "${sudo[@]}" dpkg --purge "${names[@]}"
}

try_store etcd "${debs[@]:3:3}"
try_store postgres "${debs[@]:6:3}"

echo "-- dpkg --purge"
# dpkg -r alone keeps a package whose maintainer scripts ran in the state
# "rc" (configuration files left) until it is purged.
"${sudo[@]}" dpkg --purge "${folder_packages[@]}"
for package in "${packages[@]}"; do
  if dpkg-query -W "$package" >/dev/null 2>&1; then
    echo "dpkg still knows $package: $(dpkg-query -W -f='${db:Status-Abbrev}' "$package")" >&2
    exit 1
  fi
done
for path in /usr/bin/moxlock /usr/include/MoxLocker.h /usr/include/moxlocker_export.h \
            /usr/include/MoxLockerEtcd.h /usr/include/moxlocker_etcd_export.h /usr/libexec/moxlock \
            /usr/include/MoxLockerPostgres.h /usr/include/moxlocker_postgres_export.h \
            "$libdir/libmoxlocker_postgres.so.1" "$libdir/libmoxlocker_postgres.so" "$libdir/pkgconfig/moxlocker-postgres.pc" \
            "$libdir/libmoxlocker.so.1" "$libdir/libmoxlocker.so" \
            "$libdir/libmoxlocker_etcd.so.1" "$libdir/libmoxlocker_etcd.so" \
            "$libdir/pkgconfig/moxlocker.pc" "$libdir/pkgconfig/moxlocker-etcd.pc" "$libdir/cmake/MoxLocker" \
            /usr/share/bash-completion/completions/moxlock /usr/share/man/man1/moxlock.1.gz; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    echo "$path is still there after dpkg --purge" >&2
    exit 1
  fi
done
for package in "${packages[@]}"; do
  if [ -e "/usr/share/doc/$package" ] || ls /var/lib/dpkg/info/"$package".* >/dev/null 2>&1 ||
     ls /var/lib/dpkg/info/"$package":*.* >/dev/null 2>&1; then
    echo "something of $package is still there after dpkg --purge" >&2
    exit 1
  fi
done
if /sbin/ldconfig -p | grep -q libmoxlocker; then
  echo "the loader's cache still lists libmoxlocker" >&2
  exit 1
fi
echo "Packages: lintian clean, installed, used (etcd against a real member, PostgreSQL against a real server) and purged."
