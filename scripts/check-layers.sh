#!/bin/sh
# Keeps the gateway's layers pointing one way. Each folder of gateway/ may
# include only its own headers and those of the folders before it in LAYERS;
# the composition root (host) is included by nothing else. The SDK and the
# command-line client build on the protocol floors only, and the card
# libraries and plug-ins stand on their own.
# Usage: scripts/check-layers.sh [source-root]   (exit 1 and a list on a breach)
set -eu
root=${1:-$(dirname "$0")/..}
cd "$root"

LAYERS="core proto serverlink logs directory client channels services host"

rank() {
    i=0
    for l in $LAYERS; do
        [ "$l" = "$1" ] && { echo $i; return; }
        i=$((i + 1))
    done
    echo -1
}

bad=0
breach() { echo "layer breach: $1 includes $2 ($3)"; bad=1; }

# Which gateway folders a file may include: those at or below the rank of
# its own folder. Outside gateway/, the allowed set is fixed per tree.
for f in $(find gateway sdk tools/tarnctl cardlibs plugins engine cardrw minicrypt platform \
                \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort); do
    top=${f%%/*}
    own=$(echo "$f" | cut -d/ -f2)
    grep -o '^#include "[a-z]*/[a-z_]*/' "$f" 2>/dev/null | sed 's/#include "//; s#/$##' |
    while IFS=/ read -r itop idir; do
        case $top in
        gateway)
            [ "$itop" = gateway ] || {
                # The device plug-ins' interface (plugins/common) is the one
                # piece of the plug-in tree the gateway speaks.
                case $itop/$idir in platform/*|engine/*|plugins/common) continue ;; esac
                [ "$own" = host ] && continue
                breach "$f" "$itop/$idir" "the gateway's floors build on platform/ and engine/ only"
                continue
            }
            mine=$(rank "$own"); theirs=$(rank "$idir")
            if [ "$theirs" -lt 0 ] || [ "$mine" -lt 0 ]; then
                breach "$f" "gateway/$idir" "folder not in the layer list"
            elif [ "$theirs" -gt "$mine" ]; then
                breach "$f" "gateway/$idir" "points up"
            elif [ "$idir" = host ] && [ "$own" != host ]; then
                breach "$f" "gateway/host" "the root is included by nothing"
            fi
            ;;
        sdk|tools)
            [ "$itop" = gateway ] || continue
            case $idir in core|proto) ;; *) breach "$f" "gateway/$idir" "clients use the protocol floors only" ;; esac
            ;;
        *)
            [ "$itop" = gateway ] && breach "$f" "gateway/$idir" "libraries do not reach into the gateway"
            [ "$itop" = sim ] && breach "$f" "sim/$idir" "shipped libraries do not build on a simulator"
            ;;
        esac
    done
done > /tmp/check-layers.$$ || true
if [ -s /tmp/check-layers.$$ ]; then
    cat /tmp/check-layers.$$
    rm -f /tmp/check-layers.$$
    exit 1
fi
rm -f /tmp/check-layers.$$
echo "layers: every include points down"
