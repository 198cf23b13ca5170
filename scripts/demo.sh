#!/bin/sh
# Runs the gateway's main job on a throw-away demo installation: provisions it,
# starts the central server simulator and the gateway, waits for the gateway's
# first logon, shows what happened, and stops everything.
set -eu
build=$(cd "${1:-build}" && pwd)
demo=$(mktemp -d /tmp/tarn-demo-XXXXXX)
sim_pid=""
gate_pid=""
cleanup() {
  [ -n "$gate_pid" ] && kill -TERM "$gate_pid" 2>/dev/null && wait "$gate_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

echo "== 1. provisioning a demo installation in $demo"
"$build/bin/tarn-provision" --dir "$demo"
# shellcheck disable=SC1091
. "$demo/provision.env"
export TARN_ROOT TARN_REGISTRY

echo "== 2. starting the central server simulator (port $HALVOR_PORT)"
"$build/bin/halvor-sim" --dir "$SIM_DIR" > "$demo/halvor-sim.out" 2>&1 &
sim_pid=$!
i=0
until "$build/bin/halvor-sim" --dir "$SIM_DIR" --ctl status > /dev/null 2>&1; do
  i=$((i + 1)); [ $i -lt 100 ] || { echo "simulator did not start"; exit 1; }; sleep 0.1
done

echo "== 3. starting the gateway: tarngate -debug @$CRED_FILE"
"$build/bin/tarngate" -debug "@$CRED_FILE" > "$demo/tarngate.out" 2>&1 &
gate_pid=$!
log="${GATE_PATH%/}/Log/Gate$(date +%Y%m%d).log"
i=0
until grep -q "Service is started!" "$log" 2>/dev/null; do
  if ! kill -0 "$gate_pid" 2>/dev/null; then
    echo "the gateway stopped during start-up; status file says:"
    iconv -f GBK -t UTF-8 "$TARN_ROOT/tarngate.err" || true
    exit 1
  fi
  i=$((i + 1)); [ $i -lt 300 ] || { echo "gateway did not start"; exit 1; }; sleep 0.1
done

echo "== 4. the gateway logged on to the central server"
echo "   start-up status file: $(iconv -f GBK -t UTF-8 "$TARN_ROOT/tarngate.err")"

ctl="$build/bin/tarnctl --env $TARN_ROOT/provision.env"
echo "== 5. operator OP000001 logs in and sends a request the gateway signs"
$ctl --user OP000001 login | sed 's/^/   /'
printf 'account query for demo' > "$TARN_ROOT/request.dat"
$ctl --user OP000001 send --service DEMO_DOMAIN/QUERY/01 --sign --data "$TARN_ROOT/request.dat" \
  --out "$TARN_ROOT/reply.dat" | sed 's/^/   /'
echo "   reply data: $(cat "$TARN_ROOT/reply.dat")"
echo "   the simulator checked the gateway's signature: $(tail -n 1 "$SIM_DIR/requests.log")"

echo "== 6. a signed reply, verified by the gateway and kept in its signature log"
"$build/bin/halvor-sim" --dir "$SIM_DIR" --ctl "mode SIGNED_QUERY sign" > /dev/null
$ctl --user OP000001 send --service DEMO_DOMAIN/SIGNED_QUERY/01 --data "$TARN_ROOT/request.dat" | sed 's/^/   /'
ls -l "${GATE_PATH%/}/Log/$(date +%Y%m%d)SigIndex.dat" | sed 's/^/   /'

echo "== 7. the gateway manager (local port) lists the sessions and reads the status; a group leader administers"
$ctl sessions | sed 's/^/   /'
$ctl status | sed 's/^/   /'

echo "   group leader GRP00001 adds operator OP000003 (reported to the central server first)"
printf 'op323456\n' | $ctl --user GRP00001 user add OP000003 - --name "Demo operator 3" | sed 's/^/   /'
# A user right must match one of the group's rights: the group holds every service of DEMO_DOMAIN.
$ctl --user GRP00001 right add OP000003 --service 'DEMO_DOMAIN/****************/**' | sed 's/^/   /'
$ctl --user GRP00001 user list | sed 's/^/   /'
TARN_PASSWORD=op323456 $ctl --user OP000003 send --service DEMO_DOMAIN/QUERY/01 --data "$TARN_ROOT/request.dat" \
  | sed 's/^/   /'

echo "== 8. the gateway's log (GBK shown as UTF-8):"
iconv -f GBK -t UTF-8 "$log" | sed 's/^/   /'

echo "== 9. stopping the gateway and the simulator"
kill -TERM "$gate_pid"; wait "$gate_pid" || true; gate_pid=""
kill -TERM "$sim_pid"; wait "$sim_pid" || true; sim_pid=""
iconv -f GBK -t UTF-8 "$log" | tail -n 3 | sed 's/^/   /'
echo
echo "Demo installation kept in $demo"
echo "  gate log:        $log   (read with: iconv -f GBK -t UTF-8)"
echo "  status file:     $TARN_ROOT/tarngate.err"
echo "  simulator log:   $SIM_DIR/halvor.log"
