#!/bin/sh
# The shipped libraries export exactly their C interfaces: compares the
# defined dynamic symbols of each library in a build's lib/ folder with the
# list kept in scripts/exports/ (symbols beginning with '_' or '.', which the
# compiler and the sanitizers add, are not part of an interface).
# Usage: scripts/check-exports.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
lib_dir=$1/lib
bad=0
for want in "$here"/exports/*.txt; do
    lib=$(basename "$want" .txt)
    if [ ! -f "$lib_dir/$lib" ]; then
        echo "exports: $lib not built in $lib_dir"
        bad=1
        continue
    fi
    got=$(nm -D --defined-only "$lib_dir/$lib" | awk '{print $3}' | grep -v '^[_.]' | sort)
    if ! echo "$got" | diff -u "$want" - > /dev/null; then
        echo "exports of $lib differ from $want:"
        echo "$got" | diff -u "$want" - | grep '^[-+][^-+]' || true
        bad=1
    fi
done
[ $bad -eq 0 ] && echo "exports: every shipped library exports its interface unchanged"
exit $bad
