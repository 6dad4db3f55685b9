#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks the sandbox: inside, the fixed paths are its own and a container
# made from the sample template runs; afterwards the host shows no trace.
set -euo pipefail
run=$1
name=sbx$$
fail() { echo "FAIL: $*" >&2; exit 1; }

[[ ! -e /flash ]] || fail "/flash exists on the host before the test"

inner=$(cat <<'INNER'
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
name=$1
[[ -S /dev/log ]] || fail "no /dev/log"
grep -qx 'lxc.lxcpath = /flash/containers' /etc/lxc/lxc.conf || fail "lxc.lxcpath"
[[ -d /var/log/lxc && -d /flash/containers ]] || fail "sandbox directories"
logger -t sbxtest "trailing blank kept "
for _ in $(seq 50); do grep -q 'sbxtest: trailing blank kept $' "$ORVO_SANDBOX_SYSLOG" && break; sleep 0.1; done
grep -q 'user.notice sbxtest: trailing blank kept $' "$ORVO_SANDBOX_SYSLOG" || fail "system log not captured exactly"
/usr/bin/orvo_container_manage bridge "$name"
[[ $(cat "$ORVO_SANDBOX_MANAGE_LOG") == "bridge $name" ]] || fail "management script not recorded"
lxc-create -n "$name" -t /usr/bin/orvo_container_template >/dev/null
lxc-start -n "$name"
lxc-wait -n "$name" -s RUNNING -t 10 || fail "container did not start"
for controller in pids cpuacct memory; do
  [[ -d /sys/fs/cgroup/$controller/lxc.payload.$name ]] || fail "no $controller control group"
done
[[ -z $(ip -o link show | grep -v ': lo:') ]] || fail "host interfaces visible"
# Left running on purpose: the sandbox must stop it.
echo "$ORVO_SANDBOX"
INNER
)
# Two sandboxes at once, each with a container of the same name: each has
# its own control groups, so neither sees nor removes the other's.
second=$(mktemp)
"$run" -- bash -c "$inner" inner "$name" >"$second" &
second_pid=$!
sandbox=$("$run" -- bash -c "$inner" inner "$name")
wait "$second_pid" || fail "the second sandbox failed"
other=$(cat "$second"); rm -f "$second"
[[ -n $sandbox && ! -e $sandbox ]] || fail "sandbox directory $sandbox left behind"
[[ -n $other && ! -e $other && $other != "$sandbox" ]] || fail "second sandbox directory $other"
# Other sandboxes remove their groups meanwhile, and find says so of a
# directory that went while it looked (status 1): only what it found counts.
leftover=$(find /sys/fs/cgroup -maxdepth 3 -type d -name "$(basename "$sandbox")" 2>/dev/null || true)
[[ -z $leftover ]] || fail "sandbox control groups left behind: $leftover"
[[ ! -e /flash ]] || fail "/flash appeared on the host"
leftover=$(find /sys/fs/cgroup -maxdepth 4 -type d \( -name "lxc.payload.$name" -o -name "lxc.monitor.$name" \) 2>/dev/null || true)
[[ -z $leftover ]] || fail "control groups left behind: $leftover"
[[ -z $(pgrep -f "lxc-start.*$name" || true) ]] || fail "container processes left behind"

# The command runs in the directory it was started from.
[[ $(cd "$(dirname "$run")" && "$run" -- sh -c 'ls sandbox-run && pwd') == "sandbox-run"$'\n'"$(cd "$(dirname "$run")" && pwd)" ]] ||
  fail "the working directory was not kept"

# The command's exit status is the sandbox's.
set +e
"$run" -- sh -c 'exit 3'
status=$?
set -e
[[ $status -eq 3 ]] || fail "exit status $status, want 3"
echo "sandbox: ok"
