#!/bin/bash
# Runs the gateway's benchmarks from one build folder and prints one table of the
# measured ratios beside their goals. Every figure of a row is measured side by
# side in the same run, so a busy machine slows both sides alike.
#   scripts/bench.sh [--smoke] [build folder]     (default build-release)
# --smoke runs each benchmark once with tiny counts (a few seconds in all) and
# fails only when a benchmark fails to run or to report; the goals are not judged.
set -u
smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; shift; fi
build=$(cd "${1:-build-release}" && pwd) || exit 1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export TARN_BUILD_DIR=$build
[ $smoke = 1 ] && export TARN_BENCH_SMOKE=1

status=0
run() {  # name, command...
    local name=$1; shift
    echo "== $name" >&2
    if ! (cd "$build" && timeout 900 "$@") >"$out/$name.txt" 2>&1; then
        echo "benchmark $name failed:" >&2
        tail -20 "$out/$name.txt" >&2
        status=1
    fi
    [ $smoke = 1 ] || grep -v '^RESULT' "$out/$name.txt" >&2
}
run sessions bin/bench_sessions
run link bin/bench_link
run relay bin/bench_relay
run pending bin/bench_pending

value() { cat "$out"/*.txt | awk -v k="$1" '$1 == "RESULT" && $2 == k { v = $3 } END { print v }'; }

# key | goal | comparison (ge: at least, le: at most) | what
rows=(
  "load_ratio|0.5|ge|8 sessions x 1 KiB requests/s, gateway / directly to the simulator"
  "load_stunnel_ratio|1.0|ge|the same, gateway / stunnel as a plain relay in front of the simulator"
  "syscalls_per_request|10|le|system calls of the gateway per relayed request"
  "failed_syscalls_per_request|0|le|failing system calls per relayed request"
  "idle_kib_per_session|64|le|resident KiB per idle logged-in session"
  "login_ratio|0.5|ge|logins/s / bare TLS handshakes/s with the same key"
  "link_large_frame_ratio|0.8|ge|64 MiB frame over the server link / bare TLS"
  "hall_download_ratio|1.0|ge|hall relay 32 MiB download / stunnel"
  "added_p50_ms|0.3|lt|p50 latency the gateway adds to one 1 KiB request (ms)"
  "pending_20k_held|20000|ge|logins pending at once on the client port, all held"
  "pending_20k_rss_mib|64|le|resident MiB of the whole gateway holding 20,000 pending logins"
  "pending_20k_threads|8|le|threads of the gateway holding 20,000 pending logins"
)
printf '\n| Measure | Goal | Figure | Result |\n|---|---|---|---|\n'
for row in "${rows[@]}"; do
    IFS='|' read -r key goal cmp what <<<"$row"
    v=$(value "$key")
    if [ -z "$v" ]; then
        printf '| %s | %s %s | (no figure) | missing |\n' "$what" "$cmp" "$goal"
        status=1
        continue
    fi
    verdict=$(awk -v v="$v" -v g="$goal" -v c="$cmp" 'BEGIN {
        ok = (c == "ge" && v >= g) || (c == "le" && v <= g) || (c == "lt" && v < g); print ok ? "pass" : "short" }')
    sign=$([ "$cmp" = ge ] && echo "≥" || ([ "$cmp" = le ] && echo "≤" || echo "<"))
    [ $smoke = 1 ] && verdict="ran"
    printf '| %s | %s %s | %s | %s |\n' "$what" "$sign" "$goal" "$v" "$verdict"
done
# Failures counted by any phase fail the run, as the goals above do.
for row in "load_failures|requests failed during the load" "p50_failures|requests failed one at a time" \
    "login_failures|logins or handshakes failed" "idle_failures|idle sessions failed to log in"; do
    IFS='|' read -r key what <<<"$row"
    fails=$(value "$key")
    if [ -n "$fails" ] && [ "$fails" != 0 ]; then echo "$what: $fails" >&2; status=1; fi
done
exit $status
