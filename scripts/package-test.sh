#!/bin/sh
# Proves the Debian packages: builds them (make package), runs lintian, unpacks
# them into a throw-away root with dpkg -x and checks their files, modes,
# conffiles and run paths; runs the unpacked gateway, tarnctl and tarn-provision
# against the central server simulator of the build, and builds the SDK example
# against the unpacked libtarnclient-dev with pkg-config and with CMake.
# As root it then boots systemd as PID 1 of private namespaces whose root is a
# throw-away overlay of /, and there installs the packages with apt, lays out
# the demo installation with tarn-provision, starts the installed unit with
# systemctl under its own sandbox, has a client session get a signed reply,
# edits the address table and reloads (systemctl reload) while the session goes
# on, stops the service, scores the unit with systemd-analyze security, and
# reinstalls, upgrades a running gateway, removes and purges. The machine
# itself never holds the package, its user or its files.
# Usage: scripts/package-test.sh [--no-build]     (exit 1 and the reason on a failure)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=$src/${PACKAGE:-build-package}
cd "$src"

work=$(mktemp -d /tmp/tarn-package-test-XXXXXX)
gate_pid=""
sim_pid=""
init_pid=""
unshare_pid=""
cgroup=""
# stop PID: ends a process this script started.
stop() {
    if [ -n "$1" ] && kill -TERM "$1" 2> /dev/null; then wait "$1" 2> /dev/null || true; fi
}
# stop_systemd: ends the systemd of the overlay (it stops its units and exits,
# as in a container), or kills its PID namespace after 60 s; then removes its
# cgroup.
stop_systemd() {
    if [ -n "$init_pid" ]; then
        nsenter -t "$init_pid" -m -p -r -w systemctl --no-block exit > /dev/null 2>&1 || true
        i=0
        while kill -0 "$unshare_pid" 2> /dev/null && [ $i -lt 600 ]; do
            i=$((i + 1))
            sleep 0.1
        done
        kill -KILL "$init_pid" 2> /dev/null || true
        wait "$unshare_pid" 2> /dev/null || true
        init_pid=""
    fi
    if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
        find "$cgroup" -depth -type d -exec rmdir {} \; 2> /dev/null || true
        cgroup=""
    fi
}
cleanup() {
    stop "$gate_pid"
    stop "$sim_pid"
    stop_systemd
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

# ---- the installed package under systemd in an overlay of / --------------------
#
# The machine may have no systemd running (a container whose PID 1 is something
# else), so the script boots one: systemd becomes PID 1 of new PID, mount,
# network, UTS, IPC and cgroup namespaces whose root is an overlay of / with its
# upper layer on a tmpfs. There apt installs the packages, tarn-provision lays
# out the demo installation, and systemctl starts, reloads and stops the
# installed unit with its own sandbox. The network namespace has only its
# loopback, so apt works offline and every connection stays inside. When the
# namespaces end, the overlay and every change made in it vanish.

if [ "$(id -u)" != 0 ] || ! command -v unshare > /dev/null || ! command -v nsenter > /dev/null; then
    step "the installed package under systemd: skipped (needs root, unshare and nsenter)"
    echo "package-test: OK ($(($(date +%s) - start)) s)"
    exit 0
fi
step "apt install, the service under systemd, reinstall, remove and purge in an overlay of /"
[ -x /lib/systemd/systemd ] || fail "no /lib/systemd/systemd to boot in the overlay"
cgroot=$(findmnt -n -o TARGET -t cgroup2 | head -n 1)
[ -n "$cgroot" ] || fail "no cgroup2 hierarchy is mounted, systemd cannot run in the overlay"
# systemd gets a cgroup of its own below this process's, the root of its
# cgroup namespace.
cgroup=$cgroot$(sed -n 's/^0:://p' /proc/self/cgroup)
cgroup=${cgroup%/}/tarn-package-test-$$
ovl=$work/ovl
mkdir -p "$ovl/layer" "$ovl/m" "$ovl/files"
cp "$gate_deb" "$ovl/files/tarngate.deb"
cp "$lib_deb" "$ovl/files/libtarnclient1.deb"
cp "$dev_deb" "$ovl/files/libtarnclient-dev.deb"

# An operator session kept open across a reload.
cat > "$ovl/files/session.cpp" << 'EOF'
// One operator session that outlives a reload of the gateway: logs in, sends
// DEMO_DOMAIN/QUERY/01 for a signature and prints the reply, waits until the
// file GO exists (at most two minutes), sends the request again on the same
// session and logs out.
// Usage: session HOST PORT USER GO   (the password in $TARN_PASSWORD)
#include <sys/stat.h>
#include <tarnclient/client.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool Ask(tarn::sdk::Client& client, const char* label) {
    tarn::ReqHead head = client.MakeReqHead("DEMO_DOMAIN", "QUERY", "01");
    head.SigFlag = '1';
    const std::string data = "account query through the installed gateway";
    tarn::sdk::Message reply;
    std::string body;
    if (client.Request("40", head, tarn::sdk::MemoryData(data), &reply) != tarn::sdk::kOk ||
        reply.ReadData(&body, 1 << 20) != 1) {
        fprintf(stderr, "%s: %s\n", label, client.Error().c_str());
        return false;
    }
    printf("%s: type %s retcode %s, %lld bytes: %s\n", label, reply.type, reply.Retcode().c_str(),
           static_cast<long long>(reply.data_size), tarn::sdk::GbkDisplay(body).c_str());
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s HOST PORT USER GO   (the password in $TARN_PASSWORD)\n", argv[0]);
        return 2;
    }
    tarn::sdk::ClientOptions options;
    options.host = argv[1];
    options.port = atoi(argv[2]);
    tarn::sdk::Client client;
    tarn::sdk::LoginRequest login;
    login.user = argv[3];
    const char* password = getenv("TARN_PASSWORD");
    login.password = password ? password : "";
    tarn::sdk::LoginResult result;
    if (client.Connect(options) != tarn::sdk::kOk || client.Login(login, &result) != tarn::sdk::kOk) {
        fprintf(stderr, "login: %s\n", client.Error().c_str());
        return 1;
    }
    printf("logged in as %s, session %s\n", client.User().c_str(), result.session_id.c_str());
    if (!Ask(client, "first reply")) return 1;
    struct stat st {};
    for (int i = 0; stat(argv[4], &st) != 0; ++i) {
        if (i == 1200) {
            fprintf(stderr, "no %s within two minutes\n", argv[4]);
            return 1;
        }
        usleep(100 * 1000);
    }
    if (!Ask(client, "second reply")) return 1;
    return client.Logout() == tarn::sdk::kOk ? 0 : 1;
}
EOF

