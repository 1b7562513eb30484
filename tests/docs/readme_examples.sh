#!/bin/sh
# The README's examples, run: the library's C++ blocks compiled into one
# program against the built library and run on a fresh folder, and the
# moxlock block's shell lines run line by line with that folder for the
# README's paths and stand-ins that say they ran for its commands. The etcd
# lines are left out: they name hosts that no test may reach.
#   readme_examples.sh README MOXLOCK CXX LIBRARY CXXFLAGS...
set -eu
readme=$1 moxlock=$(cd "$(dirname "$2")" && pwd)/$(basename "$2") cxx=$3 library=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# C++: the blocks of "## The library", each in a scope of its own in main,
# their #include lines first.
awk '/^## The library/{f=1;next} f&&/^## /{f=0} f&&/^```cpp/{b=1;print "{";next} b&&/^```/{b=0;print "}";next} b' "$readme" \
  | sed 's|"/srv/shared/"|Folder|' >"$work/blocks"
{
  grep '^#include' "$work/blocks"
  echo '#include <string>'
  echo 'int main(int, char** argv) { const std::string Folder = argv[1];'
  grep -v '^#include' "$work/blocks"
  echo 'return 0; }'
} >"$work/library.cpp"
# shellcheck disable=SC2068
if ! "$cxx" -std=c++17 "$@" "$work/library.cpp" "$library" -pthread -o "$work/library" 2>"$work/cxx.log"; then
  cat "$work/library.cpp" "$work/cxx.log" >&2
  exit 1
fi
mkdir "$work/cpp"
"$work/library" "$work/cpp/" || { echo "the library's example exited $?" >&2; fail=1; }

# Shell: the lines of the moxlock section's first sh block.
mkdir -p "$work/shared" "$work/bin" "$work/lock" "$work/lib/app"
echo state >"$work/lib/app/state"
for name in backup sync make migrate.sh; do
  printf '#!/bin/sh\necho ran %s\n' "$name" >"$work/bin/$name"
  chmod +x "$work/bin/$name"
done
cp "$work/bin/migrate.sh" "$work/migrate.sh"
awk '/^## `moxlock`/{f=1} f&&/^```sh/{b=1;next} b&&/^```/{exit} b' "$readme" \
  | grep -v '^#' | grep -v '^$' | grep -v 'etcd://' >"$work/lines"
[ -s "$work/lines" ] || { echo "no moxlock examples found in $readme" >&2; exit 1; }
PATH="$(dirname "$moxlock"):$work/bin:$PATH"
export PATH
cd "$work"
while IFS= read -r line; do
  run=$(printf '%s\n' "$line" | sed -e "s|/srv/shared/|$work/shared/|g" -e "s|/usr/local/bin/|$work/bin/|g" \
    -e "s|/var/lock/|$work/lock/|g" -e "s|/var/lib/|$work/lib/|g")
  status=0
  out=$(sh -c "$run" </dev/null 2>&1) || status=$?
  case $line in
    *--check*) [ "$status" -le 1 ] || { echo "$line: exit $status: $out" >&2; fail=1; } ;;
    *--status*) [ "$status" -eq 0 ] || { echo "$line: exit $status: $out" >&2; fail=1; } ;;
    *)
      [ "$status" -eq 0 ] || { echo "$line: exit $status: $out" >&2; fail=1; }
      case $out in *ran*|state*) ;; *) echo "$line: its command did not run: $out" >&2; fail=1 ;; esac ;;
  esac
done <"$work/lines"
[ -z "$(ls "$work/shared")" ] || { echo "lock files left in the shared folder: $(ls "$work/shared")" >&2; fail=1; }
[ "$fail" -eq 0 ] && echo "README examples ran"
exit "$fail"
