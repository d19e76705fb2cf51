#!/bin/sh
# Installs the card stand-ins into $ORVIX_ROOT/bin, makes the card's folder,
# its partition and its presence entry, and the partition table that fdisk
# is given. Usage: install-card-standins.sh <root>
set -eu
root=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$root/bin" "$root/mnt/sdcard" "$root/dev" "$root/sbin" "$root/var/card" \
  "$root/sys/devices/platform/mmc_host/mmc0/mmc0:0001"
for n in mount umount fdisk mkdosfs; do
  cp "$here/card-standin.sh" "$root/bin/$n"
  chmod 755 "$root/bin/$n"
done
[ -e "$root/dev/mmcblk0p1" ] || : > "$root/dev/mmcblk0p1"
[ -e "$root/sbin/mkpart" ] || printf 'o\nn\np\n1\n\n\nt\nb\nw\n' > "$root/sbin/mkpart"