# Phase "serve": apt install, the installed files, the demo installation, and
# the service started, used, reloaded and stopped by systemd.
cat > "$ovl/files/serve.sh" << 'EOF'
set -eu
fail() { echo "package-test: FAIL (installed): $*" >&2; exit 1; }
owner() { stat -c '%U:%G %a' "$1"; }
d=/root/package-test build=$1
cd "$d"
# A Debian machine has no policy-rc.d; one left by a container image (exit 101)
# would keep the maintainer scripts from reaching systemd.
rm -f /usr/sbin/policy-rc.d
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    ./tarngate.deb ./libtarnclient1.deb ./libtarnclient-dev.deb > apt.log 2>&1 || { cat apt.log; fail "apt install"; }
grep '^Setting up' apt.log
getent passwd tarngate | grep -q ':/var/lib/tarngate:/usr/sbin/nologin$' || fail "no system user tarngate"
[ "$(id -u tarngate)" -lt 1000 ] || fail "tarngate is not a system user"
[ "$(owner /var/lib/tarngate)" = "tarngate:tarngate 750" ] || fail "state folder: $(owner /var/lib/tarngate)"
[ "$(owner /var/lib/tarngate/registry.reg)" = "tarngate:tarngate 600" ] || fail "registry: $(owner /var/lib/tarngate/registry.reg)"
cmp -s /etc/tarngate/registry.reg /var/lib/tarngate/registry.reg || fail "the registry is not the packaged default"
unit=/lib/systemd/system/tarngate.service
systemd-analyze verify "$unit" || fail "systemd-analyze verify"
systemd-analyze security --offline=true "$unit" > security.txt 2>&1 || true
grep -q 'Overall exposure level' security.txt || { cat security.txt; fail "systemd-analyze security"; }
echo "systemd-analyze security --offline=true $unit:"
sed 's/^/  /' security.txt | grep -v '^  *✓' | sed -n '/^  *NAME/,$p'
# The default registry parses: the gateway, run as its user, reads it, builds
# its tree and stops at the missing credentials.
if runuser -u tarngate -- env TARN_ROOT=/var/lib/tarngate /usr/sbin/tarngate @/var/lib/tarngate/credentials > /dev/null 2>&1; then
    fail "the gateway started without credentials"
