#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the built packages into a throwaway Debian root, checks what an
# installation leaves in place, removes and purges them, and checks that
# nothing of them is left behind.
#
# The throwaway root is this Debian 12 system under an overlay, in a
# private mount namespace: every change lands in a temporary upper layer
# and is gone afterwards; the host's own files are not touched. What the
# packages leave after the purge is what remains in the upper layer, less
# dpkg's own records and caches.
#
# Usage: deb_install_test.sh DEB_DIR
# As root. Run by itself it enters the namespace and calls itself again.
set -euo pipefail

if [[ ${1:-} != --inside ]]; then
    debs=$(cd "$1" && pwd)
    work=$(mktemp -d /tmp/orvo-deb-install.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    unshare --mount --propagation private "$0" --inside "$debs" "$work"
    exit
fi
debs=$2
work=$3

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

mkdir -p "$work/upper" "$work/work" "$work/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root"
root=$work/root
for dir in proc sys dev; do
    mount --rbind "/$dir" "$root/$dir"
done
# A root of its own: no running systemd to start services in, no host
# runtime state.
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
# A store run by hand on this host without --db leaves its files at the
# packaged service's place; hidden here, as on a system that never had them.
rm -rf "$root/var/lib/veldrin" "$root/var/lib/private/veldrin"
in_root() { chroot "$root" "$@"; }
# The manual index is rebuilt by man-db's trigger on every change of
# pages, which costs more than the rest of the test; buildds turn it off
# the same way.
echo 'man-db man-db/auto-update boolean false' | in_root debconf-set-selections
step() { echo "[$((SECONDS - started)) s] $*"; }
started=$SECONDS

mapfile -t deb_files < <(ls "$debs"/*.deb | grep -v -- '-dbgsym_')
packages=()
for deb in "${deb_files[@]}"; do
    packages+=("$(dpkg-deb -f "$deb" Package)")
done
mkdir "$root/tmp/debs"
cp "${deb_files[@]}" "$root/tmp/debs/"
for p in "${packages[@]}"; do
    if in_root dpkg-query -W -f '${Status}' "$p" 2>/dev/null | grep -q ' installed$'; then
        echo "FAIL: $p is installed on this system already; the test needs a system without it" >&2
        exit 1
    fi
done

# ---- install ------------------------------------------------------------------
step "installing: ${packages[*]}"
if ! in_root sh -c 'dpkg --force-unsafe-io -i /tmp/debs/*.deb' >"$work/install.log" 2>&1; then
    cat "$work/install.log" >&2
    echo "FAIL: the packages do not install" >&2
    exit 1
fi
grep -i 'warning' "$work/install.log" && fail "dpkg warned while installing"

# Every packaged file is in place.
for p in "${packages[@]}"; do
    while read -r f; do
        [[ -e $root$f || -L $root$f ]] || fail "$p: $f missing after installation"
    done < <(in_root dpkg-query -L "$p")
done

# The services are enabled for the next boot.
for unit in veldrind orvo_containerd; do
    link=$root/etc/systemd/system/multi-user.target.wants/$unit.service
    [[ -L $link ]] || fail "$unit.service is not enabled"
done
# The key file is a conffile and owner-only, since it may hold passwords.
in_root dpkg-query -W -f '${Conffiles}\n' orvo-framework | grep -q ' /etc/orvo/framework.conf ' ||
    fail "/etc/orvo/framework.conf is not a conffile of orvo-framework"
[[ $(stat -c %a "$root/etc/orvo/framework.conf") == 600 ]] ||
    fail "/etc/orvo/framework.conf is not mode 0600"
# The libraries are known to the dynamic linker, and the programs start.
cache=$(in_root ldconfig -p)
for so in liborvo_container.so.1 libveldrin.so.1 liborvo.so.1 librilo.so.1; do
    grep -q "$so " <<<"$cache" || fail "ldconfig does not know $so"
done
in_root orvo-container --version >/dev/null 2>&1 || in_root orvo-container help >/dev/null 2>&1 ||
    fail "orvo-container does not run"
in_root veldrind --help >/dev/null || fail "veldrind does not run"

step "installed; checking"
# The units as systemd reads them, with their programs in place.
units=(/lib/systemd/system/veldrind.service /lib/systemd/system/orvo_containerd.service
    /lib/systemd/system/orvo.slice)
[[ -e $root/lib/systemd/system/orvo-container-autostart.service ]] &&
    units+=(/lib/systemd/system/orvo-container-autostart.service)
if ! in_root systemd-analyze verify "${units[@]}" >"$work/verify.log" 2>&1; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify rejects the units"
fi
# Complaints about units of other packages do not count.
grep -E '(veldrind|orvo_containerd|orvo-container-autostart)\.service|orvo\.slice' "$work/verify.log" &&
    fail "systemd-analyze verify warns about the units"
for unit in "${units[@]}"; do
    [[ $unit == *.service ]] || continue
    in_root systemd-analyze security --offline=true --no-pager "$unit" >"$work/security.log" 2>&1 || true
    echo "$(basename "$unit"): $(grep -o 'Overall exposure level.*' "$work/security.log")"
done
# The store gives away nothing it does not need.
in_root systemd-analyze security --offline=true --threshold=25 /lib/systemd/system/veldrind.service \
    >/dev/null 2>&1 || fail "veldrind.service is exposed more than 2.5"

# Root has subordinate ids for the containers, as many in both files,
# over no other entry's (the cases are packaging.subid's; here, that the
# package runs them).
for kind in subuid subgid; do
    grep -Eq '^root:[0-9]+:268435456$' "$root/etc/$kind" || fail "root has no range in /etc/$kind: $(cat "$root/etc/$kind")"
done
[[ $(grep '^root:' "$root/etc/subuid") == "$(grep '^root:' "$root/etc/subgid")" ]] ||
    fail "root's ranges in /etc/subuid and /etc/subgid differ"
cp "$root/etc/subuid" "$work/subuid.installed"
if ! in_root sh -c 'dpkg --force-unsafe-io -i /tmp/debs/orvo-container_*.deb' >"$work/reinstall.log" 2>&1; then
    cat "$work/reinstall.log" >&2
    fail "orvo-container does not install again over itself"
fi
cmp -s "$work/subuid.installed" "$root/etc/subuid" || fail "installing again changed /etc/subuid"

# The documented set-up of the LXC path works.
in_root sh -c 'mkdir -p /flash/containers &&
    echo "lxc.lxcpath = /flash/containers" >>/etc/lxc/lxc.conf'
[[ $(in_root lxc-config lxc.lxcpath) == /flash/containers ]] || fail "the LXC path set-up does not take"

# ---- the services under a live systemd -------------------------------------------
# This system's systemd boots in an LXC container whose root is the
# installed root under one more overlay, so that what the boot writes goes
# with it. There the store must start in its sandbox, say when it is
# ready, serve root's clients through its owner-only socket and keep its
# data across a restart; the daemon must start after it.
step "booting systemd over the installed root"
umount -R "$root"
# The layers of one overlay may not lie inside each other, so the
# installed layer is copied to a file system of its own.
boot=$work/boot
mkdir "$boot"
mount -t tmpfs tmpfs "$boot"
cp -a "$work/upper" "$boot/installed"
mkdir -p "$boot/upper" "$boot/work" "$boot/root" "$boot/lxc/pkgboot"
mount -t overlay overlay -o "lowerdir=$boot/installed:/,upperdir=$boot/upper,workdir=$boot/work" "$boot/root"
# LXC's own units would start this system's autostart containers inside.
chroot "$boot/root" systemctl mask --quiet lxc.service lxc-net.service
cat >"$boot/lxc/pkgboot/config" <<CONFIG
lxc.uts.name = pkgboot
lxc.rootfs.path = dir:$boot/root
lxc.init.cmd = /lib/systemd/systemd
lxc.environment = container=lxc
lxc.net.0.type = empty
lxc.mount.auto = proc:mixed sys:mixed cgroup:mixed
lxc.autodev = 1
lxc.apparmor.profile = unconfined
lxc.tty.max = 0
lxc.pty.max = 8
lxc.console.path = none
lxc.log.file = $boot/lxc.log
lxc.log.level = WARN
CONFIG
in_boot() { lxc-attach -n pkgboot -P "$boot/lxc" -- "$@"; }
if lxc-start -n pkgboot -P "$boot/lxc" -d; then
    state=
    for _ in $(seq 90); do
        state=$(in_boot systemctl is-system-running 2>/dev/null) || true
        [[ $state == running || $state == degraded ]] && break
        sleep 1
    done
    [[ $state == running || $state == degraded ]] || fail "systemd did not finish booting ($state)"
    if [[ $(in_boot systemctl is-active veldrind.service) == active ]]; then
        in_boot veldrin set /packaging/check kept >/dev/null || fail "root cannot write to the store"
        in_boot systemctl restart veldrind.service || fail "veldrind.service does not restart"
        # After a restart of a notifying unit, the store serves at once.
        [[ $(in_boot veldrin get /packaging/check 2>&1) == *kept* ]] ||
            fail "the store lost its data in a restart, or did not serve when its unit was up"
        [[ $(in_boot systemctl show -p User --value veldrind.service) == veldrind ]] ||
            fail "veldrind does not run as its own user"
    else
        fail "veldrind.service does not run under systemd"
        in_boot systemctl status --no-pager veldrind.service >&2 || true
    fi
    # The two services are in their slice at the top, beside where LXC
    # puts the containers (their protection is tests/vm's: this host's
    # root may not lower a score, and systemd in a container lets that be).
    for unit in veldrind orvo_containerd; do
        [[ $(in_boot systemctl show -p Slice --value $unit.service) == orvo.slice ]] ||
            fail "$unit.service is not in orvo.slice"
    done
    [[ $(in_boot systemctl is-active orvo_containerd.service) == active ]] || {
        fail "orvo_containerd.service does not run under systemd"
        in_boot systemctl status --no-pager orvo_containerd.service >&2 || true
    }
    lxc-stop -n pkgboot -P "$boot/lxc" -k || true
else
    tail -20 "$boot/lxc.log" >&2
    fail "the container with systemd does not start"
fi
umount "$boot/root"
umount -l "$boot"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$root"
for dir in proc sys dev; do
    mount --rbind "/$dir" "$root/$dir"
done
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"

# The store's database as the service leaves it: systemd keeps a dynamic
# user's state below /var/lib/private and links it from /var/lib.
in_root sh -c 'mkdir -p /var/lib/private/veldrin && chmod 0700 /var/lib/private &&
    echo data >/var/lib/private/veldrin/store.db && ln -s private/veldrin /var/lib/veldrin'

# ---- remove and purge -----------------------------------------------------------
step "removing and purging"
if ! in_root dpkg --force-unsafe-io -r "${packages[@]}" >"$work/remove.log" 2>&1; then
    cat "$work/remove.log" >&2
    fail "the packages do not remove"
fi
# Removed, only the conffiles and the store's data stay.
[[ -e $root/etc/orvo/framework.conf ]] || fail "removing orvo-framework took its conffile"
[[ -e $root/var/lib/veldrin/store.db ]] || fail "removing veldrin took the store's database"
[[ -e $root/usr/sbin/orvo_containerd || -e $root/usr/sbin/veldrind ]] && fail "programs left after removal"
if ! in_root dpkg --force-unsafe-io -P "${packages[@]}" >"$work/purge.log" 2>&1; then
    cat "$work/purge.log" >&2
    fail "the packages do not purge"
fi
for p in "${packages[@]}"; do
    in_root dpkg-query -W "$p" >/dev/null 2>&1 && fail "$p still known to dpkg after the purge"
done

step "purged; looking for what is left"
# What is left: the upper layer, less dpkg's and the linker's records, the
# manual index and the set-up done above. Directories count only when the
# system did not have them.
allowed='^/(var/lib/dpkg/|var/log/dpkg\.log$|var/log/apt/|etc/ld\.so\.cache$|var/cache/ldconfig/|var/cache/man/|var/cache/debconf/|var/lib/private$|flash(/|$)|etc/lxc/lxc\.conf$|etc/lxc$|tmp(/|$)|run(/|$)|proc$|sys$|dev$)'
leftover=$(cd "$work/upper" && find . -mindepth 1 | sed 's|^\.||' | sort | while read -r f; do
    [[ $f =~ $allowed ]] && continue
    # A file written and then given back its content is not left behind
    # (root's subordinate ranges, added and purged again).
    [[ -f $work/upper$f && -f $f ]] && cmp -s "$work/upper$f" "$f" && continue
    # The whiteouts of the store's files hidden above are ours.
    [[ -c $work/upper$f && $f =~ ^/var/lib/(private/)?veldrin$ ]] && continue
    if [[ -d $work/upper$f && ! -L $work/upper$f ]]; then
        [[ -d $f ]] && continue
    fi
    echo "$f"
done)
if [[ -n $leftover ]]; then
    fail "left behind after the purge:"
    sed 's/^/  /' <<<"$leftover" >&2
fi

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "install, remove and purge of ${#packages[@]} packages: nothing left behind"
