#!/bin/sh
# Proves the Debian packages: builds them (make package), runs lintian, unpacks
# them into a throw-away root with dpkg -x and checks their files, modes,
# conffiles and run paths; runs the unpacked gateway, tarnctl and tarn-provision
# against the central server simulator of the build, and builds the SDK example
# against the unpacked libtarnclient-dev with pkg-config and with CMake. As root
# it also installs, upgrades in place, removes and purges tarngate with dpkg
# inside an overlay of / in a private mount namespace, so that the machine
# itself never holds the package or its user.
# Usage: scripts/package-test.sh [--no-build]     (exit 1 and the reason on a failure)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/${PACKAGE:-build-package}
cd "$src"

work=$(mktemp -d /tmp/tarn-package-test-XXXXXX)
gate_pid=""
sim_pid=""
# stop PID: ends a process this script started.
stop() {
    if [ -n "$1" ] && kill -TERM "$1" 2> /dev/null; then wait "$1" 2> /dev/null || true; fi
}
cleanup() {
    stop "$gate_pid"
    stop "$sim_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

step() { echo "== $*"; }
fail() {
    echo "package-test: FAIL: $*" >&2
    exit 1
}
# mode_of FILE: the permission bits in octal.
mode_of() { stat -c %a "$1"; }

start=$(date +%s)
if [ "${1:-}" != "--no-build" ]; then
    step "make package"
    make -C "$src" package PACKAGE="${PACKAGE:-build-package}" > "$work/make.log" 2>&1 ||
        { tail -n 40 "$work/make.log"; fail "make package"; }
fi
version=$(sed -n 's/^tarngate (\([^)]*\)).*/\1/p' "$build/packaging/changelog.Debian")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
gate_deb=$build/tarngate_${version}_$arch.deb
lib_deb=$build/libtarnclient1_${version}_$arch.deb
dev_deb=$build/libtarnclient-dev_${version}_$arch.deb
for deb in "$gate_deb" "$lib_deb" "$dev_deb"; do
    [ -f "$deb" ] || fail "$deb was not made"
done
echo "   packages $version: $(basename "$gate_deb") $(basename "$lib_deb") $(basename "$dev_deb")"

step "lintian"
lintian "$gate_deb" "$lib_deb" "$dev_deb" > "$work/lintian.txt" 2>&1 || true
sed 's/^/   /' "$work/lintian.txt"
if grep -q '^E:' "$work/lintian.txt"; then fail "lintian reports errors"; fi

step "control data"
dpkg-deb -f "$gate_deb" Depends | grep -q 'adduser' || fail "tarngate does not depend on adduser"
dpkg-deb -f "$dev_deb" Depends | grep -q "libtarnclient1 (= $version)" ||
    fail "libtarnclient-dev does not depend on libtarnclient1 (= $version)"
dpkg-deb -e "$gate_deb" "$work/control"
printf '/etc/tarngate/registry.reg\n/etc/tarngate/address.conf.example\n' | diff - "$work/control/conffiles" ||
    fail "conffiles of tarngate"
for s in postinst prerm postrm; do
    [ "$(mode_of "$work/control/$s")" = 755 ] || fail "$s is not mode 0755"
done
dpkg-deb -e "$lib_deb" "$work/control-lib"
grep -q '^libtarnclient 1 libtarnclient1' "$work/control-lib/shlibs" || fail "libtarnclient1 has no shlibs"
grep -q 'activate-noawait ldconfig' "$work/control-lib/triggers" || fail "libtarnclient1 has no ldconfig trigger"
for deb in "$gate_deb" "$lib_deb" "$dev_deb"; do
    if dpkg-deb -c "$deb" | awk '{print $2}' | grep -v '^root/root$' | grep -q .; then
        fail "$(basename "$deb") holds files not owned by root"
    fi
done

step "files and modes (dpkg -x)"
root=$work/root
for deb in "$gate_deb" "$lib_deb" "$dev_deb"; do dpkg -x "$deb" "$root"; done
for f in usr/sbin/tarngate usr/sbin/tarn-provision usr/bin/tarnctl; do
    [ "$(mode_of "$root/$f")" = 755 ] || fail "/$f is missing or not mode 0755"
done
for f in lib/systemd/system/tarngate.service etc/tarngate/registry.reg etc/tarngate/address.conf.example \
    usr/share/man/man8/tarngate.8.gz usr/share/man/man8/tarn-provision.8.gz usr/share/man/man1/tarnctl.1.gz \
    usr/share/doc/tarngate/copyright usr/share/doc/tarngate/changelog.Debian.gz \
    usr/include/tarnclient/client.h usr/lib/$multiarch/pkgconfig/tarnclient.pc \
    usr/lib/$multiarch/cmake/TarnClient/TarnClientConfig.cmake \
    usr/lib/$multiarch/cmake/TarnClient/TarnClientConfigVersion.cmake \
    usr/lib/$multiarch/libtarnclient.so.1.0.0 \
    usr/share/doc/libtarnclient-dev/examples/hello.cpp; do
    [ "$(mode_of "$root/$f")" = 644 ] || fail "/$f is missing or not mode 0644"
done
[ "$(readlink "$root/usr/lib/$multiarch/libtarnclient.so")" = libtarnclient.so.1 ] || fail "libtarnclient.so link"
# The private folder holds exactly the libraries whose exports scripts/exports keeps.
for list in scripts/exports/lib*.so.txt; do basename "$list" .txt; done > "$work/want-libs"
(cd "$root/usr/lib/tarngate" && ls) | diff "$work/want-libs" - || fail "/usr/lib/tarngate differs from scripts/exports"
for lib in "$root"/usr/lib/tarngate/*.so; do
    [ "$(mode_of "$lib")" = 644 ] || fail "$lib is not mode 0644"
done
if grep -rIl 'gate1234\|12345678\|M73916##' "$root/etc" "$root/lib" > /dev/null 2>&1; then
    fail "a packaged configuration file holds a known password"
fi

step "run paths, memory protection, dependencies"
elfs=$(cd "$root" && find . -type f \( -name '*.so*' -o -perm -0100 \) | sed 's#^\./##' | sort)
for f in $elfs; do
    file -b "$root/$f" | grep -q '^ELF' || continue
    runpath=$(readelf -d "$root/$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    if readelf -d "$root/$f" | grep -q '(RPATH)'; then fail "/$f has an RPATH"; fi
    # shellcheck disable=SC2016
    case $f in
    usr/sbin/* | usr/bin/*) want='$ORIGIN/../lib/tarngate' ;;
    usr/lib/tarngate/*) want='$ORIGIN' ;;
    *) want='' ;;
    esac
    [ "$runpath" = "$want" ] || fail "/$f has RUNPATH '$runpath', expected '$want'"
    # MemoryDenyWriteExecute: no text relocations and no executable stack.
    if readelf -d "$root/$f" | grep -q TEXTREL; then fail "/$f has text relocations"; fi
    readelf -lW "$root/$f" | grep GNU_STACK | grep -q 'RWE' && fail "/$f asks for an executable stack"
    # Every library resolves without LD_LIBRARY_PATH, except the USB keys' driver
    # libraries, which their vendors install.
    missing=$(ldd "$root/$f" 2>&1 | sed -n 's/^[[:space:]]*\([^ ]*\) => not found/\1/p' |
        grep -v '^libusbk\.so$\|^libstorkey\.so$\|^libnodrvkey\.so$' || true)
    [ -z "$missing" ] || fail "/$f cannot find $missing"
done
exports=$(nm -DC --defined-only "$root/usr/lib/$multiarch/libtarnclient.so.1.0.0" | cut -d' ' -f3- |
    grep -v '^tarn::sdk::' || true)
[ -z "$exports" ] || fail "libtarnclient exports more than tarn::sdk: $exports"
if readelf -d "$root/usr/lib/$multiarch/libtarnclient.so.1.0.0" | grep -q 'libpelt'; then
    fail "libtarnclient needs the gateway's engine library"
fi

step "manual pages"
for page in man8/tarngate.8 man8/tarn-provision.8 man1/tarnctl.1; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/$page.gz" 2>&1 > /dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$root/usr/share/man/$page.gz" 2> /dev/null | grep -q '^NAME' ||
        fail "$page has no NAME section"
done

step "the unpacked gateway and tools against the central server simulator"
"$root/usr/sbin/tarngate" | grep -q -- '-install' || fail "tarngate prints no usage"
"$root/usr/bin/tarnctl" --help | grep -q 'hall-proxy' || fail "tarnctl --help"
"$root/usr/sbin/tarn-provision" --dir "$work/demo" --device-lib "$root/usr/lib/tarngate/libplug_soft.so" \
    > /dev/null || fail "tarn-provision"
# shellcheck disable=SC1091
. "$work/demo/provision.env"
export TARN_ROOT TARN_REGISTRY
"$build/bin/halvor-sim" --dir "$SIM_DIR" > "$work/halvor-sim.out" 2>&1 &
sim_pid=$!
i=0
until "$build/bin/halvor-sim" --dir "$SIM_DIR" --ctl status > /dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 100 ] || fail "the simulator did not start"
    sleep 0.1
done
"$root/usr/sbin/tarngate" -debug "@$CRED_FILE" > "$work/tarngate.out" 2>&1 &
gate_pid=$!
log="${GATE_PATH%/}/Log/Gate$(date +%Y%m%d).log"
i=0
until grep -q "Service is started!" "$log" 2> /dev/null; do
    kill -0 "$gate_pid" 2> /dev/null || fail "the gateway stopped: $(iconv -f GBK -t UTF-8 "$TARN_ROOT/tarngate.err")"
    i=$((i + 1))
    [ $i -lt 300 ] || fail "the gateway did not start"
    sleep 0.1
done
ctl="$root/usr/bin/tarnctl --env $TARN_ROOT/provision.env"
$ctl --user OP000001 login > /dev/null || fail "tarnctl login"
$ctl status | grep -q 'soft' || fail "tarnctl status"
password=$(echo "$DEMO_USERS" | tr ' ' '\n' | sed -n 's/^OP000001:\([^:]*\):.*/\1/p')

step "the SDK example built against the unpacked libtarnclient-dev"
example=$root/usr/share/doc/libtarnclient-dev/examples
PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/lib/$multiarch/pkgconfig \
    PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
    pkg-config --cflags --libs tarnclient > "$work/pc-flags" || fail "pkg-config tarnclient"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror "$example/hello.cpp" $(cat "$work/pc-flags") -o "$work/hello-pc" ||
    fail "the example does not build with pkg-config"
if ! cmake -S "$example" -B "$work/hello-cmake" -DCMAKE_PREFIX_PATH="$root/usr" > "$work/cmake.log" 2>&1 ||
    ! cmake --build "$work/hello-cmake" >> "$work/cmake.log" 2>&1; then
    cat "$work/cmake.log"
    fail "the example does not build with CMake"
fi
grep -q "TarnClient_DIR:PATH=$root/" "$work/hello-cmake/CMakeCache.txt" || fail "CMake found another TarnClient"
for hello in "$work/hello-pc" "$work/hello-cmake/tarnclient-hello"; do
    LD_LIBRARY_PATH=$root/usr/lib/$multiarch TARN_PASSWORD=$password "$hello" 127.0.0.1 "$GATE_PORT" OP000001 \
        > "$work/hello.out" 2>&1 || { cat "$work/hello.out"; fail "$hello"; }
    grep -q 'gateway version' "$work/hello.out" || fail "$hello printed no version"
    LD_LIBRARY_PATH=$root/usr/lib/$multiarch ldd "$hello" | grep -q "$root/usr/lib/$multiarch/libtarnclient.so.1" ||
        fail "$hello does not use the unpacked library"
done
sed 's/^/   /' "$work/hello.out"
stop "$gate_pid"
gate_pid=""
stop "$sim_pid"
sim_pid=""

# ---- installation with dpkg in an overlay of / ---------------------------------

if [ "$(id -u)" != 0 ] || ! command -v unshare > /dev/null; then
    step "dpkg install, upgrade, remove, purge: skipped (needs root and unshare)"
else
    step "dpkg install, upgrade, remove and purge in an overlay of /"
    mkdir -p "$work/ovl/layer" "$work/m"
    cp "$gate_deb" "$work/ovl/tarngate.deb"
    cat > "$work/ovl/inside.sh" << 'EOF'
# Runs in the overlay's root: the package's life from install to purge.
set -eu
fail() { echo "package-test: FAIL (installed): $*" >&2; exit 1; }
owner() { stat -c '%U:%G %a' "$1"; }
dpkg -i /tmp/tarngate.deb > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; }
getent passwd tarngate | grep -q ':/var/lib/tarngate:/usr/sbin/nologin$' || fail "no system user tarngate"
[ "$(id -u tarngate)" -lt 1000 ] || fail "tarngate is not a system user"
[ "$(owner /var/lib/tarngate)" = "tarngate:tarngate 750" ] || fail "state folder: $(owner /var/lib/tarngate)"
[ "$(owner /var/lib/tarngate/registry.reg)" = "tarngate:tarngate 600" ] || fail "registry: $(owner /var/lib/tarngate/registry.reg)"
cmp -s /etc/tarngate/registry.reg /var/lib/tarngate/registry.reg || fail "the registry is not the packaged default"
if command -v systemd-analyze > /dev/null; then
    systemd-analyze verify /lib/systemd/system/tarngate.service || fail "systemd-analyze verify"
    systemd-analyze security --offline=yes /lib/systemd/system/tarngate.service | tail -n 1
