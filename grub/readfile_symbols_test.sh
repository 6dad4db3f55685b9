#!/bin/sh
# The loader's object of readfile: a 32-bit i386 relocatable object that
# needs nothing but the loader's own operations (no C library, no compiler
# helpers, no offset table) and offers nothing but its entry points.
# Usage: readfile_symbols_test.sh NM READELF OBJECT
set -eu
nm=$1 readelf=$2 obj=$3
status=0

check() { # what expected actual
  if [ "$2" != "$3" ]; then
    printf '%s of %s:\n  expected: %s\n  found:    %s\n' "$1" "$obj" "$2" "$3" >&2
    status=1
  fi
}

header=$("$readelf" -h "$obj")
check "ELF class" "ELF32" "$(printf '%s\n' "$header" | sed -n 's/^ *Class: *//p')"
check "machine" "Intel 80386" "$(printf '%s\n' "$header" | sed -n 's/^ *Machine: *//p')"
check "file type" "REL (Relocatable file)" "$(printf '%s\n' "$header" | sed -n 's/^ *Type: *//p')"

undefined=$("$nm" -u "$obj" | awk '{ print $NF }' | LC_ALL=C sort | tr '\n' ' ')
check "undefined symbols" \
  "grub_env_set grub_env_unset grub_errno grub_error grub_file_close grub_file_open grub_file_read grub_register_extcmd grub_unregister_extcmd " \
  "$undefined"

defined=$("$nm" -g --defined-only "$obj" | awk '{ print $NF }' | LC_ALL=C sort | tr '\n' ' ')
check "exported symbols" "grub_mod_fini grub_mod_init " "$defined"

[ $status -eq 0 ] && echo "readfile.mod: i386 object, loader operations only"
exit $status
