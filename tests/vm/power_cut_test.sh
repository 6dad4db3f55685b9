#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Power cuts under a real kernel: every write the store acknowledged is
# there after the cut, and the store starts.
#
# Usage: power_cut_test.sh VELDRIND VELDRIN LIBVELDRIN CUTS STATE_DIR IMAGE_DIR
#        power_cut_test.sh VELDRIND VELDRIN LIBVELDRIN CUTS STATE_DIR --find DEB_DIR [CACHE_DIR]
#
# IMAGE_DIR is a directory vm_image.sh made; with --find, vm_image.sh finds
# (or makes) it, and its exit status 77 (skipped) is passed on.
# The guest is the machine of vm_image.sh reduced to its kernel and the
# drivers of its disk, in an initramfs of this test's own: busybox, the
# built store and command with the libraries they load, and an init that
# loads the drivers, mounts the data disk, starts the store, lists what it
# holds on the second serial port, and then sets /cut/kN = vN for
# N = BASE, BASE+1, ... with the veldrin command, writing "ACK N" on that
# port after each acknowledged set. The host reads the port (a file QEMU
# writes), kills QEMU with SIGKILL at a random moment (the guest's page
# cache is lost, what QEMU wrote to the disk image stays, as on a power
# cut: the disk is raw, QEMU's default cache) and boots the same disk
# again. The next boot's listing must hold every acknowledged write of
# every cut so far, with its value; the store must start each time.
#
# Prints one line a cut and, at the end, "cuts C acknowledged A lost L";
# exits 0 when nothing was lost and the store always started, 1 otherwise.
# POWER_CUT_SYNC_FIRST=1 runs sync(1) in the guest once the store has
# started on each boot, before the writes: a store that never flushes the
# journal's header of its own then starts again, and its losses can be
# counted.
set -euo pipefail

veldrind=$1 veldrin=$2 libveldrin=$3 cuts=$4 state=$5 image=$6
boot_timeout=${ORVO_VM_BOOT_TIMEOUT:-600}
if [[ $image == --find ]]; then
    status=0
    image=$("$(dirname "$0")/vm_image.sh" "${@:7}") || status=$?
    ((status == 0)) || exit "$status"
fi

die() {
    echo "power_cut_test: $*" >&2
    exit 1
}
for tool in qemu-system-x86_64 mkfs.ext4 debugfs busybox; do
    command -v "$tool" >/dev/null || die "$tool is missing (scripts/setup installs it)"
done
[[ -r $image/vmlinuz && -r $image/root.raw ]] || die "no kernel and root file system in $image"

rm -rf "$state"
mkdir -p "$state/root"
state=$(realpath "$state")
root=$state/root

# The guest's tree: the store, the command and every library they load, at
# the paths the host has them (the guest is the same Debian release).
mkdir -p "$root"/{bin,usr/bin,usr/sbin,proc,sys,dev,run,tmp,data,modules}
cp "$(command -v busybox)" "$root/bin/busybox"
cp "$veldrind" "$root/usr/sbin/veldrind"
cp "$veldrin" "$root/usr/bin/veldrin"
libdir=$(dirname "$(realpath "$libveldrin")")
for lib in $(LD_LIBRARY_PATH=$libdir ldd "$veldrind" "$veldrin" | awk '/=> \// { print $3 } /^\t\/.*ld-linux/ { print $1 }' | sort -u); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
done
# libveldrin from the build: where the command finds it without a path.
mkdir -p "$root/usr/lib/x86_64-linux-gnu"
cp -L "$libveldrin" "$root/usr/lib/x86_64-linux-gnu/$(basename "$(readlink -f "$libveldrin")")"
cp -L "$libveldrin" "$root/usr/lib/x86_64-linux-gnu/libveldrin.so.1"

# The drivers of QEMU's disk and of ext4, from the machine's own kernel, in
# the order they need each other (its modules.dep).
kver=$(debugfs -R "ls /lib/modules" "$image/root.raw" 2>/dev/null | tr -s ' ' '\n' | grep -m1 -- '-amd64$')
[[ -n $kver ]] || die "no kernel modules in $image/root.raw"
modules="lib/crc16 crypto/crc32c_generic fs/mbcache fs/jbd2/jbd2 fs/ext4/ext4
    drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_legacy_dev
    drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci drivers/block/virtio_blk"
