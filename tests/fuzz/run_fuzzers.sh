#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a while.
#
#   tests/fuzz/run_fuzzers.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); no TARGET runs them all. Inputs the fuzzer
# finds go to a scratch folder, never into the repository:
#   $TARN_FUZZ_OUT (default /tmp/tarn-fuzz-runs)/<target>/corpus     new inputs
#   $TARN_FUZZ_OUT/<target>/artifacts  crash, leak and timeout inputs
#   $TARN_FUZZ_OUT/<target>/log        the fuzzer's output
# The stored corpus (tests/fuzz/corpus/<target>) is the seed, less its crash-*
# inputs (known faults, replayed by the normal build until they are fixed).
# TARN_FUZZ_BUILD names the build folder (default <source>/build-fuzz-clang);
# TARN_FUZZ_KEEP_GOING=1 keeps fuzzing after a crash (libFuzzer's fork mode).
# A crash input worth keeping is minimised with
#   <build>/bin/<target> -minimize_crash=1 -runs=10000 <artifact>
# and copied by hand into tests/fuzz/corpus/<target>/, where the replay test
# fuzz_replay_<target> of the normal build picks it up.
set -eu

SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${TARN_FUZZ_BUILD:-$SRC/build-fuzz-clang}
OUT=${TARN_FUZZ_OUT:-/tmp/tarn-fuzz-runs}
SECS=${1:-60}
[ $# -gt 0 ] && shift

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  # The whole tree gets coverage instrumentation; the fuzz folder adds the
  # libFuzzer driver to its own binaries. Clang warns where g++ does not
  # (unused constants); those stay warnings in this build only.
  CC=clang CXX=clang++ cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARN_SANITIZE=ON -DTARN_FUZZ=ON -DTARN_BENCH=OFF \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -Wno-error=unused-const-variable"
fi
cmake --build "$BUILD" --target fuzzers -j2

if [ $# -eq 0 ]; then
  set -- $(cd "$SRC/tests/fuzz/corpus" && ls)
fi

# Longer inputs where the decoder needs them (gzip bodies above 16 KiB).
max_len() {
  case "$1" in
    fuzz_server_frame) echo 70000 ;;
    fuzz_server_replies|fuzz_req_head) echo 20000 ;;
    *) echo 4096 ;;
  esac
}

status=0
for t in "$@"; do
  bin="$BUILD/bin/$t"
  if [ ! -x "$bin" ]; then
    echo "$t: no such fuzz target" >&2
    status=1
    continue
  fi
  mkdir -p "$OUT/$t/corpus" "$OUT/$t/artifacts"
  for f in "$SRC/tests/fuzz/corpus/$t"/*; do
    case "$(basename "$f")" in crash-*) ;; *) cp -p "$f" "$OUT/$t/corpus/" ;; esac
  done
  set -- -max_total_time="$SECS" -timeout=30 -max_len="$(max_len "$t")" -print_final_stats=1 \
    -artifact_prefix="$OUT/$t/artifacts/"
  if [ "${TARN_FUZZ_KEEP_GOING:-0}" = 1 ]; then
    set -- "$@" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1
  fi
  if "$bin" "$@" "$OUT/$t/corpus" >"$OUT/$t/log" 2>&1; then
    result=ok
  else
    result="FAILED (see $OUT/$t/log and $OUT/$t/artifacts)"
    status=1
  fi
  stats=$(grep -E '^#[0-9]+' "$OUT/$t/log" | tail -n 1 | sed 's/  */ /g' || true)
  execs=$(grep -E 'stat::number_of_executed_units' "$OUT/$t/log" | sed 's/.*: *//' || true)
  echo "$t: $result; execs ${execs:-?}; last: ${stats:-none}"
done
exit $status
