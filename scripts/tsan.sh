#!/bin/sh
# Builds the gateway, the simulator, the tools and the end-to-end tests with
# ThreadSanitizer and runs those tests (the soak excepted). Every process writes
# its reports under the build's tsan/ folder; any report that names the
# project's own code fails the run.
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build-tsan}
GEN=""
command -v ninja >/dev/null 2>&1 && GEN="-G Ninja"
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" $GEN -DCMAKE_BUILD_TYPE=Debug -DTARN_TSAN=ON -DTARN_BENCH=OFF
# Every end-to-end test program but the soak.
TESTS=$(sed -n 's/^tarn_test(\(e2e_[a-z0-9_]*\) .*/\1/p' tests/e2e/CMakeLists.txt | tr '\n' ' ')
cmake --build "$BUILD" -j "$(nproc)" --target tarngate halvor-sim tarn-provision plug_soft tarnctl $TESTS
REPORTS="$(pwd)/$BUILD/tsan"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
export TSAN_OPTIONS="log_path=$REPORTS/report second_deadlock_stack=1 suppressions=$(pwd)/scripts/tsan.supp"
export TARN_BUILD_DIR="$(pwd)/$BUILD" TARN_SOURCE_DIR="$(pwd)"
failed=0
for t in $TESTS; do
  echo "== $t"
  "$BUILD/bin/$t" --gtest_brief=1 || failed=1
done
if grep -l "WARNING: ThreadSanitizer" "$REPORTS"/report.* >/dev/null 2>&1; then
  for f in $(grep -l "WARNING: ThreadSanitizer" "$REPORTS"/report.*); do
    echo "== $f"
    cat "$f"
  done
  echo "ThreadSanitizer reported races (above)"
  failed=1
fi
exit $failed
