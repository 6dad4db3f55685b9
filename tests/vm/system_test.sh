#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The packages as an operator installs them, on a Debian 12 machine booted
# under QEMU (systemd as PID 1, the unified control-group hierarchy only,
# AppArmor on): installed as README.Debian says, then the road of a few
# containers, usage against the kernel's own figures, a reboot, restarts of
# each service and a reinstall under a running container, a start that
# fails, a stop across a restart of the daemon, and a purge. Each step is
# one line of the results table at the end; the test fails when a step
# does that is not listed as pending below.
#
# Usage: system_test.sh DEB_DIR CACHE_DIR STATE_DIR
# STATE_DIR keeps the machine's disk and serial log (serial.log) after the
# run. Exits 77 when the machine cannot be made (no archive, no cache).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Checks whose mend is another change that has not landed yet: the check
# runs and is shown as PENDING with its reason, and does not fail the
# test. Remove a line when its change lands.
declare -A pending=(
)

debs=$(cd "$1" && pwd)
cache=$2
state=$3
vm=$here/vm.sh
lxcpath=/flash/containers
total_start=$SECONDS

image=$("$here/vm_image.sh" "$debs" "$cache") || exit $?
rm -rf "$state"
mkdir -p "$state"
trap '"$vm" kill "$state"' EXIT
# shellcheck source=vm_steps.sh
. "$here/vm_steps.sh"

# ---- the steps ------------------------------------------------------
# Starts and stops wait longer than the command's defaults: an emulated
# machine on a busy host takes its time, and a start that fails is only
# reported once the daemon has given up its attempts.

step_create() {
    g 'for c in web1 web2 busy1 bad1 slow1; do orvo-container create $c || exit 1; done; orvo-container list --names' ||
        return 1
    # busy1 spins one processor and holds 40 MB of anonymous memory (dd's
    # buffer, waiting on a pipe nobody reads); bad1 has no init; slow1
    # ignores its clean shutdown request (busybox init rereads its inittab
    # on SIGHUP), so only a forced stop ends it.
    g "printf '%s\n' '::respawn:/bin/sh -c \"while :; do :; done\"' \
          '::respawn:/bin/sh -c \"dd if=/dev/zero bs=40M count=1 2>/dev/null | sleep 100000\"' \
          >> $lxcpath/busy1/rootfs/etc/inittab &&
       rm $lxcpath/bad1/rootfs/sbin/init &&
       echo 'lxc.signal.halt = SIGHUP' >> $lxcpath/slow1/config"
}

step_bridge_group() {
    local out
    out=$(g 'orvo-container set web1 bridge-group 7 2>&1') && fail "a bridge group without its bridge was accepted: $out"
    echo "    without br7: $out"
    g 'ip link add br0 type bridge && ip link set br0 up && orvo-container set web1 bridge-group 0 &&
       test "$(orvo-container get web1 bridge-group)" = 0' || return 1
    gwait "management script run for web1's bridge group" 60 \
        'journalctl -t orvo_container_manage | grep -q "bridge group of container web1"'
}

step_start() {
    g 'orvo-container start web1 --timeout=120' || return 1
    [[ $(lxc_state web1) == RUNNING ]] || fail "web1 is not running"
}

step_list() {
    local out
    out=$(g 'orvo-container list --json') || return 1
    [[ $(json '[c["enabled"], c["running"]] == [True, True] if (c := next(x for x in j if x["name"] == "web1")) else 0' <<<"$out") == True ]] ||
        fail "list does not show web1 enabled and running: $out"
}

step_show() {
    local out pid
    out=$(g 'orvo-container show web1 --json') || return 1
    pid=$(lxc_pid web1)
    [[ $(json 'j["running"] and j["pid"]' <<<"$out") == "$pid" ]] ||
        fail "show does not give web1 running with LXC's pid $pid: $out"
    [[ $(json 'j["bridge_group"]' <<<"$out") == 0 ]] || fail "show lost the bridge group: $out"
}

step_top() {
    local out
    out=$(g 'orvo-container top --json --interval=1') || return 1
    [[ $(json '[c["name"] for c in j["containers"]]' <<<"$out") == *"'web1'"* ]] ||
        fail "top does not list web1: $out"
}