fi
grep -q 'cannot open credentials file' /var/lib/tarngate/tarngate.err || fail "status file: $(cat /var/lib/tarngate/tarngate.err)"
iconv -f GBK -t UTF-8 /var/lib/tarngate/Tarn2000/Log/*.log > gate.log
grep -q 'limits: MaxPendingConnections=' gate.log || fail "the gateway did not read its limits"
if grep -q '注册表' gate.log; then fail "the default registry: $(grep '注册表' gate.log)"; fi
# The unit's condition holds it back until the installation has credentials.
systemctl start tarngate
[ "$(systemctl show -p ConditionResult --value tarngate)" = no ] || fail "the unit started without credentials"

# The demo installation as the README lays it out, and its central server.
tarn-provision --dir /var/lib/tarngate --device-lib /usr/lib/tarngate/libplug_soft.so > /dev/null ||
    fail "tarn-provision"
chown -R tarngate:tarngate /var/lib/tarngate
# shellcheck disable=SC1091
. /var/lib/tarngate/provision.env
systemd-run --quiet --unit=halvor-sim "$build/bin/halvor-sim" --dir "$SIM_DIR"
i=0
until "$build/bin/halvor-sim" --dir "$SIM_DIR" --ctl status > /dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 100 ] || fail "the simulator did not start"
    sleep 0.1
done

# A start with a wrong PIN fails, and the journal shows why in UTF-8 (the
# status file keeps the GBK text), not as bytes journalctl would show as a blob.
cp /var/lib/tarngate/credentials credentials.good
runuser -u tarngate -- sed -i '3s/.*/99999999/' /var/lib/tarngate/credentials
! systemctl start tarngate 2> /dev/null || fail "a start with a wrong PIN succeeded"
journalctl -u tarngate --no-pager -o cat | grep -q '^无效的Pin!$' ||
    { journalctl -u tarngate --no-pager -o cat | tail -n 5; fail "the journal does not show the failed start readably"; }
systemctl stop tarngate
systemctl reset-failed tarngate 2> /dev/null || true  # (gone once stopped)
cat credentials.good > /var/lib/tarngate/credentials  # its owner and mode stay
echo "journal of a start with a wrong PIN: $(journalctl -u tarngate --no-pager -o cat | grep -m1 '^无效的Pin!$')"

# systemctl start returns once the gateway said READY=1.
systemctl start tarngate || { journalctl -u tarngate --no-pager | tail -n 20; fail "systemctl start tarngate"; }
systemctl is-active -q tarngate || fail "tarngate is not active"
pid=$(systemctl show -p MainPID --value tarngate)
echo "tarngate started by systemd: $(systemctl show -p ActiveState -p SubState -p StatusText tarngate | tr '\n' ' ')"
# The unit's confinement is in force on the gateway's process.
[ "$(stat -c %U "/proc/$pid")" = tarngate ] || fail "the gateway does not run as tarngate"
grep -q '^NoNewPrivs:[[:space:]]*1$' "/proc/$pid/status" || fail "no NoNewPrivileges"
grep -q '^CapBnd:[[:space:]]*0000000000000000$' "/proc/$pid/status" || fail "the capability bounding set is not empty"
grep -q '^Seccomp:[[:space:]]*2$' "/proc/$pid/status" || fail "no system call filter"
awk '$5 == "/" && $6 !~ /(^|,)ro(,|$)/ { bad = 1 } END { exit bad }' "/proc/$pid/mountinfo" || fail "/ is writable"
awk '$5 == "/var/lib/tarngate" && $6 ~ /(^|,)rw(,|$)/ { ok = 1 } END { exit !ok }' "/proc/$pid/mountinfo" ||
    fail "/var/lib/tarngate is not writable"
limits=$(awk '/^Max open files / { print "NOFILE", $4, $5 } /^Max core file size / { print "CORE", $5, $6 }' \
    "/proc/$pid/limits" | tr '\n' ' ')
# LimitNOFILE=8192:65536; a manager without CAP_SYS_RESOURCE (a container)
# cannot give more than its own hard limit.
hard=$(awk '/^Max open files / { print ($5 < 65536 ? $5 : 65536) }' /proc/1/limits)
[ "$limits" = "CORE 0 0 NOFILE 8192 $hard " ] || fail "LimitNOFILE and LimitCORE: $limits"
echo "sandbox of pid $pid: user tarngate, NoNewPrivs, no capabilities, seccomp, / read-only, /var/lib/tarngate writable"

