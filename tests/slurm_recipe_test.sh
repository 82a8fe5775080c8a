#!/usr/bin/env bash
# The Slurm recipe of doc/reference.md ("Many machines at once"), run as written
# with stand-in sbatch and srun commands that run its steps on this
# machine, one node: the commands are the reference's, and only what Slurm
# itself would do is played by the stand-ins:
#   sbatch  reads the #SBATCH lines, refuses --array with --nodelist, fails
#           the job when the directory of --output does not exist (Slurm
#           does not make it), runs the batch script, and with --wait
#           returns its status;
#   srun    runs the step's command; without --cpu-bind=none it binds the
#           task to one CPU, as a task of a one-core allocation is bound.
# The recipe runs from a copy of the source tree (as it says: "cd kaltor"
# into the tree, build/kaltor, contrib/kaltor-merge); in that copy
# build/kaltor is the built binary, with --duration cut to 1 s and each case
# run once (--case-time 0, in place of the 10 s a case of a --duration run
# repeats its work): one pass of the default run, about 15 s on two CPUs.
#
#   slurm_recipe_test.sh SOURCE_DIR KALTOR_BINARY
set -u
src=$1
binary=$2
work=$(mktemp -d /tmp/kaltor_slurm_XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

cat > "$work/bin/sbatch" <<'STANDIN'
#!/usr/bin/env bash
# Stand-in sbatch: sbatch [--wait] [OPTIONS] SCRIPT
wait=0; opts=(); script=
while [ $# -gt 0 ]; do
  case $1 in
    --wait|-W) wait=1 ;;
    -*) opts+=("$1") ;;
    *) script=$1; shift; break ;;
  esac
  shift
done
[ -n "$script" ] && [ -f "$script" ] || { echo "sbatch: no batch script" >&2; exit 1; }
while read -r tag rest; do
  [ "$tag" = "#SBATCH" ] && for o in $rest; do opts+=("$o"); done
done < "$script"
output=slurm-%j.out; array=0; nodelist=0
for o in "${opts[@]}"; do
  case $o in
    --output=*) output=${o#--output=} ;;
    --array=*) array=1 ;;
    --nodelist=*|-w*) nodelist=1 ;;
  esac
done
if [ "$array" = 1 ] && [ "$nodelist" = 1 ]; then
  echo "sbatch (stand-in): --array with --nodelist asks every element for all of those nodes" >&2
  exit 1
fi
output=${output//%j/4242}; output=${output//%x/kaltor}; output=${output//%a/0}
dir=$(dirname "$output")
if [ ! -d "$dir" ]; then
  echo "sbatch (stand-in): the job fails: no directory $dir for its output" >&2
  exit 1
fi
echo "Submitted batch job 4242"
SLURM_JOB_ID=4242 SLURM_NNODES=1 bash "$script" > "$output" 2>&1 &
pid=$!
[ "$wait" = 1 ] || exit 0
wait "$pid"
rc=$?
[ "$rc" -eq 0 ] || echo "sbatch: error: Batch job submission failed: job 4242 ended with exit code $rc" >&2
exit "$rc"
STANDIN

cat > "$work/bin/srun" <<'STANDIN'
#!/usr/bin/env bash
# Stand-in srun: srun [OPTIONS] COMMAND [ARGS...]
bind=1
while [ $# -gt 0 ]; do
  case $1 in
    --cpu-bind=none) bind=0 ;;
    -*) ;;
    *) break ;;
  esac
  shift
done
if [ "$bind" = 1 ]; then
  first=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
  exec taskset -c "$first" "$@"
fi
exec "$@"
STANDIN

# A copy of the source tree, without its build, in $work/kaltor.
mkdir "$work/kaltor"
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/kaltor" -xf - ||
  { echo "cannot copy the source tree"; exit 1; }
mkdir -p "$work/kaltor/build"
cat > "$work/kaltor/build/kaltor" <<STANDIN
#!/usr/bin/env bash
# The built kaltor, each --duration cut to 1 s, each case run once.
args=()
while [ \$# -gt 0 ]; do
  if [ "\$1" = --duration ]; then args+=(--duration 1 --case-time 0); shift 2; continue; fi
  args+=("\$1"); shift
done
exec "$binary" "\${args[@]}"
STANDIN
chmod +x "$work/bin/sbatch" "$work/bin/srun" "$work/kaltor/build/kaltor"

# The recipe: the first indented block after the paragraph that starts
# with "Slurm:".
python3 - "$src/doc/reference.md" > "$work/recipe.sh" <<'PY' || exit 1
import sys
lines = open(sys.argv[1]).read().split("\n")
start = next(i for i, l in enumerate(lines) if l.startswith("Slurm:"))
i = start
while not lines[i].startswith("    "):
    i += 1
block = []
while i < len(lines) and (lines[i].startswith("    ") or lines[i] == ""):
    block.append(lines[i][4:])
    i += 1
print("\n".join(block).strip())
PY
echo "--- the recipe as doc/reference.md has it:"
cat "$work/recipe.sh"
echo "---"
cd "$work"
PATH="$work/bin:$PATH" bash -e recipe.sh > recipe.out 2>&1
rc=$?
cat recipe.out
[ "$rc" -eq 0 ] || { echo "the recipe ended with status $rc"; cat kaltor/burnin/*.log 2>/dev/null | tail -20; exit 1; }
cd "$work/kaltor"
host=$(hostname)
for f in "burnin/$host.jsonl" "burnin/$host.xml" "burnin/$host.state" burnin/fleet.xml; do
  [ -s "$f" ] || { echo "no $f"; ls -la burnin; exit 1; }
done
python3 - "burnin/$host.jsonl" "burnin/$host.state" <<'PY' || exit 1
import json, sys
recs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
final = recs[-1]
assert final.get("type") == 0 and final.get("status") == 0, final
run = next(r for r in recs if r.get("record") == "run")
assert run["duration_s"] == 1 and run["case_time_s"] == 0, run
state = json.loads(open(sys.argv[2]).read())
assert state["state"] == "ended" and state["how"] == "passed", state
print("node", run["host"], "passed on CPUs", run["selection"], "; state file:", state["state"], state["how"])
PY
echo "the Slurm recipe runs as written"
