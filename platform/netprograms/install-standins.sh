#!/bin/sh
# Installs the stand-ins of the programs that Switchboard starts into
# "<root>/bin", the only place its program seam runs programs from under ORVIX_ROOT.
# Usage: install-standins.sh ROOT
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin="$1/bin"
mkdir -p "$bin"
for f in standin-common.sh ifconfig dhclient dhclient-script killall; do
    cp "$here/$f" "$bin/$f"
done
for name in ping route ntpdate httpd.sh run.sh run_wpa_supplicant.sh stop_dhcpv6.sh wpa_cli; do
    cp "$here/record" "$bin/$name"
done
chmod 755 "$bin"/ifconfig "$bin"/dhclient "$bin"/dhclient-script "$bin"/killall "$bin"/ping "$bin"/route \
    "$bin"/ntpdate "$bin"/httpd.sh "$bin"/run.sh "$bin"/run_wpa_supplicant.sh "$bin"/stop_dhcpv6.sh "$bin"/wpa_cli