# A client logs in through the gateway and gets a signed business reply; its
# session stays open across the reload.
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror session.cpp $(pkg-config --cflags --libs tarnclient) -o session ||
    fail "the session client does not build against the installed libtarnclient-dev"
password=$(echo "$DEMO_USERS" | tr ' ' '\n' | sed -n 's/^OP000001:\([^:]*\):.*/\1/p')
TARN_PASSWORD=$password ./session 127.0.0.1 "$GATE_PORT" OP000001 "$d/go" > session.out 2>&1 &
session=$!
i=0
until grep -q '^first reply: ' session.out; do
    kill -0 "$session" 2> /dev/null || { cat session.out; fail "the client session"; }
    i=$((i + 1))
    [ $i -lt 300 ] || fail "no first reply"
    sleep 0.1
done
tarnctl --env /var/lib/tarngate/provision.env sessions | grep -q OP000001 || fail "tarnctl sessions lists no OP000001"

# The address table gets a second server address; systemctl reload (the unit's
# ExecReload) makes the gateway take it, and its log says what changed.
log="${GATE_PATH%/}/Log/Gate$(date +%Y%m%d).log"
table="${GATE_PATH%/}/Public/Config/address.conf"
# shellcheck disable=SC2016
add_server='{ sub(/\r$/, "") }
    /^\[/ { section = $0 }
    section == "[InternetServer]" && /^NUMBER=/ { n = substr($0, 8) + 1; $0 = "NUMBER=" n }
    { printf "%s\r\n", $0 }
    section == "[InternetServer]" && /^s1=/ { printf "s%d=%s\r\n", n, substr($0, 4) }'
# shellcheck disable=SC2016
runuser -u tarngate -- sh -c 'awk "$1" "$2" > "$2.new" && mv "$2.new" "$2"' sh "$add_server" "$table"
systemctl reload tarngate || fail "systemctl reload tarngate"
i=0
until iconv -f GBK -t UTF-8 "$log" | grep -q -- '-reload'; do
    i=$((i + 1))
    [ $i -lt 100 ] || fail "the gate log has no reload line"
    sleep 0.1
done
iconv -f GBK -t UTF-8 "$log" | grep -- '-reload' | tail -n 1
iconv -f GBK -t UTF-8 "$log" | grep -q -- '-reload: address table: 1 -> 1 client addresses, 1 -> 2 server' ||
    fail "the reload did not take the second server address"
[ "$(systemctl show -p MainPID --value tarngate)" = "$pid" ] || fail "the reload restarted the gateway"
touch "$d/go"
wait "$session" || { cat session.out; fail "the session after the reload"; }
grep -q '^second reply: type 41 retcode 0000' session.out || { cat session.out; fail "no second reply"; }
cat session.out
tarnctl --env /var/lib/tarngate/provision.env status | grep -q soft || fail "tarnctl status"

# systemctl stop: SIGTERM, and the gateway ends cleanly within TimeoutStopSec.
# (systemd counts a death by SIGTERM as success too: the exit status is taken
# from its debug log.)
systemd-analyze log-level debug
t0=$(date +%s)
systemctl stop tarngate
took=$(($(date +%s) - t0))
systemd-analyze log-level info
exited=$(journalctl -u tarngate --no-pager -o cat -g 'Main process exited' | tail -n 1)
case $exited in *"Main process exited, code=exited, status=0/SUCCESS"*) ;; *) false ;; esac ||
    fail "the gateway did not exit with status 0: $exited"
[ "$took" -lt 90 ] || fail "the stop took $took s"
! kill -0 "$pid" 2> /dev/null || fail "the gateway still runs"
iconv -f GBK -t UTF-8 "$log" | sed -n '/-reload: /,$p' > gate.tail
grep -q -- '-Service is normal end!' gate.tail || fail "no clean end in the gate log: $(tail -n 5 gate.tail)"
echo "systemctl stop took $took s: $exited; the gate log ends:"
tail -n 4 gate.tail | sed 's/^/  /'
EOF

