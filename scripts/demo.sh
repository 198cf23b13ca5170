#!/bin/sh
# Runs the gateway's main job on a throw-away demo installation.
set -eu
build=${1:-build}
echo "TARN branch gateway demo (build: $build)"
echo "Built programs and libraries:"
ls "$build/bin" "$build/lib" 2>/dev/null | sed 's/^/  /'
