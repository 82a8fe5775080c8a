#!/bin/sh
# make install and cmake --install on the built tree, into temporary
# directories: the binary (stripped by make install: under 2 MB), the
# manual page, and kaltor-merge and kaltor-report, which must run from
# where they are installed, where PREFIX and DESTDIR say.
#   install_check.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kaltor_install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

tools() {  # tools ROOT: both fleet tools run from ROOT/bin on the fixture fleet
  for t in kaltor-merge kaltor-report; do
    [ -x "$1/bin/$t" ] || { echo "no executable $1/bin/$t"; exit 1; }
    "$1/bin/$t" --help >"$tmp/help" 2>&1 || { cat "$tmp/help"; echo "$1/bin/$t --help failed"; exit 1; }
  done
  # A fleet with a failed host: status 1, a line per host, no traceback.
  rc=0
  (cd / && "$1/bin/kaltor-merge" "$src/tests/fixtures/fleet") >"$tmp/merge" 2>&1 || rc=$?
  [ "$rc" = 1 ] && ! grep -q Traceback "$tmp/merge" && grep -q '^alpha' "$tmp/merge" ||
    { cat "$tmp/merge"; echo "installed kaltor-merge: status $rc on the fixture fleet"; exit 1; }
  rc=0
  (cd / && "$1/bin/kaltor-report" -o "$tmp/report.html" "$src/tests/fixtures/fleet") >"$tmp/report" 2>&1 || rc=$?
  [ "$rc" -le 1 ] && grep -q '<html' "$tmp/report.html" ||
    { cat "$tmp/report"; echo "installed kaltor-report: status $rc, no page"; exit 1; }
  rm -f "$tmp/report.html"
}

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
tools "$tmp/stage/opt/kaltor-test"
[ ! -e /opt/kaltor-test ] || { echo "make install wrote outside DESTDIR"; exit 1; }
size=$(wc -c <"$tmp/stage/opt/kaltor-test/bin/kaltor")
[ "$size" -lt 2097152 ] || { echo "the installed kaltor is $size bytes: not stripped?"; exit 1; }

# cmake --install with a prefix.
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/log" 2>&1 || { cat "$tmp/log"; exit 1; }
check "$tmp/prefix"
tools "$tmp/prefix"
echo "installed and checked: make install (PREFIX, DESTDIR; kaltor $size bytes), cmake --install --prefix"
