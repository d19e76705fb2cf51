#!/usr/bin/env bash
# Starts the simulated camera: lays out the camera's folders under a root
# folder, makes the configuration database unless there is one, starts the
# sibling stand-ins, the encoding service Compressor (which hosts the codec
# core) and every other service program that is built, prints the
# RTSP address of every stream, and on Ctrl-C or SIGTERM stops everything it
# started and removes the sockets left behind.
#   ORVIX_ROOT   root folder of the camera (default: simroot in the checkout)
#   ORVIX_BUILD  build folder with the programs (default: build/sim)
#   ORVIX_RESTART_PAUSE_MS, ORVIX_RESTART_PAUSE_MAX_MS  the supervisor's first
#                pause before starting an ended program again and the longest
#                (default 2000 and 60000)
#   ORVIX_RESTART_STEADY_MS  how long a program runs before its pause is the
#                first again (default 60000)
set -euo pipefail

checkout=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "${ORVIX_ROOT:-$checkout/simroot}"
root=$(cd "${ORVIX_ROOT:-$checkout/simroot}" && pwd)
build=${ORVIX_BUILD:-$checkout/build/sim}
export ORVIX_ROOT=$root

# One camera at a time where two would meet: in one network namespace they
# share the RTSP port, in one IPC namespace the fixed System V keys, under
# one root the codec window, the database and the endpoints. Each is a lock
# file that this launcher holds while it runs and that names it ("pid root");
# cameras in namespaces of their own (as the tests start them) meet nothing.
lock_files=()
lock_fds=()
# take_lock file what: locks the file for this launcher; when another holds
# it, says which camera and fails.
take_lock() {
  local file=$1 what=$2 fd holder other_pid other_root
  while :; do
    # Another user's lock file in /tmp opens for reading only.
    { exec {fd}<>"$file" || exec {fd}<"$file"; } 2>/dev/null ||
      { echo "launch: cannot open the lock file $file" >&2; return 1; }
    if ! flock -n "$fd"; then
      exec {fd}>&-
      holder=$(head -n 1 "$file" 2>/dev/null || true)
      read -r other_pid other_root <<<"$holder" || true
      if [ -n "${other_root:-}" ]; then
        echo "launch: another camera runs on this machine, under $other_root (launcher pid $other_pid): it would share $what." \
          "Stop it first (Ctrl-C where it runs, or kill $other_pid)." >&2
      else
        echo "launch: another camera is starting on this machine: it would share $what. Stop it first." >&2
      fi
      return 1
    fi
    # A lock file its holder removed meanwhile locks nothing: take the new one.
    if [ "$(stat -c %d:%i "$file" 2>/dev/null)" = "$(stat -L -c %d:%i "/proc/$$/fd/$fd")" ]; then
      { printf '%s %s\n' "$$" "$root" >"$file"; } 2>/dev/null || true
      lock_files+=("$file")
      lock_fds+=("$fd")
      return 0
    fi
    exec {fd}>&-
  done
}
# Only a holder removes its lock files, while it still holds them.
release_locks() {
  if [ ${#lock_files[@]} -gt 0 ]; then rm -f "${lock_files[@]}" 2>/dev/null || true; fi
}
mkdir -p "$root/var/run"
for ns in net:"the RTSP port" ipc:"the shared-memory keys"; do
  id=$(readlink "/proc/self/ns/${ns%%:*}") || continue
  take_lock "/tmp/orvix-camera-${id//[^a-z0-9]/}.lock" "${ns#*:}" || { release_locks; exit 1; }
done
take_lock "$root/var/run/launch.lock" "its root folder" || { release_locks; exit 1; }

work=$root/usr/local/orvix        # the services' working directory: endpoints and "vuzedi.db"
logs=$root/var/log/orvix          # one output file per program, the stand-ins' records
mkdir -p "$root"/{tmp,dev,etc,root,bin,mnt/sdcard,data/AddOns/1} "$work/conf" "$logs"
# The analytics core's firmware and model images.
mkdir -p "$root/mnt/ubifs_fw/vanafw"
cp "$checkout"/sim/vanafw/* "$root/mnt/ubifs_fw/vanafw/"

# Every read and write of a database here waits while another process holds
# it (the services and the web front end commit at any time), for at most
# db_wait_ms; a database that stays locked longer is reported, never the end
# of the camera.
db_wait_ms=10000
db() {
  sqlite3 -cmd ".timeout $db_wait_ms" "$@"
}
# db_read default file query [option...]: the query's output; when the
# database cannot be read, says why and gives the default (status 1).
db_read() {
  local default=$1 file=$2 query=$3 out
  if out=$(db "${@:4}" "$file" "$query" 2>&1); then
    [ -z "$out" ] || printf '%s\n' "$out"
    return 0
  fi
  echo "launch: cannot read $file (still locked after $((db_wait_ms / 1000)) s, or damaged): $out" >&2
  [ -z "$default" ] || printf '%s\n' "$default"
  return 1
}

# The simulated camera does not reboot: a service's reboot is recorded, and
# the supervisor below starts the service again.
cat >"$root/bin/reboot" <<EOF
#!/bin/sh
echo "\$(date '+%F %T') reboot \$*" >>"$logs/reboot.log"
EOF
chmod 755 "$root/bin/reboot"

# The database and the factory copy, from the schema and the default settings.
# A database kept from an older checkout may lack tables or columns the
# services read now (a missing address-filter table refuses every viewer):
# it is kept beside as .old and made again.
columns() {
  db_read "" "$1" "select m.name || '.' || p.name from sqlite_master m, pragma_table_info(m.name) p
                   where m.type = 'table' order by 1"
}
make_db() {
  rm -f "$1.new"
  db "$1.new" < "$checkout/sim/schema.sql"
  db "$1.new" < "$checkout/sim/defaults.sql"
  if [ -f "$1" ]; then
    local have
    if ! have=$(columns "$1"); then
      rm -f "$1.new"
      echo "launch: $1 kept as it is, its tables unchecked"
      return 0
    fi
    if [ -z "$(comm -23 <(columns "$1.new") <(printf '%s\n' "$have"))" ]; then
      rm -f "$1.new"
      return 0
    fi
    mv "$1" "$1.old"
    echo "$1 lacked tables or columns of this version: kept as $1.old, made again from the defaults"
  fi
  mv "$1.new" "$1"
}
make_db "$work/vuzedi.db"
make_db "$work/conf/default.db"

# Compressor's image-setting table, and the codec core's parameter file
# (144 bytes, byte 136 the pivot flag) unless the camera has one.
cp "$checkout/sim/ImageSetting_CIS.csv" "$work/ImageSetting_CIS.csv"
mkdir -p "$root/mnt/ubifs_fw/corefw"
[ -f "$root/mnt/ubifs_fw/corefw/copa_corefw_cmn_param_default.dat" ] ||
  head -c 144 /dev/zero >"$root/mnt/ubifs_fw/corefw/copa_corefw_cmn_param_default.dat"
# The on-screen text's font, the one a user uploads on the camera: one that
# covers the scripts users type (WenQuanYi Zen Hei: Latin, Chinese, Japanese,
# Korean), else DejaVu Sans (Latin, Greek, Cyrillic).
overlay_font=""
for font in /usr/share/fonts/truetype/wqy/wqy-zenhei.ttc /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf; do
  if [ -f "$font" ]; then overlay_font=$font; break; fi
done
if [ -n "$overlay_font" ]; then
  cp "$overlay_font" "$root/data/AddOns/1/ZQDisplay.ttf"
  case $overlay_font in
    *dejavu*) echo "launch: fonts-wqy-zenhei is missing: titles in Chinese, Japanese or Korean show as boxes" >&2 ;;
  esac
else
  echo "launch: neither fonts-wqy-zenhei nor fonts-dejavu-core is installed: the picture carries no on-screen text" >&2
fi

program() {
  find "$build" -type f -name "$1" -perm -u+x -print -quit 2>/dev/null
}

# The programs and their supervisor.
source "$checkout/sim/supervisor.sh"

wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  echo "launch: $1 did not appear within $2 s; see $logs" >&2
  return 1
}

# own_session pid: true while pid still numbers a session this script
# started. A running process of that number must be the program this script
# started, its child and the session's leader; once the leader has ended,
# only what it started can hold the number (a number in use by a session or
# group is never handed to another process). A number the machine has since
# given to another process is not ours to signal.
own_session() {
  local stat fields
  read -r stat 2>/dev/null < "/proc/$1/stat" || return 0
  # The fields after the command name: state, parent, group, session.
  read -r -a fields <<< "${stat##*) }"
  [ "${fields[1]}" = "$$" ] && [ "${fields[3]}" = "$1" ]
}

# Signals each program's session: the program and whatever it started.
signal_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    if [ -n "${pids[i]}" ] && own_session "${pids[i]}"; then
      kill "-$1" -- "-${pids[i]}" 2>/dev/null || true
    fi
  done
}

any_alive() {
  local p
  for p in "${pids[@]}"; do
    if [ -n "$p" ] && kill -0 "$p" 2>/dev/null && own_session "$p"; then return 0; fi
  done
  return 1
}

stop_all() {
  # A second Ctrl-C or TERM while stopping would leave programs running.
  trap '' INT TERM
  trap - EXIT
  local i
  if [ -n "$sleeper" ]; then kill "$sleeper" 2>/dev/null || true; fi
  signal_all TERM
  for ((i = 0; i < 50; i++)); do
    if ! any_alive; then break; fi
    sleep 0.1
  done
  signal_all KILL
  wait 2>/dev/null || true
  find "$work" "$root/tmp" -maxdepth 1 -type s -delete 2>/dev/null || true
  # No card mount outlives the camera (its loop device goes with it).
  if declare -F release_card >/dev/null; then release_card; fi
  # The shared segments of the status block and the snapshot, once nobody is attached.
  ipcs -m 2>/dev/null | awk '($1 == "0x00004000" || $1 == "0x00004001") && $6 == 0 { print $2 }' |
    while read -r id; do ipcrm -m "$id" 2>/dev/null || true; done
  release_locks
  echo "The simulated camera has stopped."
}
trap stop_all EXIT
trap 'exit 0' INT TERM

# The memory card: its partition, presence entry and the card stand-ins.
# Where this may (root, a loop device, a kernel with vfat, mkfs.vfat), the
# partition is a FAT image of a fixed size that the stand-ins loop-mount and
# format for real; elsewhere the card is a plain folder.
"$checkout/platform/card/install-card-standins.sh" "$root"
card_point=$root/mnt/sdcard
card_image=$root/dev/mmcblk0p1
card_mib=${ORVIX_CARD_MIB:-1024}
# Unmounts the card image, also where a launcher killed outright left it
# mounted; nothing else mounted there.
release_card() {
  local source loops
  source=$(findmnt -n -o SOURCE --mountpoint "$card_point" 2>/dev/null) || return 0
  loops=$(losetup -j "$card_image" 2>/dev/null | cut -d: -f1) || return 0
  if [ -n "$source" ] && grep -qxF "$source" <<<"$loops"; then
    umount "$card_point" 2>/dev/null || umount -l "$card_point" 2>/dev/null ||
      echo "launch: cannot unmount the card at $card_point" >&2
  fi
}
card_loop_refusal() {
  if [ "$(id -u)" != 0 ]; then echo "not root"
  elif [ ! -e /dev/loop-control ]; then echo "no loop device"
  elif ! grep -qw vfat /proc/filesystems 2>/dev/null; then echo "no vfat in this kernel"
  elif ! command -v mkfs.vfat >/dev/null; then echo "no mkfs.vfat (dosfstools)"
  fi
}
release_card
card_refusal=$(card_loop_refusal)
if [ -z "$card_refusal" ]; then
  if [ "$(stat -c %s "$card_image")" != $((card_mib << 20)) ]; then
    rm -f "$card_image"
    truncate -s "${card_mib}M" "$card_image"
    mkfs.vfat -F 32 -n ORVIXCARD "$card_image" >/dev/null
  fi
  touch "$root/var/card/loop"
  card_says="a ${card_mib} MiB FAT image, $card_image, loop-mounted at $card_point while the camera runs"
else
  rm -f "$root/var/card/loop"
  card_says="the folder $card_point (no FAT image: $card_refusal)"
fi

sibling=$(program sibling-standin)
[ -n "$sibling" ] || { echo "launch: sibling-standin is not built in $build" >&2; exit 1; }
for id in Log Mai Evt Web Arp; do
  start "$id" console "$sibling" "$id"
done
for id in Log Mai Evt Web Arp; do
  wait_for "$work/$id" 10
done

# The encoding service hosts the codec core.
codec=$(program Compressor)
[ -n "$codec" ] || { echo "launch: Compressor is not built in $build" >&2; exit 1; }
# Its output file keeps what earlier runs wrote: only this run's lines count.
codec_said=$(stat -c %s "$logs/$(basename "$codec").out" 2>/dev/null || echo 0)
start "$(basename "$codec")" file "$codec"
codec_index=$((${#names[@]} - 1))
# The other services start once it runs (they map the codec window it
# makes). While another process holds the database Compressor waits for it,
# and so does the camera's start, however long that takes.
codec_ready() {
  local i told=""
  for ((i = 0; i < 200; i++)); do
    [ -e "$work/CNV" ] && return 0
    sleep 0.1
  done
  while kill -0 "${pids[codec_index]}" 2>/dev/null &&
    tail -c "+$((codec_said + 1))" "$logs/${names[codec_index]}.out" 2>/dev/null | grep -q "waiting for the database"; do
    [ -e "$work/CNV" ] && return 0
    if [ -z "$told" ]; then
      echo "launch: Compressor waits for the database, which another process holds: the camera starts once it can be read"
      told=1
    fi
    sleep 0.1
  done
  [ -e "$work/CNV" ] && return 0
  echo "launch: $work/CNV did not appear within 20 s; see $logs" >&2
  return 1
}
codec_ready

for service in Broadcaster Archiver Turret Switchboard; do
  path=$(program "$service")
  if [ -z "$path" ]; then
    echo "($service is not built yet: not started)"
  elif [ "$service" = Turret ]; then
    # Turret drives the camera module, stood in for on a pseudo-terminal.
    start Turret file "$checkout/platform/cameramodule/start-turret.sh" "$build" "$root" "$work" --quiet
  elif [ "$service" = Switchboard ]; then
    # Switchboard changes addresses and routes: only ever inside a network
    # namespace of its own, never on this machine's interfaces.
    start Switchboard file "$checkout/platform/netprograms/switchboard-netns.sh" "$path" "$root" "$work"
  else
    start "$service" file "$path"
  fi
done

# Two-way audio: the web front end's audio program plays a tune to the
# camera's audio output every few seconds; the loudspeaker writes it to a WAV.
cgi=$(program audio.cgi)
if [ -n "$cgi" ] && [ -n "$(program Compressor)" ] && command -v ffmpeg >/dev/null; then
  tune=$root/tmp/two-way-audio.al
  ffmpeg -v error -y -f lavfi -i "sine=frequency=523:duration=1,apad=pad_dur=0.5" \
    -f lavfi -i "sine=frequency=659:duration=1" -filter_complex concat=n=2:v=0:a=1 \
    -ar 8000 -ac 1 -f alaw "$tune" && start audio.cgi file "$cgi" "$tune" loop
fi

port=$(db_read 8554 "$work/vuzedi.db" "select RTSPPort from Network limit 1" || true)
port=${port:-8554}

# answers_rtsp port: whether an RTSP server on the port answers OPTIONS.
answers_rtsp() {
  local reply=""
  exec 3<>"/dev/tcp/127.0.0.1/$1" 2>/dev/null || return 1
  printf 'OPTIONS rtsp://127.0.0.1:%s/ RTSP/1.0\r\nCSeq: 1\r\n\r\n' "$1" >&3 2>/dev/null || true
  read -r -t 2 reply <&3 || true
  exec 3<&- 3>&-
  [[ $reply == "RTSP/1.0 200"* ]]
}

# listeners port: the inodes of the sockets listening on the TCP port in
# this network namespace.
listeners() {
  awk -v port="$(printf ':%04X' "$1")" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
# holds pid inode: whether the process has the socket open.
holds() {
  [ -n "$(find "/proc/$1/fd" -maxdepth 1 -lname "socket:?$2?" -print -quit 2>/dev/null)" ]
}
# serving pid port: 0 once the process listens on the port and answers, 2
# while another program holds the port, 1 while neither.
serving() {
  local inode others=0
  for inode in $(listeners "$2"); do
    if holds "$1" "$inode"; then
      answers_rtsp "$2" && return 0
      return 1
    fi
    others=1
  done
  [ "$others" = 0 ] && return 1
  return 2
}

echo
echo "The simulated camera runs under $root"
streams=""
broadcaster=""
for i in "${!names[@]}"; do
  if [ "${names[i]}" = Broadcaster ]; then broadcaster=$i; fi
done
if [ -n "$broadcaster" ]; then
  # The addresses are printed once this camera's own server listens and
  # answers, so that a player started at once is served, and served by it.
  status=1
  for ((i = 0; i < 600; i++)); do
    status=0
    serving "${pids[broadcaster]}" "$port" || status=$?
    if [ "$status" != 1 ]; then break; fi
    sleep 0.1
  done
  case $status in
    0) streams="Streams (RTSP over UDP or TCP, for example ffplay -rtsp_transport tcp <address>):" ;;
    2) echo "launch: port $port is held by another program, not this camera's Broadcaster: no streams here;" \
         "see $logs/Broadcaster.out" >&2 ;;
    *) echo "launch: Broadcaster does not listen on port $port after 60 s: no streams here;" \
         "see $logs/Broadcaster.out" >&2 ;;
  esac
else
  streams="Streams, once Broadcaster is built:"
fi
if [ -n "$streams" ]; then
  echo "$streams"
  { db_read "" "$work/vuzedi.db" \
    "select VideoEncoderID, ifnull(Alias, '') from VideoEncoder where Enable = 1 and VideoEncoderID between 0 and 3 order by VideoEncoderID" \
    -separator ' ' || true; } |
    while read -r id alias; do
      case $id in
        0) name=Master-0 ;;
        1) name=Slave-0 ;;
        *) name=$alias ;;
      esac
      if [ -n "$name" ]; then echo "  rtsp://127.0.0.1:$port/$name   (encoder $id)"; fi
    done
  echo "Users are those of the User table (the defaults have admin with password admin):"
  echo "  rtsp://<user>:<password>@127.0.0.1:$port/<stream>"
fi
echo "Memory card: $card_says"
if [ -n "$(program Archiver)" ]; then
  echo "Recordings: $root/mnt/sdcard/ZQE_IPCAM/<day>/ (the file being written stays in <day>/.rec until its 5-minute cut)"
fi
sip_mode=$(db_read 0 "$work/vuzedi.db" "select Value from SpecialFeature where Key = 'SIPGBTSupport' order by rowid desc limit 1" || true)
case ${sip_mode:-0} in
  1)
    echo "SIP: plain, port $(db_read "?" "$work/vuzedi.db" "select LocalPort from SIP limit 1" || true), server $(db_read "?" "$work/vuzedi.db" "select ServerAddress || ':' || ServerPort from SIP limit 1" || true)"
    echo "  registration status ($root/tmp/SIP_Register_Status): $(cat "$root/tmp/SIP_Register_Status" 2>/dev/null || echo none yet)"
    ;;
  2) gbt_port=$(db_read "?" "$work/vuzedi.db" "select SIPPort from GBT limit 1" || true)
     echo "SIP: GB/T 28181, device $(db_read "?" "$work/vuzedi.db" "select UserID from SIP limit 1" || true)," \
       "port $gbt_port, platform $(db_read "?" "$work/vuzedi.db" "select ServerAddress from SIP limit 1" || true):$gbt_port"
     echo "  status file $root/tmp/SIP_Register_Status: $(cat "$root/tmp/SIP_Register_Status" 2>/dev/null || echo "not written yet")" ;;
  *) echo "SIP: off (SpecialFeature SIPGBTSupport ${sip_mode:-0})" ;;
esac
if [ -n "${tune:-}" ]; then
  echo "Two-way audio: what the camera's loudspeaker plays is in $root/tmp/loudspeaker.wav"
fi
echo "Logs: $logs (the log service's lines also appear here)"
echo "Ctrl-C stops the camera."
echo

while :; do supervise_turn; done
