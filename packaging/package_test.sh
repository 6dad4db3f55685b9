#!/usr/bin/env bash
# Makes the Debian package with CPack and checks what an operator gets:
# every program with its man page, the library with its header and
# pkg-config file, the sample template and management script, the service
# units in start order, the bash completion, and dependencies that an
# installation can satisfy.
#
# Usage: package_test.sh BUILD_DIR [SANDBOX_RUN]
# With SANDBOX_RUN (tests/sandbox/sandbox-run), the unpacked programs also
# run the road of one container in the sandbox.
# A package can only be made from a build configured for /usr; when
# BUILD_DIR was configured for another prefix, the shipped folders are
# built once more, for /usr, in a temporary tree.
set -euo pipefail

build=$(cd "$1" && pwd)
sandbox_run=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/orvo-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

cache_value() {
    sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}

prefix=$(cache_value CMAKE_INSTALL_PREFIX)
if [[ $prefix != /usr ]]; then
    source_dir=$(cache_value CMAKE_HOME_DIRECTORY)
    echo "build is for prefix $prefix; building the shipped folders for /usr in $work/build"
    # Every folder but the tests and the benchmarks.
    only=$(sed -n '/^set(ORVO_DIRS/,/^)/p' "$source_dir/CMakeLists.txt" |
        sed '1d;$d' | tr -d ' ' | grep -v -e '^tests/' -e '^bench/' | paste -sd ';')
    cmake -S "$source_dir" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF "-DORVO_ONLY=$only" >/dev/null
    cmake --build "$work/build" -j 2 >/dev/null
    build=$work/build
fi

(cd "$build" && cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake") >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack could not make the package" >&2
    exit 1
}
deb=$(ls "$work"/out/orvo-container_*.deb)
echo "package: $(basename "$deb")"

# ---- control fields ----------------------------------------------------------
[[ $(dpkg-deb -f "$deb" Package) == orvo-container ]] || fail "package name is not orvo-container"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in lxc liblxc1 libglib2.0-0 libjson-glib-1.0-0 libsqlite3-0 libc6; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep"
done
# Listings are read whole before they are searched: with pipefail, a grep
# -q that stops early would fail the pipe with the writer's SIGPIPE.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in postinst prerm postrm; do
    grep -qx "./$script" <<<"$control" || fail "control script $script missing"
done

# ---- file list ---------------------------------------------------------------
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' >"$work/files"
lib='/usr/lib(/[a-z0-9_]+-linux-gnu)?'
units='(/usr)?/lib/systemd/system'
expected=(
    /usr/bin/orvo-container
    /usr/sbin/orvo_containerd
    '/usr/s?bin/orvo_container_host_config'
    /usr/bin/orvo_container_identity
    '/usr/s?bin/veldrind'
    /usr/bin/veldrin
    "$lib/liborvo_container\.so\.1"
    /usr/include/orvo_container\.h
    "$lib/pkgconfig/orvo_container\.pc"
    /usr/bin/orvo_container_template
    /usr/bin/orvo_container_manage
    "$units/veldrind\.service"
    "$units/orvo_containerd\.service"
    /usr/share/bash-completion/completions/orvo-container
    /usr/share/man/man8/orvo-container\.8\.gz
    /usr/share/man/man8/orvo_containerd\.8\.gz
    /usr/share/man/man8/orvo_container_host_config\.8\.gz
    /usr/share/man/man8/orvo_container_identity\.8\.gz
    /usr/share/man/man8/veldrind\.8\.gz
    /usr/share/man/man1/veldrin\.1\.gz
)
for want in "${expected[@]}"; do
    grep -Eqx "$want" "$work/files" || fail "package lacks $want"
done
# Test programs and benchmarks stay out of the package.
if grep -E '(_test|_bench|bench_|sandbox)[^/]*$' "$work/files"; then
    fail "package holds test or benchmark files"
fi

# ---- what the files say ------------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"

pc=$(grep -m1 -E "^$lib/pkgconfig/orvo_container\.pc$" "$work/files")
# The pkg-config file leads to the header and the library, whether its
# prefix is written out or found from the file's own place.
pc_dir=$(dirname "$root$pc")
for var in includedir:orvo_container.h libdir:liborvo_container.so; do
    dir=$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable="${var%%:*}" orvo_container) ||
        { fail "pkg-config cannot read orvo_container.pc"; break; }
    [[ $dir == "$root"* ]] || dir=$root$dir
    [[ -e $dir/${var#*:} ]] || fail "orvo_container.pc: ${var%%:*} does not hold ${var#*:}"
done

daemon_unit=$(grep -m1 -E "^$units/orvo_containerd\.service$" "$work/files")
store_unit=$(grep -m1 -E "^$units/veldrind\.service$" "$work/files")
grep -Eq '^After=.*veldrind\.service' "$root$daemon_unit" ||
    fail "orvo_containerd.service does not start after veldrind.service"
grep -Eq '^Requires=.*veldrind\.service' "$root$daemon_unit" ||
    fail "orvo_containerd.service does not require veldrind.service"
for unit in "$daemon_unit" "$store_unit"; do
    exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root$unit")
    [[ -x $root$exec_path ]] || fail "$(basename "$unit") starts $exec_path, which the package lacks"
done

for page in "$root"/usr/share/man/man*/*.gz; do
    zcat "$page" | LC_ALL=C.UTF-8 groff -man -ww -z 2>"$work/groff" || true
    [[ -s $work/groff ]] && fail "$(basename "$page") has roff warnings: $(head -3 "$work/groff")"
done

# The library takes the framework queries from the program that loads it:
# the command must keep liborvo and libinterface linked.
needed=$(readelf -d "$root/usr/bin/orvo-container" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for so in liborvo_container.so.1 liborvo.so libinterface.so; do
    grep -qx "$so" <<<"$needed" || fail "orvo-container does not link $so"
done
# It reaches the store and LXC through the library only.
for so in libveldrin liblxc; do
    ! grep -q "^$so\." <<<"$needed" || fail "orvo-container links $so itself"
done
# No program may look for libraries in the build tree.
while read -r f; do
    [[ -f $root$f && ! -L $root$f ]] || continue
    [[ $(file -b "$root$f") == ELF* ]] || continue
    dynamic=$(readelf -d "$root$f")
    if grep -Eq '(RPATH|RUNPATH).*'"$build" <<<"$dynamic"; then
        fail "$f searches the build tree for libraries"
    fi
done < <(grep -E '^/usr/(s?bin|lib)/' "$work/files")

# ---- the unpacked programs at work -------------------------------------------
if [[ -n $sandbox_run ]] && ((failures == 0)); then
    # The sandbox lays the packaged template and identity hook at their
    # fixed paths.
    ORVO_TEMPLATE=$root/usr/bin/orvo_container_template \
        ORVO_IDENTITY_HOOK=$root/usr/bin/orvo_container_identity \
        "$sandbox_run" -- "$here/package_road.sh" "$root" || fail "the packaged programs could not run a container"
fi

if ((failures)); then
    echo "package files:" >&2
    sed 's/^/  /' "$work/files" >&2
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package contents as expected"
