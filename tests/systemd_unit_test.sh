#!/bin/sh
# The burn-in unit as systemd reads it (systemd-analyze verify), and its
# ExecCondition as systemd would run it: the unit is not started once the
# state file says the burn-in ended, and is while it runs or before it.
#   systemd_unit_test.sh UNIT
set -u
unit=$1
if ! command -v systemd-analyze > /dev/null 2>&1; then
  echo "[  SKIPPED ] no systemd-analyze here (Debian's systemd package has it)"
  exit 0
fi
out=$(timeout 60 systemd-analyze verify "$unit" 2>&1)
rc=$?
[ -n "$out" ] && printf '%s\n' "$out"
[ "$rc" -eq 0 ] || { echo "systemd-analyze verify failed ($rc)"; exit 1; }
# verify reports the unit's own problems as warnings too.
if printf '%s\n' "$out" | grep -q "$(basename "$unit")"; then
  echo "systemd-analyze verify warns about the unit"; exit 1
fi

tmp=$(mktemp -d /tmp/kaltor_unit_XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# The condition's words as systemd splits and unquotes them (quotes and C
# escapes, as POSIX shell words are here), the state file moved to $tmp.
line=$(sed -n 's/^ExecCondition=//p' "$unit" | sed "s|/var/lib/kaltor/state|$tmp/state|g")
[ -n "$line" ] || { echo "no ExecCondition"; exit 1; }
printf '%s\n' "$line" > "$tmp/condition"
condition() {
  python3 -c 'import shlex, subprocess, sys
sys.exit(subprocess.call(shlex.split(open(sys.argv[1]).read())))' "$tmp/condition"
}
check() {  # WHAT STATUS-WANTED
  condition; got=$?
  [ "$got" -eq "$2" ] || { echo "ExecCondition with $1: status $got, not $2"; exit 1; }
}
check "no state file" 0
printf '{"run":"h-1-2","state":"running","pid":7,"pass":3}\n' > "$tmp/state"
check "a burn-in that never ended" 0
printf '{"run":"h-1-2","state":"between","pid":7,"pass":3}\n' > "$tmp/state"
check "a burn-in between cases" 0
printf '{"run":"h-1-2","state":"ended","how":"passed","pid":7,"pass":9}\n' > "$tmp/state"
check "a burn-in that ended" 1
# ExecStart as systemd would run it ($$ is a $; the options from the
# environment file): kaltor, found on PATH, with the burn-in's options,
# its records appended to the records file.
sed -n 's/^ExecStart=//p' "$unit" | sed -e 's/\$\$/$/g' -e "s|/var/lib/kaltor|$tmp|g" > "$tmp/start"
mkdir "$tmp/bin"
printf '#!/bin/sh\necho "kaltor $*"\n' > "$tmp/bin/kaltor"
chmod +x "$tmp/bin/kaltor"
set -a
. "$(dirname "$unit")/kaltor-burnin.env"
set +a
for boot in 1 2; do
  PATH="$tmp/bin:$PATH" python3 -c 'import shlex, subprocess, sys
sys.exit(subprocess.call(shlex.split(open(sys.argv[1]).read())))' "$tmp/start" ||
    { echo "ExecStart failed"; exit 1; }
done
want="kaltor --resume --duration $KALTOR_DURATION --state-file $tmp/state -j $KALTOR_OPTIONS"
[ "$(grep -c -x -F -e "$want" "$tmp/records.jsonl")" -eq 2 ] ||
  { echo "records.jsonl holds:"; cat "$tmp/records.jsonl"; echo "not twice: $want"; exit 1; }
echo "the unit verifies, starts kaltor --resume appending its records, and is not started once its burn-in ended"
