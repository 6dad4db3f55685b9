#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs a machine made by vm_image.sh under QEMU (TCG: no KVM needed) and
# commands in it. One machine a STATE directory, which holds its disk (a
# qcow2 overlay over the image, so the image stays clean), its serial log
# (kept across boots), QEMU's pid and the forwarded ssh port.
#
#   vm.sh boot STATE IMAGE_DIR [--disk FILE] [--extra-disk FILE]...
#                              [--no-systemd] [--append ARGS] [--memory MB]
#       Starts QEMU and waits until the guest answers ssh. The disk is
#       STATE/disk.qcow2, made over IMAGE_DIR/root.raw on the first boot and
#       booted again as it is after that (a reboot, a power cut); --disk
#       boots another disk instead, --extra-disk adds /dev/vdb, /dev/vdc...
#       --no-systemd boots /usr/local/sbin/orvo-vm-init as PID 1 (file
#       systems, network, sshd; nothing else).
#   vm.sh run STATE [--timeout S] -- COMMAND...
#       Runs COMMAND (one shell line, as ssh does) as root in the guest with
#       this standard input; its output and its exit status are the
#       command's (255: the guest could not be reached; 124: the timeout,
#       default 600 s).
#   vm.sh reboot STATE     reboots the guest and waits until it answers again
#   vm.sh stop STATE       powers the guest off, and waits for QEMU to end
#   vm.sh kill STATE       ends QEMU with SIGKILL: a power cut
#   vm.sh wait STATE       waits until the guest answers ssh
#
# Networking is QEMU's user network with restrict=on: the guest reaches
# nothing outside, and the only way in is the ssh forward, bound to
# 127.0.0.1. Every wait has a deadline (ORVO_VM_BOOT_TIMEOUT, default
# 900 s, for a boot) and names what it waited for when it passes.
set -euo pipefail

boot_timeout=${ORVO_VM_BOOT_TIMEOUT:-900}
# The kernel runs its init about 4 s into a boot. Once, on a loaded host,
# an emulated kernel stopped at 1.6 s (the serial log's last line the IP
# hash table) and said nothing more for the whole boot timeout. A kernel
# that has not run its init this long after QEMU started has stalled in
# emulation, before anything of the guest's disk was touched: the machine
# is started again, at most twice.
early_timeout=${ORVO_VM_EARLY_TIMEOUT:-240}

vm_die() {
    echo "vm: $*" >&2
    exit 1
}

vm_qemu_alive() {
    local pid
    pid=$(cat "$state/qemu.pid" 2>/dev/null) || return 1
    kill -0 "$pid" 2>/dev/null
}

# vm_ssh LIMIT SSH_ARGS...: ssh to the guest, ended after LIMIT seconds.
# The commands share one connection, kept for a minute after the last: a
# key exchange costs seconds of the guest's emulated processor.
vm_ssh() {
    local limit=$1 port
    shift
    port=$(cat "$state/port")
    timeout "$limit" ssh -p "$port" -i "$(cat "$state/image")/id_ed25519" \
        -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
        -o LogLevel=ERROR -o ConnectTimeout=30 -o ServerAliveInterval=15 \
        -o ServerAliveCountMax=8 -o ControlMaster=auto -o "ControlPath=$state/ssh.ctl" \
        -o ControlPersist=60 root@127.0.0.1 "$@"
}

# Ends the shared connection, before the guest goes away under it.
vm_ssh_close() {
    [[ -S $state/ssh.ctl ]] || return 0
    ssh -o "ControlPath=$state/ssh.ctl" -O exit root@127.0.0.1 >/dev/null 2>&1 || true
    rm -f "$state/ssh.ctl"
}

vm_serial_tail() {
    echo "vm: the last lines of $state/serial.log:" >&2
    tail -25 "$state/serial.log" 2>/dev/null | sed 's/^/  | /' >&2
}

# Whether the kernel of the latest boot in the serial log has run its init.
vm_kernel_ran_init() {
    awk '/^== boot /{ran = 0} /Run \/.* as init process/{ran = 1} END {exit !ran}' \
        "$state/serial.log" 2>/dev/null
}

# Waits for the guest's ssh to answer with a boot id other than NOT_BOOT_ID.
# With EARLY_DEADLINE, returns 2 when the kernel has not run its init by then.
vm_wait_answer() {
    local not_boot_id=${1:-} early_deadline=${2:-} deadline=$((SECONDS + boot_timeout)) id
    while ((SECONDS < deadline)); do
        vm_qemu_alive || { vm_serial_tail; vm_die "QEMU ended while waiting for the guest's ssh"; }
        if [[ -n $early_deadline ]] && ((SECONDS >= early_deadline)); then
            vm_kernel_ran_init && early_deadline="" || return 2
        fi
        if id=$(vm_ssh 60 cat /proc/sys/kernel/random/boot_id 2>/dev/null) &&
            [[ -n $id && $id != "$not_boot_id" ]]; then
            return 0
        fi
        sleep 2
    done
    vm_serial_tail
    vm_die "no answer from the guest's ssh on 127.0.0.1:$(cat "$state/port") in $boot_timeout s"
}

vm_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

