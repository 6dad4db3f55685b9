#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The sample template run by lxc-create, inside the sandbox, on a root file
# system directory that LXC finds already there. A directory left holding
# links (a former container's root, which that container could change) must
# not lead the template's writes out to host files: it is refused before
# anything is written, and the files the links point at stay as they were.
# An empty directory is an ordinary root.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$ORVO_SANDBOX/template_test
mkdir -p "$work"
victim=$work/victim
outside=$work/outside
n=0

# plant NAME ROW: leaves in NAME's root what ROW describes.
plant() {
  local root=/flash/containers/$1/rootfs
  mkdir -p "$root"
  case $2 in
    hostname-link)
      mkdir -p "$root/etc"
      ln -s "$victim" "$root/etc/hostname" ;;
    passwd-link-climbing)
      # Relative, climbing out with ..: the template runs on the host, so
      # it resolves against the host's root.
      mkdir -p "$root/etc"
      ln -s "../../../../../../../../..$victim" "$root/etc/passwd" ;;
    board-file-link)
      mkdir -p "$root/sys/devices/board00"
      ln -s "$victim" "$root/sys/devices/board00/serialnumber" ;;
    bin-directory-link)
      ln -s "$outside" "$root/bin" ;;
    hidden-file-only)
      touch "$root/.left" ;;
    empty) ;;
    *) fail "unknown row $2" ;;
  esac
}

# row ROW WANT: WANT is "refused" or "made".
row() {
  local what=$1 want=$2 name err status
  n=$((n + 1))
  name=tpl$$x$n
  printf 'host file\n' >"$victim"
  rm -rf "$outside"
  mkdir "$outside"
  plant "$name" "$what"
  err=$work/$name.err
  set +e
  lxc-create -n "$name" -t /usr/bin/orvo_container_template >/dev/null 2>"$err"
  status=$?
  set -e
  [[ $(cat "$victim") == "host file" ]] || fail "$what: the host file was written: $(cat "$victim")"
  [[ -z $(find "$outside" -mindepth 1 -print -quit) ]] ||
    fail "$what: files written into the host directory: $(find "$outside" -mindepth 1 | head -3)"
  case $want in
    refused)
      [[ $status -ne 0 ]] || fail "$what: lxc-create succeeded"
      grep -q "^orvo_container_template: /flash/containers/$name/rootfs is not empty; refusing to write into it$" "$err" ||
        fail "$what: no refusal on standard error: $(cat "$err")" ;;
    made)
      [[ $status -eq 0 ]] || fail "$what: lxc-create failed ($status): $(cat "$err")"
      [[ $(cat "/flash/containers/$name/rootfs/etc/hostname") == "$name" ]] ||
        fail "$what: the root file system was not made" ;;
  esac
  echo "ok: $what $want"
}

row hostname-link refused
row passwd-link-climbing refused
row board-file-link refused
row bin-directory-link refused
row hidden-file-only refused
row empty made
echo "template: ok"
