#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The package's maintainer scripts and the containers' ids, on a table of
# hosts: each case is a small root (DPKG_ROOT) with its own
# /etc/subuid and /etc/subgid. postinst configure must give root a range
# only where it has none, never over ids another entry holds, and change
# nothing when run again; postrm purge must leave the files as they were
# before, but for a range an administrator changed since, and take the
# template's claims on blocks of ids with it.
#
# Usage: subid_test.sh SOURCE_DIR     (as root: usermod writes the files)
set -uo pipefail

src=$(cd "${1:?source directory}" && pwd)
postinst=$src/debian/orvo-container.postinst
postrm=$src/debian/orvo-container.postrm
work=$(mktemp -d /tmp/orvo-subid.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $case_name: $*" >&2
    failures=$((failures + 1))
}

G=1073741824 # 2^30, where root's range is looked for first
N=268435456 # its size

# host NAME SUBUID SUBGID: a root for the case; "-" for a file that is not
# there. The lines are given with \n between them.
host() {
    case_name=$1
    root=$work/$1
    mkdir -p "$root/etc"
    echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
    echo 'root:*:19000:0:99999:7:::' >"$root/etc/shadow"
    echo 'root:x:0:' >"$root/etc/group"
    echo 'root:*::' >"$root/etc/gshadow"
    [[ $2 == - ]] || printf "$2" >"$root/etc/subuid"
    [[ $3 == - ]] || printf "$3" >"$root/etc/subgid"
    cp -a "$root/etc" "$root/etc.before"
}

configure() {
    DPKG_ROOT=$root sh "$postinst" configure >"$root/postinst.log" 2>&1 || {
        fail "postinst configure failed: $(cat "$root/postinst.log")"
        return 1
    }
}

purge() {
    DPKG_ROOT=$root sh "$postrm" purge >"$root/postrm.log" 2>&1 || fail "postrm purge failed: $(cat "$root/postrm.log")"
}

# root_lines KIND: root's entries in etc/KIND, one a line.
root_lines() {
    grep -E '^(root|0):' "$root/etc/$1" 2>/dev/null | tr '\n' ' ' | sed 's/ $//'
}

# expect KIND WANT: root's entries in etc/KIND are WANT.
expect() {
    local got
    got=$(root_lines "$1")
    [[ $got == "$2" ]] || fail "root's entries in /etc/$1: '$got', wanted '$2'"
}

# no_overlap: no two entries of either file share an id, counting every
# user's (the added range against the others').
no_overlap() {
    local kind
    for kind in subuid subgid; do
        [[ -f $root/etc/$kind ]] || continue
        awk -F: -v file="$kind" '{ first[NR] = $2 + 0; end[NR] = $2 + $3; who[NR] = $1 }
            END { for (i = 1; i <= NR; i++) for (j = i + 1; j <= NR; j++)
                      if (first[i] < end[j] && first[j] < end[i]) { print file ": " who[i] " and " who[j]; bad = 1 }
                  exit bad }' "$root/etc/$kind" || fail "ranges overlap"
    done
}

# as_before: etc is as it was before configure, to the byte and the file.
as_before() {
    diff -r "$root/etc.before" "$root/etc" >"$root/diff" 2>&1 || fail "not as before: $(cat "$root/diff")"
}

# ---- the cases ---------------------------------------------------------

# A host where root has nothing: the first range from 2^30 in both, once.
host empty '' ''
configure
expect subuid "root:$G:$N"
expect subgid "root:$G:$N"
cp -a "$root/etc" "$root/etc.once"
configure
diff -r "$root/etc.once" "$root/etc" >/dev/null || fail "a second configure changed the files"
purge
as_before
[[ -e $root/var/lib/orvo-container ]] && fail "the note is left after the purge"

# Files that are not there yet: made, and gone again with the purge.
host missing - -
configure
expect subuid "root:$G:$N"
expect subgid "root:$G:$N"
purge
as_before

# Other users hold ids where root's range would go, in either file: the
# range starts at the first block (65,536) boundary past all of them, the
# same in both files.
host taken "alice:$G:65536\nbob:$((G + 65536)):1\n" "carol:$((G + 5 * 65536)):10\n"
configure
expect subuid "root:$((G + 6 * 65536)):$N"
expect subgid "root:$((G + 6 * 65536)):$N"
no_overlap
purge
as_before

# Another user's range inside where root's would end pushes it past that.
host inside "dave:$((G + N - 1)):2\n" ''
configure
want=$(((G + N + 1 + 65535) / 65536 * 65536))
expect subuid "root:$want:$N"
expect subgid "root:$want:$N"
no_overlap
purge
as_before

# Entries in no order: moving past one may run into one read before it.
host unsorted "hal:$((G + N + 10)):1\nivy:$G:65536\n" ''
configure
want=$(((G + N + 11 + 65535) / 65536 * 65536))
expect subuid "root:$want:$N"
no_overlap
purge
as_before

# A root with a range of its own keeps it, by name or by id; only the file
# where it has none gets one, and the purge takes only that one.
host root_uid_only 'root:100000:65536\n' ''
configure
expect subuid "root:100000:65536"
expect subgid "root:$G:$N"
purge
as_before
host root_by_id '0:200000:65536\n' '0:200000:65536\n'
configure
expect subuid "0:200000:65536"
expect subgid "0:200000:65536"
[[ -e $root/var/lib/orvo-container/root-subid ]] && fail "a note made although nothing was added"
purge
as_before

# No room left below 2^32 - 1: nothing is written, the installation goes
# on, and the message says how to add a range.
host full "eve:100000:4294867295\n" ''
configure && grep -q 'usermod --add-subuids' "$root/postinst.log" ||
    fail "no message naming the fix: $(cat "$root/postinst.log")"
as_before

# A file another tool holds locked (shadow's lock: FILE.lock naming a live
# process) is left alone with a message; the installation goes on and the
# other file gets its range.
host locked '' ''
echo $$ >"$root/etc/subuid.lock"
configure && grep -q 'usermod --add-subuids' "$root/postinst.log" ||
    fail "no message naming the fix: $(cat "$root/postinst.log")"
expect subuid ""
expect subgid "root:$G:$N"
rm "$root/etc/subuid.lock"
purge
as_before

# An administrator who changed root's added range since keeps it.
host changed '' ''
configure
sed -i "s/^root:$G:$N\$/root:$G:65536/" "$root/etc/subuid"
purge
expect subuid "root:$G:65536"
expect subgid ""

# The template's claims on the containers' blocks and their lock, in the
# LXC path that lxc.conf names last, go with the purge; a container left
# behind keeps its own map.
host claims '' ''
mkdir -p "$root/etc/lxc" "$root/flash/containers/.orvo_container_ids" "$root/flash/containers/web1"
printf 'lxc.lxcpath = /var/lib/lxc\nlxc.lxcpath = /flash/containers \n' >"$root/etc/lxc/lxc.conf"
echo web1 >"$root/flash/containers/.orvo_container_ids/u-$G"
: >"$root/flash/containers/.orvo_container_ids.lock"
echo "lxc.idmap = u 0 $G 65536" >"$root/flash/containers/web1/orvo_container_ids"
configure
purge
[[ -e $root/flash/containers/.orvo_container_ids || -e $root/flash/containers/.orvo_container_ids.lock ]] &&
    fail "the template's claims or their lock are left after the purge"
[[ -s $root/flash/containers/web1/orvo_container_ids ]] || fail "the purge took a container's own map"

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "root's subordinate ranges: every case as expected"
