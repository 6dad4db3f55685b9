#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# readfile.mod has the form of GRUB 2.06's own i386-pc modules, which is what
# the loader's insmod takes: a 32-bit i386 relocatable object whose .modname
# names it, whose .moddeps names the module that exports the registration
# of commands with an option table, whose .module_license names a licence
# the loader accepts; its entry points are file-local functions, it exports
# nothing, imports exactly the loader's operations that the command uses,
# needs only the two relocation kinds the loader's i386 linker applies, and
# passes arguments in registers as the loader's code does.
# Usage: readfile_module_test.sh READELF OBJCOPY OBJDUMP MODULE
set -eu
readelf=$1 objcopy=$2 objdump=$3 mod=$4
status=0

check() { # what expected actual
  if [ "$2" != "$3" ]; then
    printf '%s of %s:\n  expected: %s\n  found:    %s\n' "$1" "$mod" "$2" "$3" >&2
    status=1
  fi
}
words() { LC_ALL=C sort -u | tr '\n' ' ' | sed 's/ $//'; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

header=$("$readelf" -h "$mod")
field() { printf '%s\n' "$header" | sed -n "s/^ *$1: *//p"; }
check "ELF class" "ELF32" "$(field Class)"
check "byte order" "2's complement, little endian" "$(field Data)"
check "machine" "Intel 80386" "$(field Machine)"
check "file type" "REL (Relocatable file)" "$(field Type)"

# Section names and flags, one "name flags" a line. Anything beyond code,
# data, the module's own sections and the ELF bookkeeping (notes, unwind
# tables, debug data, constructor tables, offset tables) is refused.
"$readelf" -S -W "$mod" | sed -n 's/^ *\[ *[0-9]*\] //p' |
  awk '$1 != "NULL" { flags = ""; for (i = 7; i <= NF - 3; i++) flags = flags $i; print $1, flags }' \
    >"$tmp/sections"
unexpected=$(awk '$1 !~ /^(\.text|\.data|\.bss|\.rodata(\.[a-z0-9.]+)?|\.rel\.(text|data|rodata)(\.[a-z0-9.]+)?|\.module_license|\.modname|\.moddeps|\.symtab|\.strtab|\.shstrtab)$/ { print $1 }' \
  "$tmp/sections" | words)
check "sections the loader does not expect" "" "$unexpected"
# The loader reads .modname and .moddeps from the file; they are not loaded.
check "flags of .modname" ".modname " "$(grep '^\.modname ' "$tmp/sections")"
check "flags of .moddeps" ".moddeps " "$(grep '^\.moddeps ' "$tmp/sections")"

section() { # name expected-bytes (printf format)
  rm -f "$tmp/got"
  if "$objcopy" --dump-section "$1=$tmp/got" "$mod" "$tmp/copy" 2>/dev/null &&
    printf "$2" >"$tmp/want" && cmp -s "$tmp/want" "$tmp/got"; then
    return
  fi
  printf 'contents of %s in %s:\n  expected: %s\n  found:    %s\n' "$1" "$mod" \
    "$(od -An -c "$tmp/want" | tr -s ' ')" "$(od -An -c "$tmp/got" 2>/dev/null | tr -s ' ')" >&2
  status=1
}
section .modname 'readfile\000'
section .moddeps 'extcmd\000'
section .module_license 'LICENSE=GPLv3+\000'

# Symbols as "binding type section name"; section numbers become names.
"$readelf" -s -W "$mod" | awk 'NR > 3 && $8 != "" { print $5, $4, $7, $8 }' >"$tmp/symbols"
check "entry points" "LOCAL FUNC grub_mod_fini|LOCAL FUNC grub_mod_init" \
  "$(awk '$4 ~ /^grub_mod_(init|fini)$/ && $3 != "UND" { print $1, $2, $4 }' "$tmp/symbols" |
    LC_ALL=C sort | tr '\n' '|' | sed 's/|$//')"
check "exported symbols" "" \
  "$(awk '$1 != "LOCAL" && $3 != "UND" { print $4 }' "$tmp/symbols" | words)"
check "imported symbols" \
  "grub_env_set grub_env_unset grub_errno grub_error grub_file_close grub_file_open grub_file_read grub_register_extcmd grub_unregister_extcmd" \
  "$(awk '$3 == "UND" { print $4 }' "$tmp/symbols" | words)"

check "relocation kinds" "R_386_32 R_386_PC32" \
  "$("$readelf" -r -W "$mod" | awk '$3 ~ /^R_/ { print $3 }' | words)"

# The loader's code passes the first three arguments in registers. The
# unload entry passes its one argument, the stored handle, to the
# unregistration: in %eax, never on the stack.
"$objdump" -d -r "$mod" | sed -n '/<grub_mod_fini>:/,/^$/p' >"$tmp/fini"
# A frame pointer may be saved; nothing else is pushed or stored below it.
if grep -v 'push  *%ebp' "$tmp/fini" | grep -q -E 'push|\(%esp\)' ||
  ! grep -q '%eax' "$tmp/fini" ||
  ! grep -q 'grub_unregister_extcmd' "$tmp/fini"; then
  printf 'unload entry of %s does not pass its argument in a register:\n%s\n' \
    "$mod" "$(cat "$tmp/fini")" >&2
  status=1
fi

[ $status -eq 0 ] && echo "readfile.mod: an i386-pc module of GRUB 2.06's form"
exit $status
