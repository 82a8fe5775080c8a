#!/bin/sh
# tools/check-kmsg-guard passes on the tests as they are, and flags a test
# line that writes the machine's kernel log without the guard.
#   kmsg_guard_test.sh SOURCE_DIR
set -u
src=$1
sh "$src/tools/check-kmsg-guard" "$src/tests" || exit 1
tmp=$(mktemp -d /tmp/kaltor_guard_XXXXXX)
trap 'rm -rf "$tmp"' EXIT
log=/dev/km; log=${log}sg  # the machine's log, named so that this file does not name it
printf '#!/bin/sh\n# a comment may name %s\n' "$log" > "$tmp/quiet.sh"
sh "$src/tools/check-kmsg-guard" "$tmp" > /dev/null || { echo "a comment was flagged"; exit 1; }
printf '#!/bin/sh\necho "<3>mce: fake" > %s\n' "$log" > "$tmp/loud.sh"
if sh "$src/tools/check-kmsg-guard" "$tmp" > "$tmp/out" 2>&1; then
  echo "an unguarded write to the kernel log was not flagged"; exit 1
fi
grep -q 'loud.sh:2:' "$tmp/out" || { cat "$tmp/out"; exit 1; }
echo "check-kmsg-guard flags unguarded lines"
