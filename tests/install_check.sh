#!/bin/sh
# make install and cmake --install on the built tree, into temporary
# directories: the binary and the manual page where PREFIX and DESTDIR say.
#   install_check.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kaltor_install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

check() {  # check ROOT: ROOT/bin/kaltor runs, ROOT/share/man/man1/kaltor.1 is the page
  [ -x "$1/bin/kaltor" ] || { echo "no executable $1/bin/kaltor"; exit 1; }
  cmp -s "$1/share/man/man1/kaltor.1" "$src/doc/kaltor.1" ||
    { echo "$1/share/man/man1/kaltor.1 missing or not doc/kaltor.1"; exit 1; }
  "$1/bin/kaltor" --version | grep -qx 'kaltor 1\.[0-9.]*' ||
    { echo "$1/bin/kaltor --version does not say its version"; exit 1; }
}

# make install with PREFIX and DESTDIR: nothing outside DESTDIR.
make -s -C "$src" install BUILD="$build" PREFIX=/opt/kaltor-test DESTDIR="$tmp/stage" >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; exit 1; }
check "$tmp/stage/opt/kaltor-test"
[ ! -e /opt/kaltor-test ] || { echo "make install wrote outside DESTDIR"; exit 1; }

# cmake --install with a prefix.
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/log" 2>&1 || { cat "$tmp/log"; exit 1; }
check "$tmp/prefix"
echo "installed and checked: make install (PREFIX, DESTDIR), cmake --install --prefix"
