#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# tenant_bench.sh [ROUNDS_1 [ROUNDS_100]]: what an unprivileged container
# costs. N containers (N = 1, then 100) are created and started the
# product's way: N records written to the store back to back (name, then
# state 1), the daemon creating each from the template and starting it,
# timed until LXC reports all N RUNNING. Three templates in turn in every
# round, so that they share the machine's noise:
#   privileged  the template as it was before containers were unprivileged
#               (from git: no id map, no confinement, no bounds);
#   idmapped    the shipped template, root file system mounted idmapped;
#   chown       the shipped template, ownership changed at creation.
# Prints every round, then the median of each and its ratio to the
# privileged one. Run by hand inside the sandbox, from a quiet machine:
#   ORVO_BUILD_DIR=BUILD tests/sandbox/sandbox-run -- bench/tenant/tenant_bench.sh 7 3
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
rounds_1=${1:-7}
rounds_100=${2:-3}
lxcpath=/flash/containers
# The last template of main that made privileged containers.
privileged_commit=09305ff
work=$ORVO_SANDBOX/tenant_bench
mkdir -p "$work" "$lxcpath"

shipped=$top/appliance/orvo_container_template
git -C "$top" show "$privileged_commit:appliance/orvo_container_template" >"$work/privileged"
sed 's/^ownership=auto$/ownership=idmapped/' "$shipped" >"$work/idmapped"
sed 's/^ownership=auto$/ownership=chown/' "$shipped" >"$work/chown"
if ! grep -q '^ownership=idmapped$' "$work/idmapped" || ! grep -q '^ownership=chown$' "$work/chown"; then
  echo "tenant_bench: the shipped template has no ownership setting" >&2
  exit 1
fi
chmod 0755 "$work"/{privileged,idmapped,chown}

"$ORVO_VELDRIND" --socket "$VELDRIN_SOCKET" --memory &
store=$!
for _ in $(seq 100); do [[ -S $VELDRIN_SOCKET ]] && break; sleep 0.05; done
"$ORVO_CONTAINERD" &
daemon=$!
trap 'kill $daemon $store 2>/dev/null || true' EXIT
sleep 1

now_ms() { echo $(($(date +%s%N) / 1000000)); }
running() { lxc-ls -P "$lxcpath" --running -1 2>/dev/null | grep -c "^$1" || true; }
defined() { lxc-ls -P "$lxcpath" -1 2>/dev/null | grep -c "^$1" || true; }

# round FORM N: prints the milliseconds from the first write until all N
# run; removes them afterwards (untimed).
round() {
  local form=$1 n=$2 prefix i t0
  prefix=b${form:0:1}$RANDOM
  install -m 0755 "$work/$form" /usr/bin/orvo_container_template
  t0=$(now_ms)
  for i in $(seq "$n"); do
    "$ORVO_VELDRIN" set "/orvo-container/containers/$prefix-$i/name" "$prefix-$i" >/dev/null
    "$ORVO_VELDRIN" set "/orvo-container/containers/$prefix-$i/state" 1 >/dev/null
  done
  while [[ $(running "$prefix-") -lt $n ]]; do sleep 0.02; done
  echo $(($(now_ms) - t0))
  for i in $(seq "$n"); do "$ORVO_VELDRIN" prune "/orvo-container/containers/$prefix-$i" >/dev/null; done
  while [[ $(defined "$prefix-") -gt 0 ]]; do sleep 0.05; done
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for n in 1 100; do
  rounds=$rounds_1
  [[ $n -eq 1 ]] || rounds=$rounds_100
  : >"$work/privileged.$n" ; : >"$work/idmapped.$n" ; : >"$work/chown.$n"
  for r in $(seq "$rounds"); do
    line="N=$n round $r:"
    for form in privileged idmapped chown; do
      ms=$(round "$form" "$n")
      echo "$ms" >>"$work/$form.$n"
      line="$line $form ${ms} ms"
    done
    echo "$line"
  done
done

echo
printf '%5s %14s %14s %8s %14s %8s\n' N privileged_ms idmapped_ms ratio chown_ms ratio
for n in 1 100; do
  p=$(median <"$work/privileged.$n")
  i=$(median <"$work/idmapped.$n")
  c=$(median <"$work/chown.$n")
  printf '%5s %14s %14s %8.2f %14s %8.2f\n' "$n" "$p" "$i" "$(echo "$i / $p" | bc -l)" "$c" "$(echo "$c / $p" | bc -l)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
