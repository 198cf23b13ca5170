#!/bin/sh
# Installs the Debian packages the build, the tests and the demo need.
# As root it runs apt-get; otherwise it prints the command to run.
set -eu
here=$(dirname "$0")
missing=""
# Beside the list: the test of the status server reads /metrics with
# Prometheus's own parser.
extra="python3-prometheus-client"
for pkg in $(grep -v '^#' "$here/packages.txt") $extra; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  case "$status" in
    *"install ok installed"*) ;;
    *) missing="$missing $pkg" ;;
  esac
done
[ -z "$missing" ] && exit 0
echo "missing Debian packages:$missing"
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q || true
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
else
  echo "run as root:  apt-get install -y$missing"
  exit 1
fi
