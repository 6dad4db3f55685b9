#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# mmdebstrap's customize hook of vm_image.sh: makes the bare Debian tree a
# machine that boots under QEMU with root on /dev/vda, answers ssh from the
# host with the image's key, and has nothing timed running behind a test's
# back. Copies the kernel and the initrd out for QEMU's -kernel/-initrd.
#
# Usage: vm_image_customize.sh setup|customize ROOT OUT
# setup runs before the first package is installed, customize after the
# last.
set -euo pipefail
root=$2
out=$3

if [[ $1 == setup ]]; then
    # An initrd of the drivers of QEMU's disk and of ext4, made before the
    # kernel's package makes it: udev in the initrd loads them.
    mkdir -p "$root/etc/initramfs-tools/conf.d" "$root/etc/initramfs-tools/hooks"
    echo 'MODULES=list' >"$root/etc/initramfs-tools/conf.d/orvo-vm"
    cat >"$root/etc/initramfs-tools/hooks/orvo-vm" <<'HOOK'
#!/bin/sh
[ "$1" = prereqs ] && exit 0
. /usr/share/initramfs-tools/hook-functions
manual_add_modules virtio_pci virtio_blk ext4
HOOK
    chmod 755 "$root/etc/initramfs-tools/hooks/orvo-vm"
    exit 0
fi

echo orvo-vm >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\torvo-vm\n' >"$root/etc/hosts"
echo '/dev/vda / ext4 rw,errors=remount-ro 0 1' >"$root/etc/fstab"

# QEMU's user network: the guest is 10.0.2.15 and reaches nothing
# (restrict=on); a fixed address saves waiting on DHCP.
mkdir -p "$root/etc/systemd/network"
cat >"$root/etc/systemd/network/20-eth0.network" <<'NET'
[Match]
Name=eth0

[Network]
Address=10.0.2.15/24
Gateway=10.0.2.2
NET
chroot "$root" systemctl enable systemd-networkd.service >/dev/null 2>&1
chroot "$root" systemctl mask systemd-networkd-wait-online.service \
    apt-daily.timer apt-daily-upgrade.timer man-db.timer e2scrub_all.timer \
    fstrim.timer >/dev/null 2>&1

install -d -m 700 "$root/root/.ssh"
install -m 600 "$out/id_ed25519.pub" "$root/root/.ssh/authorized_keys"
# No DNS in a guest without a network: sshd would wait on each login's
# reverse lookup.
echo 'UseDNS no' >"$root/etc/ssh/sshd_config.d/orvo-vm.conf"

# A guest without systemd (vm.sh boot --no-systemd) runs this as PID 1:
# the kernel's file systems, the network and sshd, then reaps orphans.
cat >"$root/usr/local/sbin/orvo-vm-init" <<'INIT'
#!/bin/bash
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t cgroup2 cgroup2 /sys/fs/cgroup
mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /dev/pts /run/sshd
mount -t devpts devpts /dev/pts
mount -o remount,rw /
modprobe virtio_net
modprobe virtio_rng
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2
/usr/sbin/sshd
echo "orvo-vm-init: sshd started" >/dev/console
while :; do wait -n 2>/dev/null || sleep 1; done
INIT
chmod 755 "$root/usr/local/sbin/orvo-vm-init"

chroot "$root" dpkg-query -W -f '${Package}\n' >"$out/installed"
cp "$(ls "$root"/boot/vmlinuz-* | sort -V | tail -1)" "$out/vmlinuz"
cp "$(ls "$root"/boot/initrd.img-* | sort -V | tail -1)" "$out/initrd.img"
