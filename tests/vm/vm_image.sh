#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the Debian 12 machine the system tests boot, or finds it built.
#
# Usage: vm_image.sh [DEB_DIR [CACHE_DIR]]   (DEB_DIR "-": none yet)
# Prints the image's directory: root.raw (an ext4 file system, never
# written by a test: the runner boots it through an overlay), vmlinuz and
# initrd.img (Debian's linux-image-amd64), id_ed25519 (root's key in the
# guest) and inputs (what it was made from).
#
# The machine is a minimal Debian 12 made by mmdebstrap from the archive:
# systemd, lxc, apparmor, busybox-static, openssh-server, and the run-time
# dependencies and recommendations of our packages, so that they install
# in a guest that has no network. Those are known beforehand, so that the
# image can be made while the packages are built; with DEB_DIR, they are
# read from the built packages too, and a need the image lacks makes one
# that has it. It is kept in
# CACHE_DIR/KEY, KEY a digest of what went into it (these scripts, the
# package list, the archive), and made anew when that changes or when it is
# a week old (so that it follows the archive), as piuparts' base is.
# Several builds of one machine wait on one lock; a build is made aside and
# moved into place, so a reader never sees half an image.
#
# Exits 77 when the image has to be made and the archive cannot be reached.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

debs=${1:-}
[[ $debs == - ]] && debs=
[[ -z $debs ]] || debs=$(cd "$debs" && pwd)
cache=${2:-/var/cache/orvo-container/vm}
mirror=${ORVO_VM_MIRROR:-http://deb.debian.org/debian}
security=${ORVO_VM_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
suite=bookworm
mkdir -p "$cache"
chmod 700 "$cache"

# The guest's own set, and what our packages are known to need at run time
# (their libraries and recommendations), so that the image can be made
# while the packages are still being built.
base_packages=(systemd systemd-sysv udev dbus lxc apparmor busybox-static openssh-server
    iproute2 procps kmod linux-image-amd64 initramfs-tools
    libc6 libgcc-s1 libglib2.0-0 libjson-glib-1.0-0 liblxc1 libprotobuf-c1 libsqlite3-0
    libstdc++6 bash-completion)

# What the built packages in DEB_DIR need at run time (Pre-Depends,
# Depends, Recommends), one package a line. A group of alternatives that
# one of our own packages satisfies needs nothing from the archive;
# otherwise its first alternative is taken, as apt would.
vm_image_needs() {
    local deb ours=() group alt first
    for deb in "$debs"/*.deb; do
        ours+=("$(dpkg-deb -f "$deb" Package)")
    done
    ((${#ours[@]})) || { echo "vm_image: no packages in $debs" >&2; return 1; }
    for deb in "$debs"/*.deb; do
        case $(dpkg-deb -f "$deb" Package) in *-dbgsym | *-dev) continue ;; esac
        dpkg-deb -f "$deb" Pre-Depends Depends Recommends | sed -e 's/^[A-Za-z-]*: //'
    done | tr ',' '\n' | sed -e 's/([^)]*)//g' -e 's/:any//g' -e 's/[[:space:]]//g' -e '/^$/d' |
        while read -r group; do
            first=
            for alt in ${group//|/ }; do
                [[ " ${ours[*]} " == *" $alt "* ]] && continue 2
                [[ -n $first ]] || first=$alt
            done
            echo "$first"
        done | sort -u
}

vm_image_key() {
    {
        cat "$here/vm_image.sh" "$here/vm_image_customize.sh"
        echo "$suite $mirror $security $packages"
    } | sha256sum | cut -c1-16
}

exec 9>"$cache/lock"
flock 9
packages=$(printf '%s\n' "${base_packages[@]}" | sort -u | tr '\n' ' ')
image=$cache/$(vm_image_key)
if [[ -n $debs ]]; then
    needs=$(vm_image_needs)
    # Needs beyond the known set make an image of their own, unless the
    # known set brought them in already.
    # shellcheck disable=SC2086 # one package name a word
    with_needs=$(printf '%s\n' "${base_packages[@]}" $needs | sort -u | tr '\n' ' ')
    if [[ $with_needs != "$packages" ]] &&
        { [[ ! -s $image/installed ]] || grep -vxF -f "$image/installed" <<<"$needs" | grep -q .; }; then
        packages=$with_needs
        image=$cache/$(vm_image_key)
    fi
fi
key=${image##*/}

fresh() { [[ -s $image/root.raw && -n $(find "$image/root.raw" -mtime -7) ]]; }

if fresh; then
    touch "$image/used"
    echo "$image"
    exit 0
fi
if ! timeout 30 curl -fsS -o /dev/null "$mirror/dists/$suite/Release"; then
    if [[ -s $image/root.raw ]]; then
        echo "vm_image: the archive cannot be reached; using the image of $(date -r "$image/root.raw" +%F)" >&2
        echo "$image"
        exit 0
    fi
    echo "SKIP: the archive $mirror cannot be reached to make the machine" >&2
    exit 77
fi

start=$SECONDS
work=$(mktemp -d "$cache/new.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "vm_image: making the machine $key ($packages)" >&2
ssh-keygen -q -t ed25519 -N '' -C orvo-vm -f "$work/id_ed25519"
# dpkg's fsync of every file and the documentation are most of the time
# of a build, and an image that is made again when lost needs neither. The
# initrd holds only what finds the root disk (vm_image_customize.sh): it is
# made in seconds and unpacked quickly under TCG, where Debian's default
# (every storage driver) takes minutes at both.
if ! mmdebstrap --variant=apt --include="${packages// /,}" \
    --dpkgopt=force-unsafe-io --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
    --setup-hook="\"$here/vm_image_customize.sh\" setup \"\$1\" \"$work\"" \
    --customize-hook="\"$here/vm_image_customize.sh\" customize \"\$1\" \"$work\"" \
    "$suite" "$work/root" \
    "deb $mirror $suite main" "deb $mirror $suite-updates main" \
    "deb $security $suite-security main" >"$work/mmdebstrap.log" 2>&1; then
    tail -40 "$work/mmdebstrap.log" >&2
    echo "FAIL: mmdebstrap could not make the machine" >&2
    exit 1
fi
# Room for the packages and a few containers; the file is sparse.
truncate -s 4G "$work/root.raw"
mkfs.ext4 -q -F -L orvo-root -d "$work/root" "$work/root.raw"
rm -rf "$work/root"
echo "$suite $mirror $security $packages" >"$work/inputs"
touch "$work/used"

rm -rf "$image"
mv "$work" "$image"
trap - EXIT
echo "vm_image: made in $((SECONDS - start)) s" >&2
# Images of other inputs that no tree has used for two days go, and what
# a killed build left; a QEMU still running on one keeps its open file.
for old in "$cache"/*/; do
    old=${old%/}
    [[ $old == "$image" || -n $(find "$old/used" -mtime -2 2>/dev/null) ]] && continue
    rm -rf "$old"
done
echo "$image"
