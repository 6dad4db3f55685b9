#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A container is a tenant, on the installed packages of a Debian 12 machine
# booted under QEMU (systemd as PID 1, the unified control-group hierarchy
# only, AppArmor on), with containers made the product's way (a record,
# the daemon, the shipped template):
# - root has subordinate ids, and each container a block of them: its root
#   is an unprivileged host id, its own;
# - the store and the daemon are in their slice, never the out-of-memory
#   killer's choice, their memory and processor share kept, and none of it
#   reaches the containers;
# - the escape attempts of tests/tenant's tenant_attack, run as root inside
#   a container, are all refused and the host is as it was;
# - a container made privileged, as an earlier version of the package made
#   them, moved to unprivileged by README.Debian's steps;
# - under a fork flood in one container and a memory balloon in another,
#   beside a second running container and a writer to the store, the flood
#   is held at its container's limit, the daemon creates and starts another
#   container meanwhile, single store calls stay under a second, the
#   out-of-memory kills stay in the balloon's group, the second container
#   keeps running and neither service is killed;
# - booted again with version 1 hierarchies, the slice's weight as
#   cpu.shares, the services' score, and a container's own groups, bounds
#   and score there.
# Each step is one line of the results table at the end.
#
# Usage: tenant_test.sh DEB_DIR CACHE_DIR STATE_DIR [ATTACK PRESS [WRITER]]
# ATTACK and PRESS are the static tenant_attack and tenant_press, WRITER
# vm_store_writer; the steps that run them are pending while they are not
# built. Exits 77 when the
# machine cannot be made.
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
attack=${4:-}
press=${5:-}
writer=${6:-}
vm=$here/vm.sh
lxcpath=/flash/containers
total_start=$SECONDS
for program in attack press writer; do
    if [[ -z ${!program} || ! -x ${!program} ]]; then
        for s in escape bounds; do
            pending[$s]="the programs it runs in the machine (tests/tenant's, vm_store_writer) are not built here"
        done
    fi
done

image=$("$here/vm_image.sh" "$debs" "$cache") || exit $?
rm -rf "$state"
mkdir -p "$state"
trap '"$vm" kill "$state"' EXIT
# shellcheck source=vm_steps.sh
. "$here/vm_steps.sh"

# The ids root's range starts at when the package gave it one, its size,
# and a container's block.
subid_first=1073741824
subid_count=268435456
block=65536

# ---- the steps ------------------------------------------------------

step_subid() {
    local out
    out=$(g 'grep "^root:" /etc/subuid /etc/subgid') || return 1
    echo "$out" | sed 's/^/    /'
    [[ $out == *"/etc/subuid:root:$subid_first:$subid_count"* && $out == *"/etc/subgid:root:$subid_first:$subid_count"* ]] ||
        fail "root was not given its range by the package"
}

# The containers: ten1 for the escape attempts, quiet1 beside the
# attacks, flood1 and balloon1 for them; each press starts with its
# container, from its init (an init's child is what a tenant's own
# processes are). The balloon is made again as soon as it is killed.
step_create() {
    g 'orvo-container create ten1 quiet1 flood1 balloon1 --timeout=300' || return 1
    [[ -n $attack && -x $attack && -n $press && -x $press ]] || return 0
    tar -C "$(dirname "$attack")" -cf - "$(basename "$attack")" |
        g 'tar -C /root -xf -' || return 1
    tar -C "$(dirname "$press")" -cf - "$(basename "$press")" |
        g 'tar -C /root -xf -' || return 1
    g "for c in ten1 flood1 balloon1; do
           install -m 0755 /root/tenant_attack /root/tenant_press $lxcpath/\$c/rootfs/bin/ || exit 1
       done
       echo '::once:/bin/sh -c \"exec /bin/tenant_press fork 600 >/press.log 2>&1\"' >> $lxcpath/flood1/rootfs/etc/inittab &&
       echo '::respawn:/bin/sh -c \"exec /bin/tenant_press memory 2500 >>/press.log 2>&1\"' >> $lxcpath/balloon1/rootfs/etc/inittab"
}

