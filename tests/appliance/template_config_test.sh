#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What the sample template writes into a container, run by lxc-create
# inside the sandbox:
# - the stand-in board's serial number is an HMAC-SHA256 of the machine id
#   over the template's application id and the name (a machine id of the
#   test's own is bound over /etc/machine-id), never the machine id itself;
# - the root file system's ownership, each way: idmapped on a file system
#   that can be (the sandbox's, ext4), changed at creation on one that
#   cannot (ramfs); either way the container's root owns its files inside
#   and runs as a host id of its block;
# - the bounds written for this host's control groups, which LXC applies.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

lxcpath=/flash/containers
work=$ORVO_SANDBOX/template_config_test
mkdir -p "$work"
template=/usr/bin/orvo_container_template

# --- the stand-in board ------------------------------------------------------
machine_id=0123456789abcdef0123456789abcdef
printf '%s\n' "$machine_id" >"$work/machine-id"
mount --bind "$work/machine-id" /etc/machine-id
app_id=$(sed -n 's/^board_app_id=\([0-9a-f]*\)$/\1/p' "$template")
[[ ${#app_id} -eq 32 ]] || fail "no application id in the template"
for name in brd$$a brd$$b; do
  lxc-create -n "$name" -t "$template" >/dev/null
  want=ORV$({ printf '%s' "$app_id" | xxd -r -p; printf '%s' "$name"; } |
    openssl dgst -sha256 -mac HMAC -macopt "hexkey:$machine_id" -r | cut -c1-9 | tr 'a-f' 'A-F')
  got=$(cat "$lxcpath/$name/rootfs/sys/devices/board00/serialnumber")
  [[ $got == "$want" ]] || fail "$name: serial $got, want $want"
  [[ $got != *"$(printf %.9s "$machine_id" | tr 'a-f' 'A-F')"* ]] || fail "$name: the machine id shows"
  echo "ok: $name serial $got"
done
[[ $(cat "$lxcpath/brd$$a/rootfs/sys/devices/board00/serialnumber") != \
  $(cat "$lxcpath/brd$$b/rootfs/sys/devices/board00/serialnumber") ]] || fail "two containers share a serial"
umount /etc/machine-id

# --- ownership, each way -------------------------------------------------------
# form NAME WANT: NAME was made with WANT (idmapped or chown); it starts,
# its root owns its files, writes its root file system, and is a host id
# of its block.
form() {
  local name=$1 want=$2 base owner
  base=$(sed -n 's/^lxc\.idmap = u 0 \([0-9]*\) 65536$/\1/p' "$lxcpath/$name/config")
  [[ -n $base ]] || fail "$name: no id map"
  owner=$(stat -c %u "$lxcpath/$name/rootfs/etc/passwd")
  case $want in
    idmapped)
      grep -qx 'lxc.rootfs.options = idmap=container' "$lxcpath/$name/config" || fail "$name: not idmapped"
      [[ $owner -eq 0 ]] || fail "$name: idmapped, but its files were given to $owner" ;;
    chown)
      ! grep -q 'idmap=container' "$lxcpath/$name/config" || fail "$name: idmapped on a file system that cannot be"
      [[ $owner -eq $base ]] || fail "$name: files owned by $owner, want $base"
      [[ -z $(find "$lxcpath/$name/rootfs" ! -uid "$base" -print -quit) ]] ||
        fail "$name: files not given: $(find "$lxcpath/$name/rootfs" ! -uid "$base" | head -3)" ;;
  esac
  lxc-start -n "$name" || fail "$name: did not start: $(cat "/var/log/lxc/$name.error.log" 2>/dev/null)"
  lxc-wait -n "$name" -s RUNNING -t 30 || fail "$name: not running"
  [[ $(lxc-attach -n "$name" -- sh -c 'stat -c %u:%g /etc/passwd /bin/busybox | sort -u; touch /etc/written && echo written') == $'0:0\nwritten' ]] ||
    fail "$name: its root does not own its files inside"
  local pid
  pid=$(lxc-info -n "$name" -p -H)
  [[ $(awk '/^Uid:/ { print $2 }' "/proc/$pid/status") -eq $base ]] || fail "$name: init runs as host id $(awk '/^Uid:/ { print $2 }' "/proc/$pid/status"), want $base"
  lxc-stop -n "$name" -k
  echo "ok: $name $want"
}

lxc-create -n own$$i -t "$template" >/dev/null
form own$$i idmapped
# ramfs cannot be mounted idmapped: a root file system directory there,
# found empty by the template, is given to the container's ids.
mkdir -p "$lxcpath/own$$c/rootfs"
mount -t ramfs ramfs "$lxcpath/own$$c/rootfs"
lxc-create -n own$$c -t "$template" >/dev/null
form own$$c chown

# --- bounds ----------------------------------------------------------------------
# What LXC set for the running container is what the template wrote.
name=bnd$$
lxc-create -n "$name" -t "$template" >/dev/null
lxc-start -n "$name"
lxc-wait -n "$name" -s RUNNING -t 30 || fail "$name: not running"
group() { cat "/sys/fs/cgroup/$1/lxc.payload.$name/$2"; }
if [[ -d /sys/fs/cgroup/pids/lxc.payload.$name ]]; then
  [[ $(group pids pids.max) == 1024 ]] || fail "pids.max $(group pids pids.max)"
  [[ $(group memory memory.limit_in_bytes) == $((512 << 20)) ]] || fail "memory limit $(group memory memory.limit_in_bytes)"
  if [[ -f /sys/fs/cgroup/memory/memory.memsw.limit_in_bytes ]]; then
    [[ $(group memory memory.memsw.limit_in_bytes) == $((512 << 20)) ]] || fail "memory and swap $(group memory memory.memsw.limit_in_bytes)"
  fi
  [[ $(group cpu cpu.shares) == 1024 ]] || fail "cpu.shares $(group cpu cpu.shares)"
else
  [[ $(group unified pids.max) == 1024 ]] || fail "pids.max $(group unified pids.max)"
  [[ $(group unified memory.max) == $((512 << 20)) ]] || fail "memory.max"
  [[ $(group unified memory.swap.max) == 0 ]] || fail "memory.swap.max"
  [[ $(group unified cpu.weight) == 100 ]] || fail "cpu.weight"
fi
lxc-stop -n "$name" -k
echo "config: ok"
