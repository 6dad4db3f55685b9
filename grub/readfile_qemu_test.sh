#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Boots Debian's GRUB 2.06 for i386-pc under QEMU with readfile.mod and runs
# the command in the real loader. No disk image for the main cases: a
# standalone core image carries a memdisk with the configuration (at an
# absolute path, or the loader stops at its prompt), the fixture files and
# the module; lnxboot.img in front of it lets QEMU's -kernel start it. A
# small ext2 disk adds reads through a real disk file system, as
# `readfile ($root)/boot/slot slot` does on an appliance. Everything the
# loader prints goes to the serial port, which QEMU writes to a file; the
# configuration ends with a marker and halt. A second image has the module
# embedded in its core image instead, as an administrator may install it.
#
# Usage: readfile_qemu_test.sh MODULE [GRUB_DIR]
#   READFILE_QEMU_KEEP=DIR keeps the image, the configuration and the log in
#   DIR; READFILE_QEMU_LOG=1 prints the log.
set -eu
module=$1
grub_dir=${2:-/usr/lib/grub/i386-pc}

fail() {
  printf 'readfile_qemu_test: %s\n' "$*" >&2
  exit 1
}
for tool in grub-mkstandalone qemu-system-i386 mke2fs timeout; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/packages lists its package)"
done
[ -f "$grub_dir/lnxboot.img" ] || fail "no GRUB i386-pc platform in $grub_dir (package grub-pc-bin)"
[ -f "$module" ] || fail "no module $module"

if [ -n "${READFILE_QEMU_KEEP:-}" ]; then
  work=$READFILE_QEMU_KEEP
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
cd "$work"
rm -rf fix disk modules
mkdir -p fix disk/boot/dir

# Fixtures. Long values cycle through letters and digits, which the loader's
# script takes literally inside double quotes, so the configuration can hold
# the expected value and the loader itself compares.
pattern() {
  awk -v n="$1" 'BEGIN {
    s = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    for (i = 0; i < n; i++) printf "%s", substr(s, i % 62 + 1, 1)
  }'
}
printf 'slot-b\n' >fix/line
: >fix/empty
pattern 512 >fix/b512
pattern 600 >fix/b600
printf 'ab\000cd' >fix/zero
printf '\000cd' >fix/zerofirst
printf 'b' >disk/boot/slot
first512=$(pattern 512)
[ "$(wc -c <fix/b512)" -eq 512 ] && [ "$(wc -c <fix/b600)" -eq 600 ] &&
  [ "$(wc -c <fix/zero)" -eq 5 ] || fail "fixtures not written as meant"

mke2fs -q -F -t ext2 -L orvo-test -d disk disk.img 1M >/dev/null 2>&1 ||
  fail "cannot make the ext2 disk"

# The configuration. Each case prints one line (two when the value ends in
# a newline); `set` lists the variables between two markers, which tells a
# removed variable from an empty one.
cat >grub.cfg <<EOF
serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
echo ORVO-BEGIN
insmod readfile
set v=old
readfile /fix/line v
echo "line rc=\$? v=[\$v]"
set v=old
readfile /fix/missing v
echo "missing rc=\$? v=[\$v]"
readfile
echo "args0 rc=\$? v=[\$v]"
readfile /fix/line
echo "args1 rc=\$? v=[\$v]"
readfile /fix/line v extra
echo "args3 rc=\$? v=[\$v]"
set rfempty=old
readfile /fix/empty rfempty
echo "empty rc=\$? v=[\$rfempty]"
readfile /fix/b512 v
echo "b512 rc=\$?"
if [ "\$v" = "$first512" ]; then echo "b512 value=first512"; else echo "b512 value=other"; fi
readfile /fix/b600 v
echo "b600 rc=\$?"
if [ "\$v" = "$first512" ]; then echo "b600 value=first512"; else echo "b600 value=other"; fi
readfile /fix/zero v
echo "zero rc=\$? v=[\$v]"
set rfzero=old
readfile /fix/zerofirst rfzero
echo "zerofirst rc=\$? v=[\$rfzero]"
echo ORVO-SET-BEGIN
set
echo ORVO-SET-END
insmod biosdisk
insmod ext2
search --no-floppy --label orvo-test --set=root
readfile (\$root)/boot/slot slot
echo "disk rc=\$? slot=[\$slot]"
if [ "\$slot" = "b" ]; then echo "disk slot is b"; fi
set v=old
readfile (\$root)/boot/dir v
echo "disk-dir rc=\$? v=[\$v]"
rmmod readfile
readfile (memdisk)/fix/line v
echo "unloaded v=[\$v]"
insmod readfile
readfile (memdisk)/fix/line v
echo "reloaded rc=\$? v=[\$v]"
rmmod readfile
echo ORVO-END
halt
EOF

# What normal mode and the configuration need, with their dependencies
# (moddep.lst), in the memdisk; readfile.mod comes from the build.
modules="extcmd verifiers datetime crypto boot priority_queue bufio net gettext terminal
  normal echo test mmap acpi halt terminfo serial minicmd biosdisk fshelp ext2 search
  search_fs_uuid search_fs_file search_label"