for m in $modules; do
    debugfs -R "dump /lib/modules/$kver/kernel/$m.ko $root/modules/${m##*/}.ko" \
        "$image/root.raw" 2>/dev/null
    [[ -s $root/modules/${m##*/}.ko ]] || die "no $m.ko in $image/root.raw"
done
echo "${modules//[$'\n']/ }" | tr -s ' ' '\n' | sed 's|.*/||' >"$root/modules/order"

cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin:/usr/sbin VELDRIN_SOCKET=/run/veldrin.sock
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmpfs /run
for m in $(cat /modules/order); do insmod /modules/$m.ko; done
n=0
until mount -t ext4 /dev/vda /data 2>/dev/null; do
    n=$((n + 1))
    [ $n -gt 300 ] && { echo "NOSTART no disk" >/dev/ttyS1; sleep 1000000; }
    sleep 0.1
done
port=/dev/ttyS1
base=$(sed -n 's/.* cut_base=\([0-9]*\).*/\1/p' /proc/cmdline)
say() { echo "$*" >$port; }
say "BOOT $base"
veldrind --socket $VELDRIN_SOCKET --db /data/store.db 2>/dev/console &
n=0
until veldrin dump /cut >/run/have 2>/dev/null; do
    n=$((n + 1))
    if [ $n -gt 600 ] || ! kill -0 $! 2>/dev/null; then
        say "NOSTART"
        sleep 1000000
    fi
    sleep 0.1
done
sed 's/^/HAVE /' /run/have >$port
# Only to measure a server that does not flush its journal's header.
case " $(cat /proc/cmdline) " in *" cut_sync=1 "*) sync ;; esac
say "LISTED"
i=$base
while veldrin set /cut/k$i v$i; do
    say "ACK $i"
    i=$((i + 1))
done
say "REFUSED $i"
sleep 1000000
INIT
chmod 755 "$root/init"

initrd=$state/initrd.cpio.gz
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$initrd"
disk=$state/disk.raw
mkfs.ext4 -q -F -L cut "$disk" 64M

qemu_pid=
stop_qemu() {
    if [[ -n $qemu_pid ]]; then
        kill -9 "$qemu_pid" 2>/dev/null || true
        wait "$qemu_pid" 2>/dev/null || true
        qemu_pid=
    fi
}
trap stop_qemu EXIT

# Boots the disk with the writes starting at $1; the guest's port is
# $state/port-$1.log.
boot() {
    local base=$1
    : >"$state/port-$base.log"
    : >"$state/console.log"
    qemu-system-x86_64 -machine pc -accel tcg,thread=multi -cpu max -smp 2 \
        -kernel "$image/vmlinuz" -initrd "$initrd" \
        -append "rdinit=/init console=ttyS0 quiet panic=-1 no_timer_check cut_base=$base cut_sync=${POWER_CUT_SYNC_FIRST:-0}" \
        -drive "file=$disk,if=virtio,format=raw" -display none -monitor none -nic none -m 256 \
        -serial "file:$state/console.log" -serial "file:$state/port-$base.log" -no-reboot &
    qemu_pid=$!
}

# Waits until the port of boot $1 has a line matching $2; fails after
# $3 seconds or when QEMU ends.
wait_for() {
    local log=$state/port-$1.log deadline=$((SECONDS + $3))
    until grep -q "$2" "$log" 2>/dev/null; do
        if ((SECONDS > deadline)) || ! kill -0 "$qemu_pid" 2>/dev/null; then
            return 1
        fi
        sleep 0.2
    done
}

declare -A acked=() # key number: acknowledged in an earlier boot
declare -A gone=()  # key number: acknowledged, then missing after a cut
total_acked=0 base=0 failed=0 new=0
for ((cut = 0; cut <= cuts; cut++)); do
    boot "$base"
    log=$state/port-$base.log
    # Without KVM on a busy host, the kernel's timer check can fail before
    # init runs; that boot says nothing of the store and is made again.
    if ! wait_for "$base" '^\(LISTED\|NOSTART\)' "$boot_timeout" &&
        ! grep -q '^BOOT' "$log" && grep -q 'Kernel panic' "$state/console.log"; then
        echo "boot $cut: the kernel panicked before init; booting again" >&2
        stop_qemu
        boot "$base"
    fi
    if ! wait_for "$base" '^\(LISTED\|NOSTART\)' "$boot_timeout" || grep -q '^NOSTART' "$log"; then
        echo "boot $cut: the store did not start; console:" >&2
        tail -20 "$state/console.log" >&2
        failed=1
        break
    fi
    # Every write acknowledged so far must be listed with its value.
    declare -A have=()
    while read -r _ path value; do
        have[${path#/cut/k}]=$value
    done < <(tr -d '\r' <"$log" | grep '^HAVE ')
    missing=0
    for k in "${!acked[@]}"; do
        if [[ ${have[$k]:-} != "v$k" && -z ${gone[$k]:-} ]]; then
            gone[$k]=1
            missing=$((missing + 1))
        fi
    done
    ((cut == 0)) || echo "cut $cut: $new writes acknowledged before it, $missing of them lost"
    ((cut == cuts)) && break

    # The cut: a random moment once the writes have begun (0.2 to 3 s).
    wait_for "$base" '^ACK ' 120 || { echo "boot $cut: no write acknowledged" >&2; failed=1; break; }
    sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.2f", 0.2 + 2.8 * r / 32767 }')"
    stop_qemu
    new=0 last=$base
    while read -r _ k; do
        acked[$k]=1
        new=$((new + 1))
        last=$((k + 1))
    done < <(tr -d '\r' <"$log" | grep -E '^ACK [0-9]+$')
    total_acked=$((total_acked + new))
    base=$((last + 1000)) # clear of any write in flight at the cut
done
stop_qemu
lost=${#gone[@]}
echo "cuts $cuts acknowledged $total_acked lost $lost"
((failed == 0 && lost == 0))