fi
# The default registry parses: the gateway, run as its user, reads it, builds
# its tree and stops at the missing credentials.
if runuser -u tarngate -- env TARN_ROOT=/var/lib/tarngate /usr/sbin/tarngate @/var/lib/tarngate/credentials > /dev/null 2>&1; then
    fail "the gateway started without credentials"
fi
grep -q 'cannot open credentials file' /var/lib/tarngate/tarngate.err || fail "status file: $(cat /var/lib/tarngate/tarngate.err)"
iconv -f GBK -t UTF-8 /var/lib/tarngate/Tarn2000/Log/*.log > /tmp/gate.log
grep -q 'limits: MaxPendingConnections=' /tmp/gate.log || fail "the gateway did not read its limits"
if grep -q '注册表' /tmp/gate.log; then fail "the default registry: $(grep '注册表' /tmp/gate.log)"; fi
# Local changes survive a reinstallation: the conffile, and the live registry
# (whose version value follows the package).
echo '; local change' >> /etc/tarngate/registry.reg
echo '; local change' >> /var/lib/tarngate/registry.reg
sed -i 's/^"WGXT0001"=.*/"WGXT0001"="0.00.00"/' /var/lib/tarngate/registry.reg
dpkg -i /tmp/tarngate.deb > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "second dpkg -i"; }
grep -q '^; local change' /etc/tarngate/registry.reg || fail "the changed conffile was replaced"
grep -q '^; local change' /var/lib/tarngate/registry.reg || fail "the live registry was replaced"
grep -q "^\"WGXT0001\"=\"$1\"" /var/lib/tarngate/registry.reg || fail "WGXT0001 was not brought to $1"
[ "$(owner /var/lib/tarngate/registry.reg)" = "tarngate:tarngate 600" ] || fail "registry after upgrade: $(owner /var/lib/tarngate/registry.reg)"
dpkg -r tarngate > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r"; }
[ ! -e /usr/sbin/tarngate ] || fail "remove left /usr/sbin/tarngate"
[ -f /etc/tarngate/registry.reg ] || fail "remove took the conffile"
[ -d /var/lib/tarngate ] || fail "remove took the state folder"
dpkg -P tarngate > /tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -P"; }
[ ! -e /etc/tarngate ] || fail "purge left /etc/tarngate"
[ ! -e /var/lib/tarngate ] || fail "purge left /var/lib/tarngate"
! getent passwd tarngate > /dev/null || fail "purge left the user tarngate"
! getent group tarngate > /dev/null || fail "purge left the group tarngate"
echo "   install, reinstall with local changes, remove, purge: as expected"
EOF
    # The overlay's upper layer is a tmpfs of this namespace: it and every change
    # made inside vanish when the namespace ends.
    # shellcheck disable=SC2016
    unshare --mount --propagation private sh -eu -c '
        w=$1 version=$2
        mount -t tmpfs tmpfs "$w/ovl/layer"
        mkdir -p "$w/ovl/layer/upper" "$w/ovl/layer/work"
        mount -t overlay overlay -o "lowerdir=/,upperdir=$w/ovl/layer/upper,workdir=$w/ovl/layer/work" "$w/m"
        mount --rbind /dev "$w/m/dev"
        mount -t proc proc "$w/m/proc"
        mount --rbind /sys "$w/m/sys"
        mount -t tmpfs tmpfs "$w/m/tmp"
        mount -t tmpfs tmpfs "$w/m/run"
        cp "$w/ovl/tarngate.deb" "$w/ovl/inside.sh" "$w/m/tmp/"
        chroot "$w/m" sh /tmp/inside.sh "$version"
    ' sh "$work" "${version%-*}" 2>&1 | sed 's/^/   /' > "$work/inside.out" || true
    cat "$work/inside.out"
    if grep -q 'FAIL' "$work/inside.out" || ! grep -q 'as expected' "$work/inside.out"; then
        fail "the installed package"
    fi
    if getent passwd tarngate > /dev/null; then fail "the machine has a user tarngate"; fi
fi

echo "package-test: OK ($(($(date +%s) - start)) s)"
