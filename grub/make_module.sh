#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Turns a compiled object into a loadable module of the boot loader: adds the
# sections that name the module (.modname) and the modules it needs loaded
# first (.moddeps, only when it needs any), each name ended by a zero byte,
# and keeps only what the loader links: the symbols its relocations need and
# the two entry points.
# Usage: make_module.sh OBJCOPY OBJECT MODULE NAME [DEPENDENCY...]
set -eu
objcopy=$1 obj=$2 mod=$3 name=$4
shift 4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '%s\0' "$name" >"$tmp/modname"
deps=
if [ $# -gt 0 ]; then
  printf '%s\0' "$@" >"$tmp/moddeps"
  deps="--add-section .moddeps=$tmp/moddeps"
fi

"$objcopy" --strip-unneeded -K grub_mod_init -K grub_mod_fini \
  -R .comment -R .note.GNU-stack -R .note.gnu.property \
  -R .eh_frame -R .rel.eh_frame -R .llvm_addrsig \
  $deps --add-section .modname="$tmp/modname" \
  "$obj" "$mod.tmp"
mv "$mod.tmp" "$mod"