vm_boot() {
    local image disk="" extra=() no_systemd="" append="" memory=1024
    image=$(cd "${1:?image directory}" && pwd)
    shift
    while (($#)); do
        case $1 in
        --disk) disk=$(realpath "$2"); shift 2 ;;
        --extra-disk) extra+=(-drive "file=$(realpath "$2"),if=virtio,format=${2##*.}"); shift 2 ;;
        --no-systemd) no_systemd=1; shift ;;
        --append) append=$2; shift 2 ;;
        --memory) memory=$2; shift 2 ;;
        *) vm_die "boot: unknown option $1" ;;
        esac
    done
    mkdir -p "$state"
    vm_qemu_alive && vm_die "a QEMU already runs for $state (pid $(cat "$state/qemu.pid"))"
    vm_ssh_close
    echo "$image" >"$state/image"
    if [[ -z $disk ]]; then
        disk=$state/disk.qcow2
        [[ -e $disk ]] || qemu-img create -q -f qcow2 -F raw -b "$image/root.raw" "$disk"
    fi
    # The crypto self-tests cost seconds of emulated processor a boot.
    local cmdline="root=/dev/vda rw console=ttyS0 net.ifnames=0 panic=-1 cryptomgr.notests $append"
    [[ -n $no_systemd ]] && cmdline+=" init=/usr/local/sbin/orvo-vm-init"
    local start=$SECONDS port tries=0 answer
    while :; do
        # The port is free when chosen; another program may take it before
        # QEMU binds it, so a refused forward is tried again with another.
        for _ in 1 2 3 4 5; do
            port=$(vm_free_port)
            echo "$port" >"$state/port"
            # On a line of its own: a machine ended mid-line leaves the log so.
            [[ -s $state/serial.log && -n $(tail -c1 "$state/serial.log") ]] && echo >>"$state/serial.log"
            echo "== boot $(date -u +%FT%TZ) ($cmdline) ==" >>"$state/serial.log"
            rm -f "$state/qemu.pid"
            if qemu-system-x86_64 -machine pc -accel tcg,thread=multi -cpu max -smp 2 -m "$memory" \
                -kernel "$image/vmlinuz" -initrd "$image/initrd.img" -append "$cmdline" \
                -drive "file=$disk,if=virtio,format=${disk##*.}" "${extra[@]}" \
                -netdev "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:$port-:22" \
                -device virtio-net-pci,netdev=n0 -device virtio-rng-pci \
                -chardev "file,id=s0,path=$state/serial.log,append=on" -serial chardev:s0 \
                -display none -monitor none -pidfile "$state/qemu.pid" -daemonize \
                2>"$state/qemu.err"; then
                break
            fi
            grep -q 'host forwarding' "$state/qemu.err" || { cat "$state/qemu.err" >&2; vm_die "QEMU did not start"; }
        done
        vm_qemu_alive || vm_die "QEMU did not start: $(cat "$state/qemu.err")"
        answer=0
        vm_wait_answer "" $((SECONDS + early_timeout)) || answer=$?
        ((answer == 2)) || break
        tries=$((tries + 1))
        vm_serial_tail
        kill -KILL "$(cat "$state/qemu.pid")" 2>/dev/null || true
        vm_wait_qemu_end 30
        ((tries <= 2)) || vm_die "the guest's kernel did not run its init within $early_timeout s, $tries times"
        echo "vm: the guest's kernel did not run its init within $early_timeout s; starting the machine again" >&2
    done
    echo "vm: booted in $((SECONDS - start)) s (ssh on 127.0.0.1:$port)" >&2
}

vm_run() {
    local limit=600
    while (($#)); do
        case $1 in
        --timeout) limit=$2; shift 2 ;;
        --) shift; break ;;
        *) break ;;
        esac
    done
    vm_ssh "$limit" "$@"
}

# Waits up to S seconds for QEMU to end; kills it at the deadline.
vm_wait_qemu_end() {
    local limit=$1 pid deadline=$((SECONDS + $1))
    pid=$(cat "$state/qemu.pid" 2>/dev/null) || return 0
    while kill -0 "$pid" 2>/dev/null; do
        if ((SECONDS >= deadline)); then
            echo "vm: QEMU (pid $pid) still ran $limit s after the guest was told to power off; killing it" >&2
            kill -KILL "$pid" 2>/dev/null || true
            deadline=$((SECONDS + 30))
            limit=30
        fi
        sleep 1
    done
}

state=${2:?usage: vm.sh boot|run|reboot|stop|kill|wait STATE ...}
state=$(realpath -m "$state")
verb=$1
shift 2
case $verb in
boot) vm_boot "$@" ;;
run) vm_run "$@" ;;
wait) vm_wait_answer ;;
reboot)
    id=$(vm_ssh 60 cat /proc/sys/kernel/random/boot_id)
    start=$SECONDS
    vm_ssh 60 'systemctl reboot' || true
    vm_ssh_close
    vm_wait_answer "$id"
    echo "vm: rebooted in $((SECONDS - start)) s" >&2
    ;;
stop)
    vm_qemu_alive || exit 0
    vm_ssh 60 'if [ -d /run/systemd/system ]; then systemctl poweroff; else sync; busybox poweroff -f; fi' \
        >/dev/null 2>&1 || true
    vm_ssh_close
    vm_wait_qemu_end 300
    ;;
kill)
    vm_qemu_alive || exit 0
    kill -KILL "$(cat "$state/qemu.pid")"
    vm_ssh_close
    vm_wait_qemu_end 30
    ;;
*) vm_die "unknown verb $verb (boot, run, reboot, stop, kill, wait)" ;;
esac
