#!/usr/bin/env bash
# The playbook contrib/ansible/kaltor.yml against this machine:
#   ansible-playbook -i localhost, -c local
# with ansible-core in a Python virtual environment inside the build tree
# (from the package index, or else Debian's ansible-core unpacked into it),
# kaltor copied as a binary and run on two CPUs of this process's set. The
# run must pass, its records be fetched, kaltor-merge make one table and
# one JUnit file of them, and kaltor-report one HTML page. Skipped, with the
# reason, where ansible-core cannot be installed.
#
#   fleet_ansible_test.sh SOURCE_DIR BUILD_DIR KALTOR_BINARY
set -u
src=$1 build=$2 kaltor=$3
venv=$build/ansible-venv
work=$build/ansible-test
log=$build/ansible-install.log
skip() { echo "[  SKIPPED ] ansible: $*"; exit 0; }
fail() { echo "FAILED: $*"; exit 1; }

py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3) || skip "no python3 on this machine"

playbook=()
find_playbook() {
  if [ -x "$venv/bin/ansible-playbook" ]; then
    playbook=("$venv/bin/ansible-playbook")
  elif [ -f "$venv/deb/usr/bin/ansible-playbook" ]; then
    playbook=("$venv/bin/python" "$venv/deb/usr/bin/ansible-playbook")
  else
    return 1
  fi
  "${playbook[@]}" --version >/dev/null 2>&1
}

# Two CPUs of this process's set (the lane ctest gives this test).
cpus=$("$py" -c 'import os; c = sorted(os.sched_getaffinity(0)); print("+".join(map(str, c[:2])) if len(c) >= 2 else "")')
[ -n "$cpus" ] || skip "needs two CPUs in the CPU set"

# Where ansible-core can come from: the package index for pip, or a Debian
# mirror for apt-get download (through the proxy the environment or apt
# names). Each is asked for a connection for under a second, all at once,
# so that a machine with neither skips at once instead of after the
# timeouts of pip and apt.
sources() {
  local index=${PIP_INDEX_URL:-https://pypi.org/simple}
  local deb aptproxy
  deb=$(apt-get download --print-uris ansible-core 2>/dev/null | sed -n "1s/^'\([^']*\)'.*/\1/p")
  aptproxy=$(apt-config dump 2>/dev/null | sed -n 's/^Acquire::http::Proxy "\(.*\)";$/\1/p')
  timeout 2 "$py" - "pip=${HTTPS_PROXY:-${https_proxy:-$index}}" \
    ${deb:+"apt=${aptproxy:-${http_proxy:-$deb}}"} <<'PROBE'
import socket, sys, threading, time, urllib.parse
def probe(item):
    name, url = item.split("=", 1)
    u = urllib.parse.urlsplit(url if "//" in url else "http://" + url)
    try:
        socket.create_connection((u.hostname, u.port or (443 if u.scheme == "https" else 80)),
                                 timeout=0.8).close()
        print(name, flush=True)
    except (OSError, TypeError, ValueError):
        pass
ts = [threading.Thread(target=probe, args=(a,), daemon=True) for a in sys.argv[1:]]
for t in ts: t.start()
end = time.monotonic() + 0.9
for t in ts: t.join(max(0, end - time.monotonic()))
PROBE
}

if ! find_playbook; then
  have=$(sources)
  [ -n "$have" ] || skip "ansible-core cannot be had here: neither pip's package index nor a Debian mirror with ansible-core answers"
  rm -rf "$venv"
  : > "$log"
  "$py" -m venv "$venv" >>"$log" 2>&1 ||
    skip "cannot make a Python virtual environment ($py -m venv: $(tail -1 "$log"))"
  if ! { [[ $have == *pip* ]] &&
         timeout 300 "$venv/bin/pip" install -q --retries 1 --timeout 20 ansible-core >>"$log" 2>&1; }; then
    # No package index reachable: Debian's ansible-core and the modules it
    # needs, unpacked into the environment (nothing installed system-wide).
    mkdir -p "$venv/debs" "$venv/deb"
    (cd "$venv/debs" && timeout 300 apt-get download ansible-core python3-jinja2 \
      python3-markupsafe python3-yaml python3-packaging python3-resolvelib \
      python3-cryptography python3-cffi-backend) >>"$log" 2>&1 ||
      skip "ansible-core could not be installed: no package index for pip and no Debian package (see $log)"
    for d in "$venv"/debs/*.deb; do dpkg-deb -x "$d" "$venv/deb" || skip "cannot unpack $d"; done
    site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
    echo "$venv/deb/usr/lib/python3/dist-packages" > "$site/debian-ansible.pth"
  fi
  find_playbook || skip "ansible-playbook does not start (see $log)"
fi
echo "ansible: $("${playbook[@]}" --version | head -1)"

rm -rf "$work"
mkdir -p "$work"
export ANSIBLE_HOME=$work/home ANSIBLE_LOCAL_TEMP=$work/tmp ANSIBLE_REMOTE_TEMP=$work/tmp
export ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0

# The playbook's arguments use --duration and --junit; a kaltor without
# them runs one pass with -t and -j instead.
extra=()
if "$kaltor" --duration 1 --junit "$work/probe.xml" -h >/dev/null 2>&1; then
  extra=(-e kaltor_duration=5 -e kaltor_time_limit=120)
else
  echo "this kaltor has no --duration/--junit yet: kaltor_args='-t 120 -j'"
  extra=(-e '{"kaltor_args": "-t 120 -j"}' -e kaltor_time_limit=120)
fi

"${playbook[@]}" -i localhost, -c local "$src/contrib/ansible/kaltor.yml" \
  -e kaltor_install=binary -e "kaltor_binary=$kaltor" \
  -e "kaltor_results_dir=$work/results" -e "kaltor_remote_dir=$work/remote" \
  -e "kaltor_suboptions=method=SharedMemory,M=$cpus" \
  -e "ansible_python_interpreter=$venv/bin/python" "${extra[@]}" 2>&1 | tee "$work/playbook.log"
rc=${PIPESTATUS[0]}
[ "$rc" -eq 0 ] || fail "ansible-playbook ended with $rc"

records=$work/results/hosts/localhost/kaltor.jsonl
[ -s "$records" ] || fail "no records fetched at $records"
[ ! -e "$work/remote" ] || fail "the work directory was left on the host"
"$py" - "$records" "$work/results/kaltor-fleet.xml" "$work/results/kaltor-fleet.html" <<'PY' ||
import json, re, sys, xml.etree.ElementTree as ET
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
final = lines[-1]
assert final.get("type") == 0 and final.get("status") == 0, final
root = ET.parse(sys.argv[2]).getroot()
suites = root.findall("testsuite")
assert [s.get("name") for s in suites] == ["localhost"], [s.get("name") for s in suites]
assert suites[0].get("failures") == "0", ET.tostring(suites[0])
page = open(sys.argv[3], encoding="utf-8").read()
rows = [(re.sub(r"<[^>]+>", "", h).split()[0], v) for h, v in re.findall(
    r'<td class="host">(.*?)<div.*?<span class="badge \w+">([^<]*)</span>', page, re.S)]
assert rows == [("localhost", "passed")], rows
assert "<script" not in page, "a script in the report"
print("records: %d lines, final status 0; JUnit: suite localhost, %s tests, 0 failures; "
      "report: %d bytes, localhost passed" % (len(lines), suites[0].get("tests"), len(page)))
PY
  fail "records, JUnit file or report not as expected"
echo "playbook run passed"
