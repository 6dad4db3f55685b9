#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks what an operator gets from the built Debian packages: each file in
# the package that Debian's split puts it in, the product apart from the
# platform stand-ins and depending on them through alternatives the
# appliance's own platform can satisfy, versioned sonames, hardened
# programs, a man page for every program, the units' order and programs.
# Then the road of one container runs with the unpacked programs.
#
# Usage: package_test.sh DEB_DIR [SANDBOX_RUN]
# With SANDBOX_RUN (tests/sandbox/sandbox-run), the road runs in the
# test sandbox.
set -euo pipefail

debs=$(cd "$1" && pwd)
sandbox_run=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/orvo-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

deb_of() { # package
    local f
    f=$(ls "$debs/$1"_*.deb 2>/dev/null | grep -v -- '-dbgsym_' | head -1)
    [[ -n $f ]] || { fail "no package $1"; return 1; }
    echo "$f"
}
files_of() { # package
    local deb
    deb=$(deb_of "$1") || return 0
    dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||'
}

# ---- which package holds what ---------------------------------------------------
lib='/usr/lib/x86_64-linux-gnu'
declare -A holds=(
    [orvo-container]="/usr/bin/orvo-container /usr/sbin/orvo_containerd
        /usr/bin/orvo_container_host_config /usr/bin/orvo_container_identity
        /usr/bin/orvo_container_template /usr/bin/orvo_container_manage
        /usr/libexec/orvo-container/orvo_container_work
        /usr/lib/grub/i386-pc/readfile.mod /lib/systemd/system/orvo_containerd.service
        /usr/share/bash-completion/completions/orvo-container
        /usr/share/doc/orvo-container/copyright"
    [liborvo-container1]="$lib/liborvo_container.so.1"
    [liborvo-container-dev]="/usr/include/orvo_container.h $lib/liborvo_container.so
        $lib/pkgconfig/orvo_container.pc /usr/share/man/man3/orvo_container.3.gz"
    [veldrin]="/usr/sbin/veldrind /usr/bin/veldrin /lib/systemd/system/veldrind.service"
    [libveldrin1]="$lib/libveldrin.so.1"
    [libveldrin-dev]="/usr/include/veldrin.h $lib/libveldrin.so"
    [orvo-framework]="/usr/sbin/orvod /etc/orvo/framework.conf"
    [liborvo1]="$lib/liborvo.so.1"
    [libinterface1]="$lib/libinterface.so.1"
    [libdebug-nestra1]="$lib/libdebug_nestra.so.1"
    [librilo1]="$lib/librilo.so.1"
    [orvo-framework-dev]="/usr/include/orvo.h /usr/include/rilo.h $lib/liborvo.so $lib/librilo.so"
)
for p in "${!holds[@]}"; do
    files_of "$p" >"$work/files.$p"
    for want in ${holds[$p]}; do
        grep -qx "$want" "$work/files.$p" || fail "$p lacks $want"
    done
done
# The product carries none of the platform: on an appliance the platform's
# own packages provide it.
if grep -E '/(veldrind|orvod|veldrin)$|/lib(veldrin|orvo|interface|debug_nestra|rilo)\.so|/usr/include/' \
    "$work/files.orvo-container"; then
    fail "orvo-container holds platform or development files"
fi
# Test programs and benchmarks stay out of every package.
if cat "$work"/files.* | grep -E '(_test|_bench|bench_|sandbox)[^/]*$'; then
    fail "a package holds test or benchmark files"
fi

# ---- dependencies ---------------------------------------------------------------
depends=$(dpkg-deb -f "$(deb_of orvo-container)" Depends)
echo "orvo-container Depends: $depends"
for want in 'lxc' 'veldrin \| orvo-configuration-store' 'liborvo-container1 \(' \
    'libveldrin1 \([^)]*\) \| libveldrin-abi-1' 'liborvo1 \([^)]*\) \| liborvo-abi-1' \
    'librilo1 \([^)]*\) \| librilo-abi-1' 'libdebug-nestra1 \([^)]*\) \| libdebug-nestra-abi-1'; do
    grep -Eq "(^|, )$want" <<<"$depends" || fail "orvo-container does not depend on $want"
done
for p in veldrin:orvo-configuration-store orvo-framework:orvo-management-daemon \
    libveldrin1:libveldrin-abi-1 liborvo1:liborvo-abi-1; do
    provides=$(dpkg-deb -f "$(deb_of "${p%%:*}")" Provides)
    [[ $provides == *"${p#*:}"* ]] || fail "${p%%:*} does not provide ${p#*:}"
done

