# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash disable=SC2154 # the caller sets vm, state, debs, lxcpath, total_start
# What the tests on the installed packages share (sourced by
# system_test.sh and tenant_test.sh): one shell line in the guest, waits
# with the host's deadline, the results table of steps (a step listed in
# the caller's pending table runs and shows PENDING with its reason instead
# of failing the test), and the operator's first steps: the packages
# installed as README.Debian says, the LXC path set up.
#
# The caller sets vm (vm.sh), state (the machine's directory), debs (the
# packages), lxcpath, total_start and the associative array pending.

# g LINE: runs one shell line as root in the guest (600 s at most).
g() {
    "$vm" run "$state" --timeout "${g_timeout:-600}" -- "$1"
}

# gwait WHAT SECONDS LINE: waits until LINE succeeds in the guest. The
# deadline is the host's: an emulated guest's clock runs slow.
gwait() {
    local deadline=$((SECONDS + $2))
    until g_timeout=60 g "$3" >/dev/null 2>&1; do
        if ((SECONDS >= deadline)); then
            echo "    no $1 in $2 s"
            return 1
        fi
        sleep 2
    done
}

lxc_state() {
    g "lxc-info -P $lxcpath -n $1 -sH 2>/dev/null || echo NONE"
}

lxc_pid() {
    g "lxc-info -P $lxcpath -n $1 -pH 2>/dev/null"
}

# fail WHY: a check of the step failed; the step goes on with its other
# checks and is failed at its end.
fail() {
    echo "    $*"
    step_failed=1
    return 1
}

# json EXPRESSION: evaluates a Python expression over the JSON document on
# standard input, bound to j.
json() {
    python3 -c "import json, sys; j = json.load(sys.stdin); print($1)"
}

results=()
failed=0
# step NAME DESCRIPTION FUNCTION: runs FUNCTION and records its line.
step() {
    local name=$1 what=$2 fn=$3 start=$SECONDS status detail=""
    echo "---- $name: $what [$((SECONDS - total_start)) s]"
    step_failed=0
    if "$fn" && ((step_failed == 0)); then status=PASS; else status=FAIL; fi
    if [[ -n ${pending[$name]:-} ]]; then
        detail="pending: ${pending[$name]}"
        [[ $status == PASS ]] && detail+="; it passes now"
        status=PENDING
    elif [[ $status == FAIL ]]; then
        failed=1
    fi
    results+=("$(printf '%-8s %-24s %4d s  %s%s' "$status" "$name" "$((SECONDS - start))" "$what" \
        "${detail:+ ($detail)}")")
}

step_machine() {
    local facts
    facts=$(g 'readlink /proc/1/exe; stat -fc %T /sys/fs/cgroup; grep -c " cgroup " /proc/mounts;
               cat /sys/module/apparmor/parameters/enabled') || return 1
    echo "$facts" | sed 's/^/    /'
    [[ $(sed -n 1p <<<"$facts") == */systemd ]] || fail "PID 1 is not systemd"
    [[ $(sed -n 2p <<<"$facts") == cgroup2fs ]] || fail "/sys/fs/cgroup is not the unified hierarchy"
    [[ $(sed -n 3p <<<"$facts") == 0 ]] || fail "version 1 hierarchies are mounted"
    [[ $(sed -n 4p <<<"$facts") == Y ]] || fail "AppArmor is off"
}

# The packages an operator installs (the top-level README's list): no
# debug symbols, no development files.
runtime_debs() {
    local deb
    for deb in "$debs"/*.deb; do
        case $deb in *-dbgsym_* | *-dev_*) continue ;; esac
        echo "${deb##*/}"
    done
}

step_install() {
    # shellcheck disable=SC2046 # one file name a word, none with a blank
    tar -C "$debs" -cf - $(runtime_debs) | g 'rm -rf /root/debs && mkdir /root/debs && tar -C /root/debs -xf -' ||
        return 1
    g "cd /root/debs && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(runtime_debs | sed 's|^|./|' | tr '\n' ' ') 2>&1 | tail -5"
}

step_services() {
    local out
    out=$(g 'systemctl is-enabled veldrind orvo_containerd orvo-container-autostart;
             systemctl is-active veldrind orvo_containerd') || { echo "$out"; return 1; }
    echo "$out" | tr '\n' ' '
    echo
    [[ $(grep -c '^enabled$' <<<"$out") == 3 && $(grep -c '^active$' <<<"$out") == 2 ]] ||
        fail "not every service is enabled and active"
}

step_lxc_path() {
    g "mkdir -p $lxcpath && echo 'lxc.lxcpath = $lxcpath' >> /etc/lxc/lxc.conf &&
       test \"\$(lxc-config lxc.lxcpath)\" = $lxcpath && systemctl restart orvo_containerd &&
       systemctl is-active orvo_containerd"
}


# results_print: the results table; the caller exits with $failed.
results_print() {
    echo
    echo "==== results ($((SECONDS - total_start)) s; serial log $state/serial.log)"
    printf '%s\n' "${results[@]}"
}
