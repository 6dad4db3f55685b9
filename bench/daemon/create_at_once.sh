#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# create_at_once.sh N...: N containers created at once through the store,
# against lxc-create one after another and all at once; with the daemon's
# resident memory and descriptors at the end of each round (peak sampled
# every 50 ms), and the processor time each way took (user and system, of
# every process it ran), which tells a machine busy with other work, where
# nothing can overlap, from work that waits on itself. Run by hand inside
# the sandbox, from a quiet machine:
#   tests/sandbox/sandbox-run -- bench/daemon/create_at_once.sh 1 10 50 100
set -eu
lxcpath=/flash/containers
mkdir -p "$lxcpath"
"$ORVO_VELDRIND" --socket "$VELDRIN_SOCKET" --memory &
store=$!
sleep 0.5
"$ORVO_CONTAINERD" &
daemon=$!
sleep 1
now() { date +%s.%N; }
tck=$(getconf CLK_TCK)
# Processor seconds of process $1 and of the children it has waited for.
cpu() { awk -v t="$tck" '{ sub(/.*\) /, ""); print ($12 + $13 + $14 + $15) / t }' "/proc/$1/stat"; }
since() { echo "$(cpu "$1") - $2" | bc; }
wait_made() { # name prefix, count
  local n
  while :; do
    n=$(ls -d "$lxcpath/$1"*/rootfs/bin/busybox 2>/dev/null | wc -l)
    [ "$n" -ge "$2" ] && ! ls /run/orvo_containerd/"$1"* >/dev/null 2>&1 && return
    sleep 0.05
  done
}
# writes_s: until the N writes were answered (N veldrin processes, started
# together; on a busy machine their starts take a good part of daemon_s).
printf '%5s %10s %9s %12s %12s %9s %6s %10s %10s %10s\n' N daemon_s writes_s serial_s parallel_s \
  rss_kib fds daemon_cpu serial_cpu par_cpu
for n in "$@"; do
  p=d$n
  rss=0 fds=0
  c0=$(cpu "$daemon")
  t0=$(now)
  for i in $(seq 1 "$n"); do "$ORVO_VELDRIN" set "/orvo-container/containers/$p-$i/name" "$p-$i" & done
  wait $(jobs -p | grep -v -e "^$store\$" -e "^$daemon\$") 2>/dev/null || true
  tw=$(echo "$(now) - $t0" | bc)
  while :; do
    r=$(awk '/VmRSS/{print $2}' /proc/$daemon/status); f=$(ls /proc/$daemon/fd | wc -l)
    [ "$r" -gt "$rss" ] && rss=$r; [ "$f" -gt "$fds" ] && fds=$f
    made=$(ls -d "$lxcpath/$p-"*/rootfs/bin/busybox 2>/dev/null | wc -l)
    [ "$made" -ge "$n" ] && ! ls /run/orvo_containerd/"$p-"* >/dev/null 2>&1 && break
    sleep 0.05
  done
  td=$(echo "$(now) - $t0" | bc)
  cd=$(since "$daemon" "$c0")
  c0=$(cpu $$)
  t0=$(now)
  for i in $(seq 1 "$n"); do lxc-create -q -n "s$n-$i" -t /usr/bin/orvo_container_template >/dev/null 2>&1; done
  ts=$(echo "$(now) - $t0" | bc)
  cs=$(since $$ "$c0")
  c0=$(cpu $$)
  t0=$(now)
  for i in $(seq 1 "$n"); do lxc-create -q -n "p$n-$i" -t /usr/bin/orvo_container_template >/dev/null 2>&1 & done
  wait $(jobs -p | grep -v -e "^$store\$" -e "^$daemon\$") 2>/dev/null || true
  tp=$(echo "$(now) - $t0" | bc)
  cp=$(since $$ "$c0")
  printf '%5s %10.2f %9.2f %12.2f %12.2f %9s %6s %10.2f %10.2f %10.2f\n' "$n" "$td" "$tw" "$ts" "$tp" \
    "$rss" "$fds" \
    "$cd" "$cs" "$cp"
done
kill "$daemon" "$store"
