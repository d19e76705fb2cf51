#!/bin/sh
# Starts the camera-module stand-in on a pseudo-terminal linked at
# $ROOT/dev/ttyAMA1 and then Turret in the services' working directory
# (where "vuzedi.db" and the endpoint sockets lie). Ends both on Ctrl-C,
# SIGTERM, or when Turret ends.
#   start-turret.sh BUILD_DIR ROOT [WORKDIR] [cameramodule-sim options...]
set -eu
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR ROOT [WORKDIR] [cameramodule-sim options...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
root=$(cd "$2" && pwd)
work=$(cd "${3:-.}" && pwd)
[ $# -ge 3 ] && shift 3 || shift $#

mkdir -p "$root/dev" "$root/tmp" "$root/usr/local/orvix/ptz"
"$build/platform/cameramodule/cameramodule-sim" --link "$root/dev/ttyAMA1" "$@" &
sim=$!
i=0
while [ ! -L "$root/dev/ttyAMA1" ] && [ $i -lt 50 ]; do
  sleep 0.1
  i=$((i + 1))
done

cd "$work"
ORVIX_ROOT="$root" "$build/ptz/Turret" &
turret=$!
trap 'kill $turret $sim 2>/dev/null || true' INT TERM
status=0
wait $turret || status=$?
kill $sim 2>/dev/null || true
wait $sim 2>/dev/null || true
exit $status
