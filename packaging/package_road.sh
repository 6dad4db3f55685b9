#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the road of one container with the programs and libraries of an
# unpacked package, as an operator would after installing it: the store,
# then the daemon, then orvo-container alone.
# Usage (inside tests/sandbox/sandbox-run): package_road.sh ROOT
set -euo pipefail
root=$1

libdirs=$(find "$root/usr/lib" -name 'liborvo_container.so*' -printf '%h\n' | sort -u | paste -sd:)
export LD_LIBRARY_PATH=$libdirs
cli=$root/usr/bin/orvo-container
name=pkg$RANDOM$$

wait_for() { # seconds command...
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}
# Outputs are read whole before they are searched: with pipefail, a grep -q
# that stops early would fail the pipe with the writer's SIGPIPE.
running() { [[ $("$cli" show "$name" --json) == *'"running" : true'* ]]; }
stopped() { ! running; }
watching() { [[ $("$root/usr/bin/veldrin" watches 2>/dev/null | grep -c orvo-container) == 5 ]]; }

"$root/usr/sbin/veldrind" --memory &
wait_for 10 test -S "$VELDRIN_SOCKET" || { echo "FAIL: veldrind did not start" >&2; exit 1; }
"$root/usr/sbin/orvo_containerd" &
wait_for 10 watching || { echo "FAIL: orvo_containerd did not watch the store" >&2; exit 1; }

"$cli" create "$name"
"$cli" set "$name" description "from the package"
"$cli" start "$name"
wait_for 30 running || { echo "FAIL: $name did not start" >&2; exit 1; }
report=$("$cli" top --once --interval=0.2)
grep -q "^$name " <<<"$report" || { echo "FAIL: top lacks $name" >&2; exit 1; }
"$cli" show "$name"
"$cli" stop "$name"
wait_for 70 stopped || { echo "FAIL: $name did not stop" >&2; exit 1; }
"$cli" destroy "$name"
names=$("$cli" list --names)
! grep -qx "$name" <<<"$names" || { echo "FAIL: $name still listed" >&2; exit 1; }
echo "road of $name with the packaged programs: done"
