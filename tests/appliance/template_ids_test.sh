#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The host ids the sample template gives each container, run by lxc-create
# inside the sandbox (whose /etc/subuid and /etc/subgid are its own):
# - containers created all at once get blocks of 65,536 ids that overlap
#   nowhere and lie inside root's ranges;
# - a removed container's block is the next one given, and a block that a
#   container made by hand maps is never given;
# - root's ranges as /etc/subuid may hold them: a table of files, each
#   giving the block it must give or the refusal it must cause; a refused
#   creation leaves no container behind and says what to do;
# - a kernel without user namespaces and an id map in LXC's default
#   configuration are refused the same way.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

lxcpath=/flash/containers
work=$ORVO_SANDBOX/template_ids_test
mkdir -p "$work"
first=$(cut -d: -f2 /etc/subuid)
count=$(cut -d: -f3 /etc/subuid)
block=65536
n=0

name_next() { n=$((n + 1)); name=ids$$x$n; }

# base NAME KIND: the first host id of NAME's map for KIND (u or g).
base() {
  sed -n "s/^lxc\.idmap = $2 0 \([0-9]*\) 65536$/\1/p" "$lxcpath/$1/config"
}

# syslog_has TEXT: whether the sandbox's system log receives TEXT within
# 10 s (its receiver writes a moment after the sender returns).
syslog_has() {
  local _
  for _ in $(seq 200); do
    grep -qF -- "$1" "$ORVO_SANDBOX_SYSLOG" && return 0
    sleep 0.05
  done
  return 1
}

# make NAME: lxc-create with the sample template; its standard error is in
# $work/NAME.err.
make() {
  lxc-create -n "$1" -t /usr/bin/orvo_container_template >/dev/null 2>"$work/$1.err"
}

# --- all at once ------------------------------------------------------------
# Each creation runs its own template; only the lock keeps two of them from
# choosing the same block between reading the others' maps and writing
# their own.
at_once=40
pids=()
for i in $(seq "$at_once"); do
  make "many$$x$i" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "a creation of the $at_once at once failed"; done
seen=$work/bases
: >"$seen"
for i in $(seq "$at_once"); do
  u=$(base "many$$x$i" u)
  g=$(base "many$$x$i" g)
  [[ -n $u && -n $g ]] || fail "many$$x$i has no id map: $(grep idmap "$lxcpath/many$$x$i/config")"
  ((u >= first && u + block <= first + count && (u - first) % block == 0)) ||
    fail "many$$x$i: block $u is not a block of root's range $first+$count"
  echo "$u" >>"$seen"
done
dups=$(sort "$seen" | uniq -d)
[[ -z $dups ]] || fail "blocks given twice among $at_once created at once: $dups"
[[ $(sort -n "$seen" | tail -1) -eq $((first + (at_once - 1) * block)) ]] ||
  fail "the $at_once blocks are not the lowest $at_once"
echo "ok: $at_once at once, $at_once blocks of their own"

# --- reuse --------------------------------------------------------------------
# A removed container's block is free again: the lowest free one is given.
freed=$(base "many$$x7" u)
rm -rf "${lxcpath:?}/many$$x7"
name_next
make "$name" || fail "creation after a removal: $(cat "$work/$name.err")"
[[ $(base "$name" u) -eq $freed ]] || fail "the freed block $freed was not given again: $(base "$name" u)"
# A container made by hand with a map of another size: no block it touches
# is given, even one it only overlaps.
for i in $(seq "$at_once"); do rm -rf "${lxcpath:?}/many$$x$i"; done
rm -rf "${lxcpath:?}/$name"
mkdir -p "$lxcpath/byhand"
printf 'lxc.idmap = u 0 %s 1000\nlxc.idmap = g 0 %s 1000\nlxc.idmap = u 5000 %s 10\n' \
  "$((first + 100))" "$((first + 100))" "$((first + block + 10))" >"$lxcpath/byhand/config"
name_next
make "$name" || fail "creation beside a hand-made map: $(cat "$work/$name.err")"
[[ $(base "$name" u) -eq $((first + 2 * block)) ]] ||
  fail "a block overlapping a hand-made map was given: $(base "$name" u)"
rm -rf "${lxcpath:?}/byhand" "${lxcpath:?}/$name"
echo "ok: a freed block is given again, a hand-made map is respected"