step_events() {
    local out
    g 'rm -f /root/events.log; setsid orvo-container events --json >/root/events.log 2>&1 </dev/null &
       echo $! >/root/events.pid; sleep 3;
       orvo-container start web2 --timeout=120 && orvo-container stop web2 --timeout=150; sleep 3; kill $(cat /root/events.pid)' ||
        return 1
    out=$(g 'cat /root/events.log')
    echo "$out" | grep '"web2"' | sed 's/^/    /'
    local seen
    seen=$(grep '"web2"' <<<"$out" | python3 -c '
import json, sys
print(" ".join(e["event"] for e in map(json.loads, sys.stdin) if e["event"] in ("started", "stopped", "start failed")))')
    [[ $seen == "started stopped" ]] || fail "events of web2's start and stop: '$seen'"
}

step_stop_start() {
    g 'orvo-container stop web1 --timeout=150 && test "$(lxc-info -P /flash/containers -n web1 -sH)" = STOPPED &&
       orvo-container start web1 --timeout=120 && test "$(lxc-info -P /flash/containers -n web1 -sH)" = RUNNING'
}

step_groups() {
    local out
    out=$(g 'cat /proc/$(systemctl show -p MainPID --value orvo_containerd)/cgroup;
             cat /proc/$(lxc-info -P /flash/containers -n web1 -pH)/cgroup') || return 1
    echo "$out" | sed 's/^/    /'
    [[ $(sed -n 1p <<<"$out") == "0::/orvo.slice/orvo_containerd.service" ]] ||
        fail "the daemon is not in its service's group in orvo.slice"
    [[ $(sed -n 2p <<<"$out") == 0::/lxc.payload.web1* ]] || fail "web1's init is not in LXC's group"
}

# Runs the reports while busy1 runs, beside the kernel's figures of the same
# interval: cpu.stat's usage over the wall-clock time and the processors,
# and memory.current.
usage_sample() {
    g "cd /sys/fs/cgroup/lxc.payload.busy1 &&
       u0=\$(awk '/^usage_usec/ {print \$2}' cpu.stat); t0=\$(date +%s%N);
       $1 >/root/usage.json;
       u1=\$(awk '/^usage_usec/ {print \$2}' cpu.stat); t1=\$(date +%s%N);
       echo \$(( (u1 - u0) * 1000 )) \$((t1 - t0)) \$(nproc) \$(cat memory.current); cat /root/usage.json"
}

# within WHAT GOT WANT: GOT is within 10 % of WANT.
within() {
    python3 -c "import sys; got, want = $2, $3; sys.exit(0 if abs(got - want) <= 0.1 * want else 1)" && return 0
    echo "    $1: $2, the kernel's $3 (more than 10 % apart)"
    return 1
}

# usage_agrees WHAT COMMAND PATH: runs COMMAND (top or show, JSON) beside
# the kernel's figures; PATH leads to busy1's usage in its output. A report
# that samples a share of the interval sees the guest's scheduling as
# noise, so a sample that disagrees is taken again, twice at most; a
# figure that is wrong every time (counted twice, in the wrong unit) fails.
usage_agrees() {
    local out report used_ns wall_ns procs current cpu mem want ok
    for _ in 1 2 3; do
        out=$(usage_sample "$2") || return 1
        read -r used_ns wall_ns procs current <<<"$(head -1 <<<"$out")"
        report=$(tail -n +2 <<<"$out")
        cpu=$(json "$3[\"cpu_percent\"]" <<<"$report") || return 1
        mem=$(json "$3[\"memory_bytes\"]" <<<"$report") || return 1
        want=$(python3 -c "print(round(100.0 * $used_ns / $wall_ns / $procs, 2))")
        echo "    $1: cpu $cpu % (cpu.stat $want %), memory $mem (memory.current $current)"
        ok=0
        within "$1's cpu_percent" "$cpu" "$want" || ok=1
        within "$1's memory_bytes" "$mem" "$current" || ok=1
        ((ok == 0)) && return 0
    done
    return 1
}

step_usage() {
    g 'orvo-container start busy1 --timeout=120' || return 1
    gwait "busy1's 40 MB" 120 \
        'test $(cat /sys/fs/cgroup/lxc.payload.busy1/memory.current) -gt 40000000' || return 1
    g 'cat /sys/fs/cgroup/lxc.payload.busy1/memory.stat' >"$state/busy1.memory.stat"
    local ok=0
    usage_agrees top 'orvo-container top --json --interval=5' \
        'next(c for c in j["containers"] if c["name"] == "busy1")' || ok=1
    # show measures half a second within the kernel's longer interval: only
    # a load this steady can be compared.
    usage_agrees show 'orvo-container show busy1 --json' 'j["usage"]' || ok=1
    return $ok
}

step_json_two_decimals() {
    local out
    out=$(g 'orvo-container top --json --interval=1; orvo-container show busy1 --json') || return 1
    if grep -E -o '"cpu_percent": ?-?[0-9]+\.[0-9]{3,}' <<<"$out"; then
        fail "a percentage with more than two decimals"
    fi
}

step_busy_stop() {
    g 'orvo-container stop busy1 --timeout=150'
}

step_reboot() {
    # web1 enabled and running, web2 disabled and stopped.
    g 'orvo-container list' | sed 's/^/    /'
    "$vm" reboot "$state" || return 1
    gwait "web1 running after the reboot" 180 \
        'test "$(lxc-info -P /flash/containers -n web1 -sH)" = RUNNING' || return 1
    # What the boot's autostart had to do is done once its unit is.
    gwait "the autostart unit done" 180 \
        'systemctl show -p ActiveState --value orvo-container-autostart | grep -qx active' || return 1
    local out
    out=$(g 'orvo-container list --names; lxc-info -P /flash/containers -n web2 -sH') || return 1
    echo "$out" | tr '\n' ' '
    echo
    [[ $(tail -1 <<<"$out") == STOPPED ]] || fail "the disabled web2 runs after the reboot"
    [[ $(head -n -1 <<<"$out" | sort | tr '\n' ' ') == "bad1 busy1 slow1 web1 web2 " ]] ||
        fail "records lost in the reboot"
}

# keeps_running WHAT COMMAND: COMMAND leaves web1's init as it was, and the
# daemon then starts and stops web2 on its wish.
keeps_running() {
    local before after
    before=$(lxc_pid web1)
    [[ -n $before ]] || fail "web1 does not run before $1"
    g "$2" | tail -3 | sed 's/^/    /'
    after=$(lxc_pid web1)
    [[ $before == "$after" ]] || fail "web1's init was $before before $1, now '$after'"
    g 'orvo-container start web2 --timeout=120 && orvo-container stop web2 --timeout=150' || fail "the daemon did not act on web2 after $1"
}

step_restart_store() {
    keeps_running "restarting the store" 'systemctl restart veldrind'
}

step_restart_daemon() {
    keeps_running "restarting the daemon" 'systemctl restart orvo_containerd'
}

step_reinstall() {
    keeps_running "reinstalling the packages" \
        "cd /root/debs && DEBIAN_FRONTEND=noninteractive dpkg -i $(runtime_debs | tr '\n' ' ') 2>&1"
}

step_start_failure() {
    local out
    out=$(g 'orvo-container start bad1 --timeout=120 2>&1') && fail "start of a container without init succeeded: $out"
    echo "$out" | sed 's/^/    | /'
    [[ $(lxc_state bad1) != RUNNING ]] || fail "bad1 runs"
}

step_events_start_failed() {
    g 'rm -f /root/events.log; setsid orvo-container events --json >/root/events.log 2>&1 </dev/null &
       echo $! >/root/events.pid; sleep 3;
       orvo-container start bad1 --timeout=120 >/dev/null 2>&1; sleep 5; kill $(cat /root/events.pid)' || true
    local seen
    seen=$(g 'cat /root/events.log' | grep '"bad1"' | python3 -c '
import json, sys
print(" ".join(e["event"] for e in map(json.loads, sys.stdin) if e["event"] in ("started", "stopped", "start failed")))')
    echo "    bad1: '$seen'"
    [[ $seen == "start failed" ]] || fail "events of a start that failed: '$seen'"
}

step_start_failure_message() {
    local out
    out=$(g 'orvo-container stop bad1 --timeout=150 >/dev/null 2>&1; orvo-container start bad1 --timeout=120 2>&1')
    grep -q 'already running' <<<"$out" && fail "the later attempts' noise is shown"
    grep -q -i 'attempt' <<<"$out" || fail "the number of attempts is not said"
}

# Without the package apparmor, as where lxc came without its
# recommendations: the kernel's AppArmor is on, and LXC cannot make a
# container's own profile without apparmor_parser, so every start fails;
# the message must say what to install.
step_apparmor_hint() {
    local out
    out=$(g 'orvo-container stop bad1 --timeout=150 >/dev/null 2>&1; parser=$(command -v apparmor_parser) || exit 99;
             mv "$parser" "$parser.hidden"; orvo-container start web2 --timeout=120 2>&1; status=$?;
             mv "$parser.hidden" "$parser"; orvo-container stop web2 --timeout=150 >/dev/null 2>&1; exit $status')
    local status=$?
    echo "$out" | sed 's/^/    | /'
    ((status != 99)) || fail "no apparmor_parser in the machine"
    ((status != 0)) || fail "web2 started without apparmor_parser"
    grep -q 'apt install apparmor\|install apparmor\|package apparmor' <<<"$out" ||
        fail "the message does not say to install apparmor"
}

step_stop_across_restart() {
    g 'orvo-container stop bad1 --timeout=150 >/dev/null 2>&1; orvo-container start slow1 --timeout=120 &&
       orvo-container stop slow1 --no-wait && systemctl restart orvo_containerd' || return 1
    # The clean stop is ignored; the forced one comes 60 s after it was asked.
    gwait "forced stop of slow1 across the daemon's restart" 150 \
        'test "$(lxc-info -P /flash/containers -n slow1 -sH)" = STOPPED'
}

step_destroy_purge() {
    g "orvo-container list --names | xargs -r orvo-container destroy --force" || return 1
    # destroy returns once LXC no longer knows a container; the daemon may
    # still be removing its directory.
    local left
    # The template's claims on the containers' ids and their lock stay
    # until the purge.
    if ! gwait "container directories removed" 120 \
        "test -z \"\$(ls -A $lxcpath | grep -vx -e .orvo_container_ids -e .orvo_container_ids.lock)\""; then
        left=$(g "lxc-ls -P $lxcpath; ls -A $lxcpath")
        fail "containers left after destroy: $left"
    fi
    g "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $(runtime_debs | sed 's/_.*//' | tr '\n' ' ') 2>&1 | tail -3" ||
        return 1
    # Every file the packages held, and what they made at run time.
    local files
    files=$(for deb in $(runtime_debs); do dpkg-deb -c "$debs/$deb"; done |
        awk '$1 !~ /^d/ {print substr($6, 2)}' | sort -u | tr '\n' ' ')
    left=$(g "ls -d $files /etc/orvo /var/lib/veldrin /run/veldrin /var/lib/private/veldrin \
                    /var/lib/orvo-container $lxcpath/.orvo_container_ids $lxcpath/.orvo_container_ids.lock 2>/dev/null; grep '^root:' /etc/subuid /etc/subgid;
              dpkg -l | awk '/^[a-z][a-z] / && \$2 ~ /^(orvo|liborvo|veldrin|libveldrin|libinterface|libdebug-nestra|librilo)/ {print \$1, \$2}';
              systemctl list-unit-files | grep -e veldrind -e orvo; pgrep -a -f 'veldrind|orvo_containerd'") || true
    [[ -z $left ]] || fail "left after the purge: $left"
}

# ---- the run --------------------------------------------------------

"$vm" boot "$state" "$image" || exit 1
step machine "systemd as PID 1, cgroup v2 only, AppArmor on" step_machine
step install "apt install of the packages" step_install
step services "services enabled and active" step_services
step lxc_path "the documented LXC path set-up" step_lxc_path
step create "create web1 web2 busy1 bad1 slow1" step_create
step bridge_group "bridge group after creating br0" step_bridge_group
step start "start web1" step_start
step list "list" step_list
step show "show" step_show
step top "top" step_top
step events "events of web2's start and stop" step_events
step stop_start "stop web1, start it again" step_stop_start
step groups "daemon in its service's group, container in LXC's" step_groups
step usage "top and show agree with cpu.stat and memory.current" step_usage
step json_two_decimals "JSON percentages with two decimals" step_json_two_decimals
step busy_stop "stop busy1" step_busy_stop
step reboot "reboot: enabled runs, disabled stays, records kept" step_reboot
step restart_store "restart veldrind under a running container" step_restart_store
step restart_daemon "restart orvo_containerd under a running container" step_restart_daemon
step reinstall "dpkg -i of the same packages under a running container" step_reinstall
step start_failure "start of a container without init fails" step_start_failure
step events_start_failed "events of a start that failed" step_events_start_failed
step start_failure_message "a failed start's message" step_start_failure_message
step apparmor_hint "start without the package apparmor says what to install" step_apparmor_hint
step stop_across_restart "a stop asked just before the daemon restarts" step_stop_across_restart
step destroy_purge "destroy --force, purge: nothing left" step_destroy_purge

"$vm" stop "$state"
trap - EXIT
results_print
exit $failed