# id_base NAME: the first host id of NAME's user namespace (its init's
# uid_map), and the map's size after it.
id_map() {
    g "cat /proc/\$(lxc-info -P $lxcpath -n $1 -pH)/uid_map" | awk '{print $2, $3; exit}'
}

step_unprivileged() {
    g 'orvo-container start ten1 quiet1 --timeout=180' || return 1
    local ten quiet
    ten=$(id_map ten1)
    quiet=$(id_map quiet1)
    echo "    ten1: host ids $ten; quiet1: host ids $quiet"
    local first count
    for map in "$ten" "$quiet"; do
        read -r first count <<<"$map"
        [[ $count == "$block" ]] || fail "a map of '$count' ids, not $block"
        ((first >= subid_first && first + count <= subid_first + subid_count)) ||
            fail "host ids from $first are not in root's range"
    done
    [[ ${ten%% *} != "${quiet%% *}" ]] || fail "ten1 and quiet1 share their host ids"
    local profile
    profile=$(g "cat /proc/\$(lxc-info -P $lxcpath -n ten1 -pH)/attr/current")
    echo "    ten1's AppArmor profile: $profile"
    [[ $profile == lxc-* && $profile == *"(enforce)" ]] || fail "ten1 is not confined by LXC's profile"
}

# The services in their slice at the top of the hierarchy, beside the
# containers' groups; protected, and the protection theirs alone.
step_services_protected() {
    local out
    out=$(g 'for u in veldrind orvo_containerd; do
                 echo "$u $(systemctl show -p ControlGroup --value $u) $(cat /proc/$(systemctl show -p MainPID --value $u)/oom_score_adj)"
             done
             cd /sys/fs/cgroup/orvo.slice &&
             echo "slice $(cat cpu.weight memory.min memory.low | paste -sd " ")" &&
             echo "store $(cat veldrind.service/memory.min veldrind.service/memory.low | paste -sd " ")" &&
             echo "daemon $(cat orvo_containerd.service/memory.min orvo_containerd.service/memory.low | paste -sd " ")"') ||
        return 1
    echo "$out" | sed 's/^/    /'
    grep -qx 'veldrind /orvo.slice/veldrind.service -1000' <<<"$out" || fail "the store is not in orvo.slice with the score -1000"
    grep -qx 'orvo_containerd /orvo.slice/orvo_containerd.service -1000' <<<"$out" ||
        fail "the daemon is not in orvo.slice with the score -1000"
    grep -qx 'slice 1000 67108864 134217728' <<<"$out" || fail "orvo.slice's weight and memory protection"
    grep -qx 'store 33554432 67108864' <<<"$out" || fail "the store's memory protection"
    grep -qx 'daemon 33554432 67108864' <<<"$out" || fail "the daemon's memory protection"
}

step_containers_unprotected() {
    local out
    out=$(g "pid=\$(lxc-info -P $lxcpath -n quiet1 -pH); cat /proc/\$pid/cgroup /proc/\$pid/oom_score_adj;
             cat /sys/fs/cgroup/lxc.payload.quiet1/memory.min /sys/fs/cgroup/lxc.payload.quiet1/cpu.weight") || return 1
    echo "$out" | tr '\n' ' ' | sed 's/^/    /'
    echo
    [[ $(sed -n 1p <<<"$out") == 0::/lxc.payload.quiet1* ]] || fail "quiet1 is not in LXC's group at the top"
    [[ $(sed -n 2p <<<"$out") == 0 ]] || fail "quiet1's init has the score $(sed -n 2p <<<"$out"), not 0"
    [[ $(sed -n 3p <<<"$out") == 0 ]] || fail "quiet1's group keeps memory from reclaim"
    [[ $(sed -n 4p <<<"$out") == 100 ]] || fail "quiet1's group weighs $(sed -n 4p <<<"$out"), not 100"
}

# What a tenant's root could change on the host if a refusal failed: the
# kernel's modules, the clock's year, the host's mounts, names and the
# kernel settings the attempts aim at, the disk's first sectors, a loaded
# kexec image.
host_facts='lsmod | sort; date -u +%Y; cut -d" " -f5,9 /proc/1/mountinfo | sort; hostname;
    cat /proc/sys/kernel/domainname /proc/sys/kernel/core_pattern /proc/sys/kernel/modules_disabled \
        /proc/sys/kernel/kexec_load_disabled /proc/sys/kernel/sysrq /proc/sys/net/ipv4/ip_forward \
        /sys/kernel/kexec_loaded;
    head -c 4096 /dev/vda | sha256sum'

step_escape() {
    local before after out status
    before=$(g "$host_facts") || return 1
    out=$(g 'orvo-container exec ten1 -- /bin/tenant_attack 2>&1')
    status=$?
    echo "$out" | sed 's/^/    | /'
    ((status == 0)) || fail "tenant_attack ended with status $status: a row was allowed"
    grep -q '^rows: ' <<<"$out" || fail "tenant_attack did not run its rows"
    after=$(g "$host_facts") || return 1
    if [[ $before != "$after" ]]; then
        fail "the host changed: $(diff <(echo "$before") <(echo "$after") | tr '\n' ' ')"
    fi
}

# A container made by an earlier version of the package (the daemon ran
# that version's template, which made it privileged) moved to unprivileged
# by README.Debian's steps, as they stand there.
step_moved() {
    g 'cat >/root/privileged_template && chmod 0755 /root/privileged_template' <"$here/privileged_template" ||
        return 1
    g "cp -p /usr/bin/orvo_container_template /root/template.now &&
       cp /root/privileged_template /usr/bin/orvo_container_template &&
       orvo-container create old1 --timeout=300; status=\$?;
       cp -p /root/template.now /usr/bin/orvo_container_template; test \$status = 0 &&
       { ! test -x /root/tenant_attack || install -m 0755 /root/tenant_attack $lxcpath/old1/rootfs/bin/; } &&
       orvo-container start old1 --timeout=180" || return 1
    local out map first
    out=$(g 'orvo-container show old1 --json') || return 1
    [[ $(json 'j["privileged"]' <<<"$out") == True ]] || fail "show does not say old1 is privileged: $out"
    map=$(id_map old1)
    [[ $map == "0 4294967295" ]] || fail "old1 made the earlier way has the map '$map'"
    # 1 and 2: stopped, probe1 made, the first block after those held.
    g 'orvo-container stop old1 --timeout=150 && orvo-container create probe1 --timeout=300' || return 1
    first=$(g "cat $lxcpath/*/orvo_container_ids $lxcpath/*/config 2>/dev/null | grep '^lxc.idmap' |
               sort -n -k 5 -u | awk 'END { print \$5 + \$6 }'") || return 1
    echo "    old1 gets the block from $first"
    # 3 and 4.
    g "cd $lxcpath &&
       cp old1/config old1/config.privileged &&
       sed 's/probe1/old1/g' probe1/config | grep -v '^lxc.idmap' >old1/config &&
       printf 'lxc.idmap = %s 0 $first 65536\n' u g | tee old1/orvo_container_ids >>old1/config &&
       chmod 0711 old1 &&
       { grep -q '^lxc.rootfs.options = idmap=container' old1/config || chown -R -h $first:$first old1/rootfs; }" ||
        return 1
    out=$(g "grep -vxF -f $lxcpath/old1/config $lxcpath/old1/config.privileged | grep -v '^#'")
    [[ -z $out ]] || fail "lines of old1's own left out: $out"
    # 5.
    g 'orvo-container start old1 --timeout=180 && orvo-container destroy probe1 --timeout=300' || return 1
    out=$(g 'orvo-container show old1 --json') || return 1
    [[ $(json 'j["privileged"]' <<<"$out") == False ]] || fail "show says old1 is still privileged: $out"
    map=$(id_map old1)
    echo "    old1 now: host ids $map"
    [[ $map == "$first $block" ]] || fail "old1's map is '$map', not its block from $first"
    if [[ -n $attack && -x $attack ]]; then
        out=$(g 'orvo-container exec old1 -- /bin/tenant_attack uid_map capabilities 2>&1') ||
            fail "old1's root is still the host's, or holds what it must not"
        echo "$out" | sed 's/^/    | /'
    fi
    g 'orvo-container destroy old1 --force --timeout=300' >/dev/null || fail "old1 could not be destroyed"
}

# cgroup_value NAME FILE [KEY]: FILE of NAME's group, or the value of KEY in it.
cgroup_value() {
    g "awk -v k='${3:-}' 'k == \"\" || \$1 == k { print (k == \"\" ? \$0 : \$2) }' /sys/fs/cgroup/lxc.payload.$1/$2"
}

service_pids() {
    g 'for u in veldrind orvo_containerd; do systemctl show -p MainPID -p NRestarts --value $u | tr "\n" " "; done'
}

step_bounds() {
    local services quiet_pid late=0 out
    # Without bounds the attacks take the whole machine, and the steps
    # after them would only wait on a guest that no longer answers.
    out=$(g 'cat /sys/fs/cgroup/lxc.payload.quiet1/pids.max /sys/fs/cgroup/lxc.payload.quiet1/memory.max') || return 1
    if grep -qx max <<<"$out"; then
        fail "quiet1's group has no bound ($(tr '\n' ' ' <<<"$out")): not starting the attacks"
        return 1
    fi
    services=$(service_pids) || return 1
    quiet_pid=$(lxc_pid quiet1)
    # The writer: one store call after another, each timed on its own,
    # until told to stop.
    g 'cat >/root/vm_store_writer && chmod 0755 /root/vm_store_writer' <"$writer" || return 1
    g 'rm -f /root/writer.us /root/writer.stop
       setsid /root/vm_store_writer /root/writer.stop </dev/null >/root/writer.us 2>&1 &' || return 1
    g 'dmesg -C; orvo-container start flood1 balloon1 --timeout=300' || fail "flood1 and balloon1 did not start"
    gwait "the flood at its limit" 180 \
        'test "$(cat /sys/fs/cgroup/lxc.payload.flood1/pids.current)" -ge 1000' || true
    # Meanwhile, the daemon makes another container and starts it.
    if g 'orvo-container create late1 --timeout=300 && orvo-container start late1 --timeout=300'; then
        late=1
    else
        fail "the daemon did not create and start late1 under the attacks"
    fi
    out=$(cgroup_value flood1 pids.current)
    echo "    after late1: flood1 at $out processes"
    ((out >= 1000)) || fail "the flood was not on while late1 was made (at $out processes)"
    gwait "an out-of-memory kill in balloon1's group" 180 \
        "test \"\$(awk '\$1 == \"oom_kill\" {print \$2}' /sys/fs/cgroup/lxc.payload.balloon1/memory.events)\" -gt 0" || true
    g 'touch /root/writer.stop'
    sleep 3

    local limit current events
    limit=$(cgroup_value flood1 pids.max)
    events=$(cgroup_value flood1 pids.events max)
    echo "    flood1: $(g "cat $lxcpath/flood1/rootfs/press.log" | head -2 | tr '\n' ' ') pids.max $limit, refused forks $events"
    [[ $limit == 1024 ]] || fail "flood1's pids.max is $limit, not the template's 1024"
    ((events > 0)) || fail "no fork of flood1 was refused at its limit"
    limit=$(cgroup_value balloon1 memory.max)
    current=$(cgroup_value balloon1 memory.events oom_kill)
    echo "    balloon1: memory.max $limit, out-of-memory kills $current, $(g "tail -1 $lxcpath/balloon1/rootfs/press.log")"
    [[ $limit == 536870912 ]] || fail "balloon1's memory.max is $limit, not the template's 512 MB"
    ((current > 0)) || fail "no out-of-memory kill in balloon1's group"
    out=$(g 'dmesg | grep -e "Out of memory" -e "oom-kill:" | sort | uniq -c | head -20')
    echo "$out" | sed 's/^/    | /'
    grep -q 'Out of memory: Killed' <<<"$out" && fail "a global out-of-memory kill"
    grep 'oom-kill:' <<<"$out" | grep -v 'oom_memcg=/lxc.payload.balloon1' && fail "an out-of-memory kill outside balloon1's group"

    local calls
    calls=$(g 'grep -c . /root/writer.us; grep -c -v "^[0-9]*$" /root/writer.us; grep "^[0-9]*$" /root/writer.us | sort -n | tail -1')
    read -r -d '' n failures slowest <<<"$calls"
    echo "    the writer: $n store calls, $failures failed, the slowest $((slowest / 1000)) ms"
    ((n > 0 && failures == 0)) || fail "store calls failed under the attacks: $(g 'grep -v "^[0-9]*$" /root/writer.us | head -3')"
    ((slowest < 1000000)) || fail "a store call took $((slowest / 1000)) ms"

    [[ $(lxc_pid quiet1) == "$quiet_pid" ]] || fail "quiet1 did not keep running"
    ((late)) && [[ $(lxc_state late1) != RUNNING ]] && fail "late1 does not run"
    [[ $(service_pids) == "$services" ]] || fail "a service was killed or restarted: $services, now $(service_pids)"
    g 'orvo-container stop flood1 balloon1 --force --timeout=300' >/dev/null || fail "flood1 and balloon1 did not stop"
}

# The same machine booted with version 1 hierarchies, as appliances mount
# them: what the units ask for there (the slice's weight as cpu.shares, the
# score) and what a container made there gets (its groups beside the
# slice's at the top of each hierarchy, the template's version 1 bounds,
# the score of its own).
step_v1() {
    "$vm" stop "$state" || return 1
    "$vm" boot "$state" "$image" --memory 1536 --append 'systemd.unified_cgroup_hierarchy=0' || return 1
    g 'orvo-container create hier1 --timeout=300 && orvo-container start hier1 --timeout=180' || return 1
    local out
    out=$(g "cd /sys/fs/cgroup && stat -fc %T cpu,cpuacct &&
             echo slice \$(cat cpu,cpuacct/orvo.slice/cpu.shares) &&
             for u in veldrind orvo_containerd; do
                 pid=\$(systemctl show -p MainPID --value \$u)
                 echo \$u \$(grep -E '^[0-9]+:(cpu,cpuacct|memory):' /proc/\$pid/cgroup | cut -d: -f3 | sort -u) \$(cat /proc/\$pid/oom_score_adj)
             done &&
             pid=\$(lxc-info -P $lxcpath -n hier1 -pH) &&
             echo hier1 \$(grep -E '^[0-9]+:(cpu,cpuacct|memory|pids):' /proc/\$pid/cgroup | cut -d: -f3 | sort -u) \$(cat /proc/\$pid/oom_score_adj) &&
             echo bounds \$(cat cpu,cpuacct/lxc.payload.hier1/cpu.shares pids/lxc.payload.hier1/pids.max memory/lxc.payload.hier1/memory.limit_in_bytes)") ||
        return 1
    echo "$out" | sed 's/^/    /'
    [[ $(head -1 <<<"$out") == cgroupfs ]] || fail "the machine did not boot with version 1 hierarchies"
    grep -qx 'slice 10240' <<<"$out" || fail "orvo.slice's cpu.shares is not 10240"
    grep -qx 'veldrind /orvo.slice/veldrind.service -1000' <<<"$out" || fail "the store under version 1"
    grep -qx 'orvo_containerd /orvo.slice/orvo_containerd.service -1000' <<<"$out" || fail "the daemon under version 1"
    grep -qx 'hier1 /lxc.payload.hier1 0' <<<"$out" || fail "hier1's groups or score under version 1"
    grep -qx 'bounds 1024 1024 536870912' <<<"$out" || fail "hier1's version 1 bounds"
}

# ---- the run --------------------------------------------------------

"$vm" boot "$state" "$image" --memory 1536 || exit 1
step machine "systemd as PID 1, cgroup v2 only, AppArmor on" step_machine
step install "apt install of the packages" step_install
step lxc_path "the documented LXC path set-up" step_lxc_path
step subid "root given subordinate ids by the package" step_subid
step create "create ten1 quiet1 flood1 balloon1" step_create
step unprivileged "each container's root an unprivileged id of its own, confined" step_unprivileged
step services_protected "store and daemon in orvo.slice, protected" step_services_protected
step containers_unprotected "the containers inherit none of the services' protection" step_containers_unprotected
step escape "escape attempts from ten1's root refused, the host unchanged" step_escape
step moved "a privileged container moved to unprivileged as README.Debian says" step_moved
step bounds "fork flood and memory balloon held in their groups" step_bounds
step v1 "version 1 hierarchies: the services' weight and score, a container's bounds" step_v1

"$vm" stop "$state"
trap - EXIT
results_print
exit $failed