# ---- the files ------------------------------------------------------------------
root=$work/root
for deb in "$debs"/*.deb; do
    [[ $deb == *-dbgsym_* ]] || dpkg-deb -x "$deb" "$root"
done

# Every shared library carries a versioned soname, the name it is installed
# under.
for so in "$root$lib"/lib*.so.*; do
    [[ -L $so ]] && continue
    soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ $soname =~ ^lib[a-z_]+\.so\.[0-9]+$ && -L $root$lib/$soname ]] ||
        fail "$(basename "$so") has soname '$soname'"
done
# Programs and libraries are hardened: bound at load, read-only relocations,
# position-independent, fortified where they call a checked function.
while read -r f; do
    [[ -f $f && ! -L $f && $(file -b "$f") == ELF* ]] || continue
    dynamic=$(readelf -d "$f")
    grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "${f#"$root"} is not bound at load (bindnow)"
    readelf -lW "$f" | grep -q GNU_RELRO || fail "${f#"$root"} has no read-only relocations"
    [[ $(readelf -h "$f") == *'DYN ('* ]] || fail "${f#"$root"} is not position-independent"
    if grep -Eq '(RPATH|RUNPATH)' <<<"$dynamic"; then
        fail "${f#"$root"} carries a library search path"
    fi
done < <(find "$root/usr/bin" "$root/usr/sbin" "$root/usr/libexec" "$root$lib" -type f)
# The area-link tool reaches the platform through its shared libraries, so
# that the appliance's own answer.
needed=$(readelf -d "$root/usr/bin/orvo_container_host_config" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for so in liborvo.so.1 librilo.so.1; do
    grep -qx "$so" <<<"$needed" || fail "orvo_container_host_config does not link $so"
done
# The command takes the framework queries from liborvo and libinterface,
# which liborvo_container expects of the program that loads it.
needed=$(readelf -d "$root/usr/bin/orvo-container" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for so in liborvo_container.so.1 liborvo.so.1 libinterface.so.1; do
    grep -qx "$so" <<<"$needed" || fail "orvo-container does not link $so"
done

# A man page for every program, without roff warnings.
for prog in "$root"/usr/bin/* "$root"/usr/sbin/*; do
    name=$(basename "$prog")
    ls "$root"/usr/share/man/man[18]/"$name".[18].gz >/dev/null 2>&1 || fail "$name has no man page"
done
for page in "$root"/usr/share/man/man*/*.gz; do
    zcat "$page" | LC_ALL=C.UTF-8 groff -man -ww -z 2>"$work/groff" || true
    [[ -s $work/groff ]] && fail "$(basename "$page") has roff warnings: $(head -3 "$work/groff")"
done

# The pkg-config file leads to the header and the library.
for var in includedir:orvo_container.h libdir:liborvo_container.so; do
    dir=$(PKG_CONFIG_PATH=$root$lib/pkgconfig pkg-config --variable="${var%%:*}" orvo_container) ||
        { fail "pkg-config cannot read orvo_container.pc"; break; }
    [[ $dir == "$root"* ]] || dir=$root$dir
    [[ -e $dir/${var#*:} ]] || fail "orvo_container.pc: ${var%%:*} does not hold ${var#*:}"
done

# The units: the store tells when it is ready, the daemon starts after it
# and after LXC, with the control groups delegated to it.
store_unit=$root/lib/systemd/system/veldrind.service
daemon_unit=$root/lib/systemd/system/orvo_containerd.service
unit_has() { grep -Eq "^$2" "$1" || fail "$(basename "$1") lacks $2"; }
unit_has "$store_unit" 'Type=notify'
unit_has "$store_unit" 'RuntimeDirectory=veldrin'
unit_has "$store_unit" 'StateDirectory=veldrin'
unit_has "$store_unit" 'LimitNOFILE=([2-9][0-9]{3,}|[0-9]{5,})'
unit_has "$daemon_unit" 'Requires=.*veldrind\.service'
unit_has "$daemon_unit" 'After=.*veldrind\.service'
unit_has "$daemon_unit" 'After=.*lxc\.service'
unit_has "$daemon_unit" 'Delegate=yes'
for unit in "$store_unit" "$daemon_unit"; do
    exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
    [[ -x $root$exec_path ]] || fail "$(basename "$unit") starts $exec_path, which no package holds"
done

# ---- the unpacked programs at work ------------------------------------------------
if [[ -n $sandbox_run ]] && ((failures == 0)); then
    # The sandbox lays the packaged template and identity hook at their
    # fixed paths.
    ORVO_TEMPLATE=$root/usr/bin/orvo_container_template \
        ORVO_IDENTITY_HOOK=$root/usr/bin/orvo_container_identity \
        "$sandbox_run" -- "$here/package_road.sh" "$root" || fail "the packaged programs could not run a container"
fi

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package contents as expected"
