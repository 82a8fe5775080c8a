#!/usr/bin/env bash
# Every example command of the README, run as written on two CPUs: each
# line of a ```sh block that begins with `kaltor ` (or `./build/kaltor `)
# runs in a fresh directory, with `kaltor` on the PATH standing for the
# built binary, under taskset on the first two CPUs of this process's CPU
# set. It must end with the exit status its comment gives (`# exit status
# N`), 0 when it gives none.
#
# A burn-in example (`--duration`) runs its one pass with the duration cut
# to 1 s and each case repeating its work for 1 s (--case-time 1) instead
# of 10 s, its other options as written: 35 s instead of four minutes.
# Its line as written, values and all, must first be accepted by the
# binary and list its plan (-l runs nothing).
#
#   readme_examples_test.sh SOURCE_DIR KALTOR_BINARY
set -u
src=$1
binary=$2
work=$(mktemp -d /tmp/kaltor_readme_XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/list"
cat > "$work/bin/kaltor" <<STANDIN
#!/usr/bin/env bash
# The built kaltor; a --duration run cut to 1 s with cases of 1 s.
args=()
while [ \$# -gt 0 ]; do
  if [ "\$1" = --duration ]; then args+=(--duration 1 --case-time 1); shift 2; continue; fi
  args+=("\$1"); shift
done
exec "$binary" "\${args[@]}"
STANDIN
cat > "$work/list/kaltor" <<STANDIN
#!/usr/bin/env bash
# The built kaltor with the line's options as written, listing its plan.
exec "$binary" "\$@" -l
STANDIN
chmod +x "$work/bin/kaltor" "$work/list/kaltor"

cpus=$(python3 -c 'import os; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))')
case $cpus in
  *,*) ;;
  *) echo "[  SKIPPED ] the README's examples need two CPUs; this CPU set has $cpus"; exit 0 ;;
esac

mapfile -t examples < <(python3 - "$src/README.md" <<'PY'
import sys
inside = False
for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    stripped = line.strip()
    if stripped.startswith("```"):
        inside = (not inside) and stripped == "```sh"
        continue
    if inside and (stripped.startswith("kaltor ") or stripped.startswith("./build/kaltor ")):
        print(stripped)
PY
)
[ "${#examples[@]}" -gt 0 ] || { echo "no example commands found in $src/README.md"; exit 1; }

failed=0
n=0
for cmd in "${examples[@]}"; do
  n=$((n + 1))
  expect=0
  if [[ $cmd =~ \#.*exit\ status\ ([0-9]+) ]]; then expect=${BASH_REMATCH[1]}; fi
  dir="$work/example$n"
  mkdir "$dir"
  mkdir -p "$dir/build" && ln -s "$work/bin/kaltor" "$dir/build/kaltor"
  if [[ $cmd == *--duration* ]]; then
    # As written, listing: accepted, a plan, and no file written.
    ldir="$work/list$n"
    mkdir -p "$ldir/build" && ln -s "$work/list/kaltor" "$ldir/build/kaltor"
    (cd "$ldir" && PATH="$work/list:$PATH" taskset -c "$cpus" bash -c "$cmd") > "$work/list$n.out" 2>&1
    rc=$?
    # The files a redirection of the line writes (kaltor -j ... > FILE) take
    # the plan; no other file may appear.
    allowed=build
    for f in $(grep -o '>[[:space:]]*[^[:space:]]*' <<<"$cmd" | sed 's/^>[[:space:]]*//'); do
      allowed="$allowed $f"
      [ -f "$ldir/$f" ] && cat "$ldir/$f" >> "$work/list$n.out"
    done
    extra=$(cd "$ldir" && for f in $(ls -A); do case " $allowed " in *" $f "*) ;; *) echo "$f" ;; esac; done)
    if [ "$rc" -ne 0 ] || ! grep -q "Selected: .*expected time" "$work/list$n.out" ||
       [ -n "$extra" ]; then
      echo "FAILED (status $rc, or no plan, or files written) as written, with -l: $cmd"
      tail -n 15 "$work/list$n.out"
      ls -A "$ldir"
      failed=1
      continue
    fi
  fi
  start=$(date +%s)
  (cd "$dir" && PATH="$work/bin:$PATH" taskset -c "$cpus" bash -c "$cmd") > "$dir/out" 2>&1
  rc=$?
  took=$(( $(date +%s) - start ))
  if [ "$rc" -eq "$expect" ]; then
    echo "ok     (status $rc, ${took} s) $cmd"
  else
    echo "FAILED (status $rc, expected $expect, ${took} s) $cmd"
    tail -n 15 "$dir/out"
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "every example of the README ran as written on CPUs $cpus"
exit "$failed"
