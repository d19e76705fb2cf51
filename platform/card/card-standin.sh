#!/bin/sh
# Stand-in for the card programs mount, umount, fdisk and mkdosfs of the
# simulated camera, installed into $ORVIX_ROOT/bin under those names (see
# install-card-standins.sh). The card is the folder $ORVIX_ROOT/mnt/sdcard
# and its partition $ORVIX_ROOT/dev/mmcblk0p1. Where that partition is a FAT
# image and the control "loop" exists (root in a mount namespace of its
# own), mount, remount, umount and mkdosfs act on the image for real.
# Each call appends its arguments, one line, to $ORVIX_ROOT/bin/<name>.log.
# Controls, files in $ORVIX_ROOT/var/card:
#   readonly      the card mounts read-only
#   type          the file-system type listed (default vfat)
#   mount-fail, remount-fail, umount-busy, fdisk-fail, mkdosfs-fail
#   (umount also fails while a process holds a file under the card open)
#   loop          use the FAT image for real
#   mounted       state: the options of the mounted card (folder card)
set -u
root=${ORVIX_ROOT:?}
name=$(basename "$0")
ctl=$root/var/card
part=$root/dev/mmcblk0p1
point=$root/mnt/sdcard
mkdir -p "$ctl"
for a in "$@"; do printf '%s\037' "$a"; done >> "$root/bin/$name.log"
echo >> "$root/bin/$name.log"

real() { [ -e "$ctl/loop" ] && [ -f "$part" ]; }

# A file under the card held open by any process: a card's unmount fails
# then ("target is busy"), as the kernel's does.
busy() {
  [ -n "$(find /proc/[0-9]*/fd -maxdepth 1 -lname "$point/*" -print -quit 2>/dev/null)" ]
}

listing() {
  if real; then
    awk -v dir="$point" '$2 == dir { printf "/dev/mmcblk0p1 on /mnt/sdcard type %s (%s)\n", $3, $4 }' /proc/mounts
  elif [ -f "$ctl/mounted" ]; then
    type=vfat
    [ -f "$ctl/type" ] && type=$(cat "$ctl/type")
    printf '/dev/mmcblk0p1 on /mnt/sdcard type %s (%s)\n' "$type" "$(cat "$ctl/mounted")"
  fi
}

case $name in
mount)
  if [ $# -eq 0 ]; then listing; exit 0; fi
  case "$*" in
  "-t vfat /dev/mmcblk0p1 /mnt/sdcard")
    [ -e "$ctl/mount-fail" ] && { echo "mount: wrong fs type or bad superblock" >&2; exit 32; }
    [ -e "$part" ] || { echo "mount: /dev/mmcblk0p1: no such device" >&2; exit 32; }
    if real; then
      opt=rw
      [ -e "$ctl/readonly" ] && opt=ro
      exec /bin/mount -t vfat -o "loop,$opt" "$part" "$point"
    fi
    [ -f "$ctl/mounted" ] && { echo "mount: already mounted" >&2; exit 32; }
    mkdir -p "$point"
    if [ -e "$ctl/readonly" ]; then echo "ro,relatime" > "$ctl/mounted"; else echo "rw,relatime" > "$ctl/mounted"; fi
    ;;
  "-o remount,rw /dev/mmcblk0p1 /mnt/sdcard")
    [ -e "$ctl/remount-fail" ] && { echo "mount: cannot remount read-write" >&2; exit 32; }
    if real; then exec /bin/mount -o remount,rw "$point"; fi
    [ -f "$ctl/mounted" ] || exit 32
    rm -f "$ctl/readonly"
    echo "rw,relatime" > "$ctl/mounted"
    ;;
  *) echo "mount: not a card mount: $*" >&2; exit 1 ;;
  esac
  ;;
umount)
  [ "$*" = "/mnt/sdcard" ] || { echo "umount: not the card: $*" >&2; exit 1; }
  [ -e "$ctl/umount-busy" ] && { echo "umount: /mnt/sdcard: target is busy." >&2; exit 32; }
  if real; then exec /bin/umount "$point"; fi
  [ -f "$ctl/mounted" ] || { echo "umount: /mnt/sdcard: not mounted." >&2; exit 32; }
  busy && { echo "umount: /mnt/sdcard: target is busy." >&2; exit 32; }
  rm -f "$ctl/mounted"
  ;;
fdisk)
  cat > /dev/null
  [ "$*" = "/dev/mmcblk0" ] || exit 1
  [ -e "$ctl/fdisk-fail" ] && { echo "fdisk: cannot open /dev/mmcblk0" >&2; exit 1; }
  [ -e "$part" ] || : > "$part"
  ;;
mkdosfs)
  [ "$*" = "-F 32 /dev/mmcblk0p1" ] || exit 1
  [ -e "$ctl/mkdosfs-fail" ] && { echo "mkdosfs: unable to open /dev/mmcblk0p1" >&2; exit 1; }
  if real; then exec /sbin/mkfs.vfat -F 32 "$part" > /dev/null; fi
  [ -f "$ctl/mounted" ] && { echo "mkdosfs: /dev/mmcblk0p1 contains a mounted file system" >&2; exit 1; }
  find "$point" -mindepth 1 -delete
  ;;
*)
  echo "card-standin: unknown name $name" >&2
  exit 1
  ;;
esac
exit 0
