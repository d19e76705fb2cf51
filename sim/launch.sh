#!/usr/bin/env bash
# Starts the simulated camera: lays out the camera's folders under a root
# folder, makes the configuration database unless there is one, starts the
# sibling stand-ins, the codec core (the encoding service, or the driver that
# stands in for it) and every other service program that is built, prints the
# RTSP address of every stream, and on Ctrl-C or SIGTERM stops everything it
# started and removes the sockets left behind.
#   ORVIX_ROOT   root folder of the camera (default: simroot in the checkout)
#   ORVIX_BUILD  build folder with the programs (default: build/sim)
set -euo pipefail

checkout=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "${ORVIX_ROOT:-$checkout/simroot}"
root=$(cd "${ORVIX_ROOT:-$checkout/simroot}" && pwd)
build=${ORVIX_BUILD:-$checkout/build/sim}
export ORVIX_ROOT=$root

work=$root/usr/local/orvix        # the services' working directory: endpoints and "vuzedi.db"
logs=$root/var/log/orvix          # one output file per program, the stand-ins' records
mkdir -p "$root"/{tmp,dev,etc,root,bin,mnt/sdcard,data/AddOns/1} "$work/conf" "$logs"

# The database and the factory copy, from the schema and the default settings.
# A database kept from an older checkout may lack tables or columns the
# services read now (a missing address-filter table refuses every viewer):
# it is kept beside as .old and made again.
columns() {
  sqlite3 "$1" "select m.name || '.' || p.name from sqlite_master m, pragma_table_info(m.name) p
                where m.type = 'table' order by 1" 2>/dev/null
}
make_db() {
  rm -f "$1.new"
  sqlite3 "$1.new" < "$checkout/sim/schema.sql"
  sqlite3 "$1.new" < "$checkout/sim/defaults.sql"
  if [ -f "$1" ]; then
    if [ -z "$(comm -23 <(columns "$1.new") <(columns "$1"))" ]; then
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

program() {
  find "$build" -type f -name "$1" -perm -u+x -print -quit 2>/dev/null
}

pids=()
names=()
sleeper=""

# start name console|file program args...: runs the program in the working
# directory in a session of its own, so that Ctrl-C reaches only this script
# and stopping a program also stops what it started.
start() {
  local name=$1 out=$2
  shift 2
  if [ "$out" = console ]; then
    (cd "$work" && exec setsid "$@") 2>>"$logs/$name.out" </dev/null &
  else
    (cd "$work" && exec setsid "$@") >>"$logs/$name.out" 2>&1 </dev/null &
  fi
  pids+=($!)
  names+=("$name")
}

wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  echo "launch: $1 did not appear within $2 s; see $logs" >&2
  return 1
}

# Signals each program's session: the program and whatever it started.
signal_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    if [ -n "${pids[i]}" ]; then
      kill "-$1" -- "-${pids[i]}" 2>/dev/null || true
    fi
  done
}

any_alive() {
  local p
  for p in "${pids[@]}"; do
    if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then return 0; fi
  done
  return 1
}

stop_all() {
  trap - INT TERM EXIT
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
  # The shared segments of the status block and the snapshot, once nobody is attached.
  ipcs -m 2>/dev/null | awk '($1 == "0x00004000" || $1 == "0x00004001") && $6 == 0 { print $2 }' |
    while read -r id; do ipcrm -m "$id" 2>/dev/null || true; done
  echo "The simulated camera has stopped."
}
trap stop_all EXIT
trap 'exit 0' INT TERM

# The memory card: a folder with its partition and presence entry, mounted
# and formatted by the card stand-ins.
"$checkout/platform/card/install-card-standins.sh" "$root"

sibling=$(program sibling-standin)
[ -n "$sibling" ] || { echo "launch: sibling-standin is not built in $build" >&2; exit 1; }
for id in Log Mai Evt Web Arp; do
  start "$id" console "$sibling" "$id"
done
for id in Log Mai Evt Web Arp; do
  wait_for "$work/$id" 10
done

codec=$(program Compressor)
[ -n "$codec" ] || codec=$(program codec-standin)
[ -n "$codec" ] || { echo "launch: neither Compressor nor codec-standin is built in $build" >&2; exit 1; }
start "$(basename "$codec")" file "$codec"
wait_for "$work/CNV" 20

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

port=$(sqlite3 "$work/vuzedi.db" "select RTSPPort from Network limit 1" 2>/dev/null || true)
port=${port:-8554}
echo
echo "The simulated camera runs under $root"
if [ -n "$(program Broadcaster)" ]; then
  echo "Streams (RTSP over UDP or TCP, for example ffplay -rtsp_transport tcp <address>):"
else
  echo "Streams, once Broadcaster is built:"
fi
sqlite3 -separator ' ' "$work/vuzedi.db" \
  "select VideoEncoderID, ifnull(Alias, '') from VideoEncoder where Enable = 1 and VideoEncoderID between 0 and 3 order by VideoEncoderID" |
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
if [ -n "$(program Archiver)" ]; then
  echo "Recordings: $root/mnt/sdcard/ZQE_IPCAM/<day>/ (the file being written stays in <day>/.rec until its 5-minute cut)"
fi
sip_mode=$(sqlite3 "$work/vuzedi.db" "select Value from SpecialFeature where Key = 'SIPGBTSupport' order by rowid desc limit 1" 2>/dev/null || true)
case ${sip_mode:-0} in
  1) echo "SIP: plain, port $(sqlite3 "$work/vuzedi.db" "select LocalPort from SIP limit 1"), status file $root/tmp/SIP_Register_Status" ;;
  2) echo "SIP: GB/T 28181, port $(sqlite3 "$work/vuzedi.db" "select SIPPort from GBT limit 1"), status file $root/tmp/SIP_Register_Status" ;;
  *) echo "SIP: off (SpecialFeature SIPGBTSupport ${sip_mode:-0})" ;;
esac
echo "Logs: $logs (the log service's lines also appear here)"
echo "Ctrl-C stops the camera."
echo

while :; do
  for i in "${!pids[@]}"; do
    p=${pids[i]}
    if [ -n "$p" ] && ! kill -0 "$p" 2>/dev/null; then
      status=0
      wait "$p" 2>/dev/null || status=$?
      echo "${names[i]} ended (status $status); its output is in $logs/${names[i]}.out"
      pids[i]=""
    fi
  done
  sleep 1 &
  sleeper=$!
  wait "$sleeper" || true
  sleeper=""
done
