#!/bin/sh
# The installed moxlock runs from a prefix that is not the system's, and still
# after that prefix has been moved: it finds the libmoxlocker installed beside
# it (RUNPATH relative to itself), never one of the build tree or the system,
# and it uses the shared C++ runtime, as the library does.
#   moxlock_from_any_prefix.sh CMAKE BUILD_DIR VERSION
set -eu
cmake=$1 build=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for component in runtime tool; do
  "$cmake" --install "$build" --prefix "$work/installed" --component "$component" >/dev/null
done
mv "$work/installed" "$work/moved"
moxlock=$work/moved/bin/moxlock

output=$(env -u LD_LIBRARY_PATH "$moxlock" --version)
if [ "$output" != "moxlock $version" ]; then
  echo "moxlock --version from the moved prefix printed: $output" >&2
  exit 1
fi
loaded=$(env -u LD_LIBRARY_PATH ldd "$moxlock" | awk '$1 ~ /^libmoxlocker\.so/ { print $3 }')
case $loaded in
  "$work/moved/"*) ;;
  *) echo "moxlock loads libmoxlocker from '$loaded', not from its own prefix $work/moved" >&2
     exit 1 ;;
esac
if ! env -u LD_LIBRARY_PATH ldd "$moxlock" | grep -q 'libstdc++\.so'; then
  echo "moxlock carries its own C++ runtime beside the shared libmoxlocker" >&2
  exit 1
fi
echo "moxlock $version runs from a moved prefix with $loaded"
