#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Hundreds of power cuts, by hand: tests/vm/power_cut_test.sh with as many
# cuts as asked, for the store of a build or any other veldrind.
#
# Usage: bench/veldrin/power_cut_bench.sh BUILD_DIR [CUTS [VELDRIND]]
#
# CUTS defaults to 200 (about half a minute a cut under QEMU without KVM).
# The machine is the one tests/vm/vm_image.sh made for BUILD_DIR's packages
# (ctest -R vm.image makes it). Prints a line a cut and the totals: cuts,
# acknowledged writes, lost writes.
set -euo pipefail
build=$(realpath "$1")
cuts=${2:-200}
here=$(dirname "$(realpath "$0")")
veldrin=$build/platform/veldrin
exec "$here/../../tests/vm/power_cut_test.sh" "${3:-$veldrin/veldrind}" "$veldrin/veldrin" \
    "$veldrin/libveldrin.so.1" "$cuts" "$build/bench/veldrin/power_cut" \
    --find "$build/packaging/debs"