# Phase "lifecycle": reinstall with local changes, an upgrade that restarts a
# running gateway, remove (which stops it) and purge.
cat > "$ovl/files/lifecycle.sh" << 'EOF'
set -eu
fail() { echo "package-test: FAIL (installed): $*" >&2; exit 1; }
owner() { stat -c '%U:%G %a' "$1"; }
d=/root/package-test version=$1
cd "$d"
# Local changes survive a reinstallation: the conffile, and the live registry
# (whose version value follows the package).
cp -p /var/lib/tarngate/registry.reg registry.kept
echo '; local change' >> /etc/tarngate/registry.reg
echo '; local change' >> /var/lib/tarngate/registry.reg
sed -i 's/^"WGXT0001"=.*/"WGXT0001"="0.00.00"/' /var/lib/tarngate/registry.reg
dpkg -i tarngate.deb > dpkg.log 2>&1 || { cat dpkg.log; fail "second dpkg -i"; }
grep -q '^; local change' /etc/tarngate/registry.reg || fail "the changed conffile was replaced"
grep -q '^; local change' /var/lib/tarngate/registry.reg || fail "the live registry was replaced"
grep -q "^\"WGXT0001\"=\"$version\"" /var/lib/tarngate/registry.reg || fail "WGXT0001 was not brought to $version"
[ "$(owner /var/lib/tarngate/registry.reg)" = "tarngate:tarngate 600" ] || fail "registry after upgrade: $(owner /var/lib/tarngate/registry.reg)"
cp -p registry.kept /var/lib/tarngate/registry.reg
# An upgrade restarts a running gateway on the new programs.
systemctl start tarngate || fail "systemctl start tarngate for the upgrade"
before=$(systemctl show -p MainPID --value tarngate)
dpkg -i tarngate.deb > dpkg.log 2>&1 || { cat dpkg.log; fail "dpkg -i over a running gateway"; }
systemctl is-active -q tarngate || fail "the upgrade left the gateway stopped"
[ "$(systemctl show -p MainPID --value tarngate)" != "$before" ] || fail "the upgrade did not restart the gateway"
# Remove stops it first.
dpkg -r tarngate > dpkg.log 2>&1 || { cat dpkg.log; fail "dpkg -r"; }
! systemctl is-active -q tarngate || fail "remove left the gateway running"
! pgrep -u tarngate > /dev/null || fail "remove left processes of tarngate"
[ ! -e /usr/sbin/tarngate ] || fail "remove left /usr/sbin/tarngate"
[ -f /etc/tarngate/registry.reg ] || fail "remove took the conffile"
[ -d /var/lib/tarngate ] || fail "remove took the state folder"
systemctl stop halvor-sim
dpkg -P tarngate > dpkg.log 2>&1 || { cat dpkg.log; fail "dpkg -P"; }
[ ! -e /etc/tarngate ] || fail "purge left /etc/tarngate"
[ ! -e /var/lib/tarngate ] || fail "purge left /var/lib/tarngate"
! getent passwd tarngate > /dev/null || fail "purge left the user tarngate"
! getent group tarngate > /dev/null || fail "purge left the group tarngate"
echo "reinstall with local changes, upgrade restarting the running gateway, remove stopping it, purge: as expected"
EOF

# The namespaces' first process lays out the overlay root the way a container
# manager does (read-only /proc/sys and /sys, its own /dev, /run and /tmp, a
# cgroup2 tree of its own, units that touch the kernel or the clock masked) and
# becomes systemd. Its target starts nothing but what systemctl asks for. The
# build folder, whose simulator runs inside, is bound read-only at its own path
# last, so that a checkout under /tmp (or /run) is not hidden by the fresh ones.
# shellcheck disable=SC2016
boot='
w=$1 m=$1/m b=$2
mount -t tmpfs tmpfs "$w/layer"
mkdir -p "$w/layer/upper" "$w/layer/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$w/layer/upper,workdir=$w/layer/work" "$m"
mount -t proc proc "$m/proc"
mount --bind "$m/proc/sys" "$m/proc/sys"
mount -o remount,bind,ro "$m/proc/sys"
mount -t sysfs -o ro sysfs "$m/sys"
mount -t cgroup2 cgroup2 "$m/sys/fs/cgroup"
mount -t tmpfs -o mode=755,nosuid tmpfs "$m/dev"
for n in null zero full random urandom tty; do
    touch "$m/dev/$n"
    mount --bind "/dev/$n" "$m/dev/$n"
done
touch "$m/dev/console"
mount --bind /dev/null "$m/dev/console"
mkdir "$m/dev/pts" "$m/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$m/dev/pts"
ln -s pts/ptmx "$m/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$m/dev/shm"
mount -t tmpfs -o mode=755 tmpfs "$m/run"
mount -t tmpfs -o mode=1777 tmpfs "$m/tmp"
mkdir -p "$m$b"
mount --bind "$b" "$m$b"
mount -o remount,bind,ro "$m$b"
ip link set lo up
hostname tarn-package-test
for u in systemd-sysctl.service systemd-udevd.service systemd-udevd-control.socket \
    systemd-udevd-kernel.socket systemd-modules-load.service systemd-binfmt.service \
    proc-sys-fs-binfmt_misc.automount sys-kernel-config.mount sys-kernel-debug.mount \
    sys-kernel-tracing.mount sys-fs-fuse-connections.mount systemd-timesyncd.service \
    systemd-repart.service systemd-firstboot.service; do
    ln -sf /dev/null "$m/etc/systemd/system/$u"
