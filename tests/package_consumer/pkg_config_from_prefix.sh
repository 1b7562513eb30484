#!/bin/sh
# pkg-config's files installed with `cmake --install --prefix` somewhere
# other than the configured prefix, and then moved: a program built with
# their flags alone compiles, links with the library of that prefix and
# runs. The etcd store's file too, where it was built. The flags are the
# README's, `pkg-config --cflags --libs`, without --static: that command must
# link a static install as well as a shared one.
#   pkg_config_from_prefix.sh CMAKE BUILD_DIR SOURCE_DIR [CXX [CXXFLAGS]]
set -eu
cmake=$1 build=$2 source=$3 cxx=${4:-c++} flags=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

components="dev runtime"
if [ -n "$(find "$build/locking" -name moxlocker-etcd.pc)" ]; then
  components="$components etcd_dev etcd_runtime"
fi
for component in $components; do
  "$cmake" --install "$build" --prefix "$work/installed" --component "$component" >/dev/null
done
mv "$work/installed" "$work/moved"
pc_dir=$(dirname "$(find "$work/moved" -name moxlocker.pc)")
export PKG_CONFIG_PATH="$pc_dir"

case $(pkg-config --cflags moxlocker) in
  *"-I$work/moved/"*) ;;
  *) echo "pkg-config --cflags moxlocker: $(pkg-config --cflags moxlocker) (not the moved prefix)" >&2; exit 1 ;;
esac
# shellcheck disable=SC2046
"$cxx" $flags -std=c++17 "$source/tests/package_consumer/main.cpp" $(pkg-config --cflags --libs moxlocker) \
  -Wl,-rpath,"$(pkg-config --variable=libdir moxlocker)" -o "$work/app"
"$work/app" "$work/"
if [ -f "$pc_dir/moxlocker-etcd.pc" ]; then
  # shellcheck disable=SC2046
  "$cxx" $flags -std=c++17 "$source/tests/package_consumer/etcd_main.cpp" \
    $(pkg-config --cflags --libs moxlocker-etcd) \
    -Wl,-rpath,"$(pkg-config --variable=libdir moxlocker)" -o "$work/etcd_app"
  "$work/etcd_app"
fi
echo "pkg-config from a moved prefix: $components"
