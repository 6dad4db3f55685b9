#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# idle_store_calls.sh N [SECONDS]: what an idle orvo_containerd asks of the
# store. N containers are made through the store (their records written, the
# daemon creating each), then every system call of the daemon's threads is
# counted with strace -c -f for SECONDS (default 60) while nothing changes;
# printed: the calls on sockets (the store's connections) and all calls.
# Run by hand inside the sandbox:
#   tests/sandbox/sandbox-run -- bench/daemon/idle_store_calls.sh 10
#   tests/sandbox/sandbox-run -- bench/daemon/idle_store_calls.sh 100
# ORVO_CONTAINERD=PATH measures another build of the daemon the same way.
set -eu
n=${1:?usage: idle_store_calls.sh N [SECONDS]}
seconds=${2:-60}
lxcpath=/flash/containers
mkdir -p "$lxcpath"
"$ORVO_VELDRIND" --socket "$VELDRIN_SOCKET" --memory &
store=$!
until [ -S "$VELDRIN_SOCKET" ]; do sleep 0.1; done
"$ORVO_CONTAINERD" &
daemon=$!
until [ "$("$ORVO_VELDRIN" watches | grep -c " $daemon\$" || true)" -ge 5 ]; do sleep 0.1; done

for i in $(seq 1 "$n"); do
  "$ORVO_VELDRIN" set "/orvo-container/containers/i$i/name" "i$i" &
done
wait $(jobs -p | grep -v -e "^$store\$" -e "^$daemon\$") 2>/dev/null || true
while :; do
  made=$(ls -d "$lxcpath"/i*/rootfs/bin/busybox 2>/dev/null | wc -l)
  busy=$(grep -l '^work ' /run/orvo_containerd/i* 2>/dev/null | wc -l || true)
  [ "$made" -ge "$n" ] && [ "$busy" -eq 0 ] && break
  sleep 0.2
done
sleep 2 # the last creation's child reaped

out=$(mktemp)
strace -c -f -o "$out" -p "$daemon" &
tracer=$!
sleep "$seconds"
kill -INT "$tracer"
wait "$tracer" || true
echo "N=$n containers, ${seconds} s idle, daemon $ORVO_CONTAINERD"
echo "socket calls (store): $(awk '$NF ~ /^(connect|sendto|sendmsg|recvfrom|recvmsg|socket)$/ { s += $4 } END { print s + 0 }' "$out")"
echo "all calls: $(awk '$NF == "total" { s = $4 } END { print s + 0 }' "$out")"
cat "$out"
rm -f "$out"
kill "$daemon"
wait "$daemon" || true
kill "$store"
