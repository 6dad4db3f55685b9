#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks the built packages with lintian: no error and no warning that is
# not overridden, with its reason, in debian/. Info tags and the overrides
# with their reasons are shown too.
#
# Usage: deb_lintian.sh DEB_DIR
# DEB_DIR holds the packages and their .changes; lintian's report is kept
# there as lintian.txt.
set -euo pipefail

out=$(cd "$1" && pwd)
changes=$(ls "$out"/*.changes)
# With --show-overrides, lintian's own --fail-on would count the overridden
# tags as well, hence --fail-on none and the check of the report below.
if ! lintian --display-info --show-overrides --fail-on none "$changes" >"$out/lintian.txt" 2>&1; then
    cat "$out/lintian.txt" >&2
    echo "FAIL: lintian could not check the packages" >&2
    exit 1
fi
echo "lintian:"
sed 's/^/  /' "$out/lintian.txt"
if grep -Eq '^[EW]: ' "$out/lintian.txt"; then
    echo "FAIL: lintian reports errors or warnings without an override" >&2
    exit 1
fi