done
printf "[Unit]\nDescription=package test\n" > "$m/etc/systemd/system/tarn-package-test.target"
mkdir -p "$m/root/package-test"
cp "$w/files/"* "$m/root/package-test/"
exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin container=tarn-package-test \
    chroot "$m" /lib/systemd/systemd --unit=tarn-package-test.target
'
mkdir "$cgroup" || fail "cannot make the cgroup $cgroup"
# shellcheck disable=SC2016
sh -c 'echo $$ > "$1/cgroup.procs" && exec unshare --mount --propagation private --pid --fork --cgroup \
    --net --uts --ipc sh -eu -c "$2" sh "$3" "$4"' sh "$cgroup" "$boot" "$ovl" "$build" > "$work/boot.log" 2>&1 &
unshare_pid=$!
init_pid=""
i=0
while [ -z "$init_pid" ]; do
    init_pid=$(pgrep -P "$unshare_pid" || true)
    i=$((i + 1))
    [ $i -lt 100 ] || { cat "$work/boot.log"; fail "the overlay's first process did not start"; }
    [ -n "$init_pid" ] || sleep 0.1
done
inside() { nsenter -t "$init_pid" -m -p -n -u -i -C -r -w "$@"; }
deadline=$(($(date +%s) + 120))
until [ "$(cat "/proc/$init_pid/comm" 2> /dev/null)" = systemd ] &&
    inside timeout 60 systemctl is-system-running --wait > "$work/state" 2>&1; do
    grep -q degraded "$work/state" 2> /dev/null && break
    kill -0 "$init_pid" 2> /dev/null || { cat "$work/boot.log"; fail "systemd did not boot in the overlay"; }
    [ "$(date +%s)" -lt "$deadline" ] ||
        { cat "$work/boot.log" "$work/state"; fail "systemd did not finish booting in the overlay"; }
    sleep 0.1
done
echo "   systemd $(inside systemctl --version | sed -n '1s/^systemd //p') is PID 1 in the overlay ($(cat "$work/state"))"

inside sh /root/package-test/serve.sh "$build" > "$work/serve.out" 2>&1 || serve_failed=1
sed 's/^/   /' "$work/serve.out"
[ -z "${serve_failed:-}" ] || {
    inside journalctl -u tarngate --no-pager 2> /dev/null | tail -n 20 | sed 's/^/   /'
    fail "the installed package"
}

# Nothing the service wrote lies outside its ReadWritePaths: the overlay's upper
# layer and its temporary file systems hold no file of the user tarngate
# elsewhere (its private /tmp went with the stop).
uid=$(inside id -u tarngate)
# shellcheck disable=SC2016
outside=$(nsenter -t "$init_pid" -m sh -c 'cd "$1" && find layer/upper m/tmp m/run m/dev/shm -uid "$2" \
    ! -path "layer/upper/var/lib/tarngate" ! -path "layer/upper/var/lib/tarngate/*"' sh "$ovl" "$uid")
[ -z "$outside" ] || fail "the service wrote outside /var/lib/tarngate: $outside"
echo "   nothing of the user tarngate outside /var/lib/tarngate"

inside sh /root/package-test/lifecycle.sh "${version%-*}" > "$work/lifecycle.out" 2>&1 || lifecycle_failed=1
sed 's/^/   /' "$work/lifecycle.out"
[ -z "${lifecycle_failed:-}" ] || fail "the installed package"
t0=$(date +%s)
stop_systemd
echo "   systemd of the overlay ended in $(($(date +%s) - t0)) s, and the overlay with it"
if getent passwd tarngate > /dev/null; then fail "the machine has a user tarngate"; fi

step "figures"
echo "   lintian: $(grep -c '^E:' "$work/lintian.txt" || true) errors, $(grep -c '^W:' "$work/lintian.txt" || true) warnings, $(grep -c '^[IPX]:' "$work/lintian.txt" || true) other tags"
echo "   systemd-analyze security: $(grep 'Overall exposure level' "$work/serve.out" | sed 's/^ *//')"
echo "package-test: OK ($(($(date +%s) - start)) s)"
