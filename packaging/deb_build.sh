#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian packages as Debian builds them: dpkg-buildpackage over
# debian/, in a copy of the source tree so that nothing is left in it.
# deb_lintian.sh checks them.
#
# Usage: deb_build.sh SOURCE_DIR OUT_DIR
# OUT_DIR receives the .deb files, the .changes and the .buildinfo.
set -euo pipefail

source_dir=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/orvo-deb-build.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The tree as it stands, tracked and new files alike, without build trees
# or anything git ignores.
mkdir "$work/src"
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -C "$work/src" -xf -

start=$SECONDS
if ! (cd "$work/src" && dpkg-buildpackage -b -us -uc -j2) >"$work/build.log" 2>&1; then
    grep -E -B2 -A8 'CMake Error|error:|Error [0-9]' "$work/build.log" | tail -80 >&2
    echo "FAIL: dpkg-buildpackage could not build the packages" >&2
    exit 1
fi
echo "packages built in $((SECONDS - start)) s"
grep -E '^dpkg-shlibdeps: warning|^dh_[a-z_]*: warning' "$work/build.log" || true

rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out"/lintian.txt
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
ls "$out"/*.deb | sed 's|.*/|  |'
