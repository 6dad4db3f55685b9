#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Debian's own installation test of the packages: piuparts builds a minimal
# Debian 12 from the archive, installs the packages with their
# dependencies into it, removes and purges them, and fails on anything
# they leave behind or break. The minimal system is built once and kept in
# CACHE_DIR/bookworm.tgz for the next runs of the week; a week on it is
# built anew, so that it follows the archive.
#
# Usage: deb_piuparts.sh DEB_DIR CACHE_DIR
# Exits 77 (skipped) when the archive cannot be reached.
set -euo pipefail

debs=$(cd "$1" && pwd)
mkdir -p "$2"
cache=$(cd "$2" && pwd)
mirror=http://deb.debian.org/debian
base=$cache/bookworm.tgz
work=$(mktemp -d /tmp/orvo-piuparts.XXXXXX)
trap 'rm -rf "$work"' EXIT

if ! timeout 30 curl -fsS -o /dev/null "$mirror/dists/bookworm/Release"; then
    echo "SKIP: the archive $mirror cannot be reached"
    exit 77
fi
changes=$(ls "$debs"/*.changes)
fresh=
if [[ -s $base && -n $(find "$base" -mtime -7) ]]; then
    set -- -b "$base"
else
    echo "building the minimal system, for a week, into $base"
    # Built aside and moved into place, so that a run beside this one never
    # reads half a tarball.
    fresh=$work/bookworm.tgz
    set -- -s "$fresh"
fi
start=$SECONDS
status=0
# No upgrade test: the packages are not in the archive, so there is no
# earlier version to upgrade from (piuparts would only look each one up).
piuparts -d bookworm -m "$mirror" --tmpdir "$work" --no-upgrade-test "$@" -l "$work/piuparts.log" \
    "$changes" >/dev/null 2>&1 || status=$?
grep -E ' (INFO|ERROR|WARNING): ' "$work/piuparts.log" | grep -v -e ' INFO: ---' -e 'FAQ' -e 'contact us' -e 'glance' | cut -c1-300
echo "piuparts: $((SECONDS - start)) s"
if ((status)); then
    tail -40 "$work/piuparts.log" >&2
    echo "FAIL: piuparts found a fault in installing, removing or purging the packages" >&2
    exit 1
fi
if [[ -n $fresh && -s $fresh ]]; then
    mv -f "$fresh" "$base.new.$$" && mv -f "$base.new.$$" "$base"
fi