# image NAME GRUB_DIR EMBEDDED-MODULES CONFIG: a standalone core image with
# the fixtures, bootable by QEMU's -kernel, as NAME.lnx.
image() {
  # shellcheck disable=SC2086
  grub-mkstandalone -O i386-pc -d "$2" -o "$1.img" --modules="$3" \
    --install-modules="$(echo $modules)" --locales= --fonts= --themes= \
    "/boot/grub/grub.cfg=$4" \
    "/boot/grub/i386-pc/readfile.mod=$module" \
    "/fix/line=fix/line" "/fix/empty=fix/empty" "/fix/b512=fix/b512" \
    "/fix/b600=fix/b600" "/fix/zero=fix/zero" "/fix/zerofirst=fix/zerofirst" ||
    fail "grub-mkstandalone failed for $1"
  cat "$grub_dir/lnxboot.img" "$1.img" >"$1.lnx"
}

# boot NAME: boots NAME.lnx with the ext2 disk and leaves what the loader
# printed in NAME.txt. The disk is a virtio one, which the BIOS serves to
# the loader as any other; on an emulated IDE disk the BIOS now and then
# stalls some 32 s while it probes the drive on a busy machine. A loader that crashes or hangs must not hang the
# test: QEMU exits on the loader's halt, on a triple fault (-no-reboot) or
# at the timeout, and is stopped as soon as the loader reports an abort,
# after which it would wait for a key.
boot() {
  rm -f "$1.log"
  start=$(date +%s.%N)
  timeout 150 qemu-system-i386 -nodefaults -display none -monitor none -no-reboot -m 64 \
    -kernel "$1.lnx" -drive file=disk.img,format=raw,if=virtio -serial "file:$1.log" &
  qemu=$!
  while kill -0 "$qemu" 2>/dev/null; do
    if grep -q 'Aborted\. Press any key' "$1.log" 2>/dev/null; then
      kill "$qemu"
      break
    fi
    sleep 0.1
  done
  qemu_status=0
  wait "$qemu" || qemu_status=$?
  end=$(date +%s.%N)
  awk -v n="$1" -v s="$start" -v e="$end" \
    'BEGIN { printf "readfile_qemu_test: %s: QEMU ran %.2f s\n", n, e - s }'
  # The terminal's control sequences and carriage returns go; what is left
  # are the lines the loader printed.
  sed -e 's/\x1b\[[0-9;]*[A-Za-z]//g' -e 's/\r//g' "$1.log" >"$1.txt"
  if [ "${READFILE_QEMU_LOG:-0}" = 1 ]; then cat "$1.txt"; fi
  grep -qx ORVO-END "$1.txt" ||
    fail "$1: the loader did not reach the end of its configuration (QEMU status $qemu_status); its log:
$(cat "$1.txt")"
}

image loaded "$grub_dir" "" grub.cfg
boot loaded

# Embedded in the core image, as an administrator may install it, the
# command is there without insmod. Debian's moddep.lst does not know
# readfile, so extcmd is named beside it.
mkdir modules
for f in "$grub_dir"/*; do ln -s "$f" modules/; done
rm -f modules/readfile.mod
cp "$module" modules/readfile.mod
cat >embedded.cfg <<EOF
serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
echo ORVO-BEGIN
readfile /fix/line v
echo "embedded rc=\$? v=[\$v]"
echo ORVO-END
halt
EOF
image embedded modules "extcmd readfile" embedded.cfg
boot embedded

sed -n '/^ORVO-SET-BEGIN$/,/^ORVO-SET-END$/p' loaded.txt | grep '^rf' >set.txt || true
sed -e '/^ORVO-SET-BEGIN$/,/^ORVO-SET-END$/d' loaded.txt |
  sed -n '/^ORVO-BEGIN$/,/^ORVO-END$/p' >cases.txt
sed -n '/^ORVO-BEGIN$/,/^ORVO-END$/p' embedded.txt >>cases.txt

cat >expected.txt <<EOF
ORVO-BEGIN
line rc=0 v=[slot-b
]
error: file \`/fix/missing' not found.
missing rc=5 v=[old]
error: filename and varname expected.
args0 rc=18 v=[old]
error: filename and varname expected.
args1 rc=18 v=[old]
error: filename and varname expected.
args3 rc=18 v=[old]
empty rc=0 v=[]
b512 rc=0
b512 value=first512
b600 rc=0
b600 value=first512
zero rc=0 v=[ab]
zerofirst rc=0 v=[]
disk rc=0 slot=[b]
disk slot is b
error: not a regular file.
disk-dir rc=4 v=[old]
error: can't find command \`readfile'.
unloaded v=[old]
reloaded rc=0 v=[slot-b
]
ORVO-END
ORVO-BEGIN
embedded rc=0 v=[slot-b
]
ORVO-END
EOF
# An empty file removes its variable; a value cut at its first byte leaves
# the variable set, to the empty text.
printf 'rfzero=\n' >set_expected.txt

status=0
if ! diff -u expected.txt cases.txt >&2; then
  echo "readfile_qemu_test: the loader's output differs from the expected (above)" >&2
  status=1
fi
if ! diff -u set_expected.txt set.txt >&2; then
  echo "readfile_qemu_test: the variables listed by set differ from the expected (above)" >&2
  status=1
fi
[ $status -eq 0 ] && echo "readfile_qemu_test: every case held in GRUB $(sed -n 's/^grub_package_version="\(.*\)"/\1/p' "$grub_dir/modinfo.sh")"
exit $status