# --- root's ranges ------------------------------------------------------------
subuid_saved=$(cat /etc/subuid)
subgid_saved=$(cat /etc/subgid)
no_range="root has no subordinate range of 65536 ids in /etc/subuid and /etc/subgid; add one (usermod"
all_held="every block of 65536 ids in root's subordinate ranges (/etc/subuid, /etc/subgid) is held by a container of $lxcpath"

# ranges SUBUID SUBGID WANT [HOLDER]: with those files, a creation gives the
# uid block WANT (a number) or is refused with the text WANT. HOLDER: a
# container created first, which holds a block.
ranges() {
  local subuid=$1 subgid=$2 want=$3 holder=${4:-} status
  printf '%b' "$subuid" >/etc/subuid
  printf '%b' "$subgid" >/etc/subgid
  if [[ -n $holder ]]; then make "$holder" || fail "holder: $(cat "$work/$holder.err")"; fi
  name_next
  status=0
  make "$name" || status=$?
  if [[ $want =~ ^[0-9]+$ ]]; then
    [[ $status -eq 0 ]] || fail "ranges '$subuid': refused: $(cat "$work/$name.err")"
    [[ $(base "$name" u) -eq $want ]] || fail "ranges '$subuid': block $(base "$name" u), want $want"
    rm -rf "${lxcpath:?}/$name"
  else
    [[ $status -ne 0 ]] || fail "ranges '$subuid': made, want refused with: $want"
    grep -qF "orvo_container_template: cannot create container $name: $want" "$work/$name.err" ||
      fail "ranges '$subuid': message: $(cat "$work/$name.err")"
    syslog_has "orvo_container_template: cannot create container $name: $want" ||
      fail "ranges '$subuid': not in the system log"
    [[ ! -e $lxcpath/$name ]] || fail "ranges '$subuid': the refused container's directory is left: $(ls -A "$lxcpath/$name")"
  fi
  [[ -z $holder ]] || rm -rf "${lxcpath:?}/$holder"
}

ranges "" "" "$no_range"
ranges "root:100000:65535\n" "root:100000:65536\n" "$no_range"           # one id short
ranges "root:100000:65536\n" "" "$no_range"                              # groups missing
ranges "admin:100000:65536\n" "admin:100000:65536\n" "$no_range"         # another user's
ranges "0:300000:65536\n" "0:300000:65536\n" 300000                      # root by its uid
ranges "admin:100000:65536\nroot:400000:70000\n" "root:400000:131072\n" 400000
ranges "root:500000:131071\n" "root:500000:131072\n" "$all_held" holder$$ # one whole block
ranges "root:600000:65536\nroot:900000:65536\n" "root:600000:131072\n" 900000 holder$$
ranges "root:4294901760:65536\n" "root:4294901760:65536\n" "$no_range"   # past the last id
printf '%s\n' "$subuid_saved" >/etc/subuid
printf '%s\n' "$subgid_saved" >/etc/subgid
echo "ok: root's ranges, refusals named and nothing left"

# --- the host itself ----------------------------------------------------------
# refused WHAT TEXT: a creation is refused with TEXT, and leaves nothing.
refused() {
  local status=0
  name_next
  make "$name" || status=$?
  [[ $status -ne 0 ]] || fail "$1: made"
  grep -qF "orvo_container_template: cannot create container $name: $2" "$work/$name.err" ||
    fail "$1: message: $(cat "$work/$name.err")"
  [[ ! -e $lxcpath/$name ]] || fail "$1: the container's directory is left"
}
# No user namespaces: the kernel's setting, as the template reads it,
# replaced in this mount namespace only.
echo 0 >"$work/max_user_namespaces"
mount --bind "$work/max_user_namespaces" /proc/sys/user/max_user_namespaces
refused "no user namespaces" "this kernel gives no user namespaces; enable them (sysctl user.max_user_namespaces="
umount /proc/sys/user/max_user_namespaces
# A map in LXC's default configuration: LXC then runs the template in it.
cp /etc/lxc/default.conf "$work/default.conf"
printf 'lxc.idmap = u 0 %s 65536\nlxc.idmap = g 0 %s 65536\n' "$first" "$first" >>/etc/lxc/default.conf
refused "a map in default.conf" "LXC runs this template with an id map of its own; remove lxc.idmap from /etc/lxc/default.conf"
cp "$work/default.conf" /etc/lxc/default.conf
echo "ids: ok"
