#!/usr/bin/env bash
# Plays the SIP server of the simulated camera (after sim/sip/enable.sh and
# ./run.sh): a registrar on the server address the camera registers with,
# then a call whose pushed stream ffplay shows.
#   sim/sip/peer.sh plain [seconds]   registrar on 127.0.0.1:5070, a call of
#                                     that many seconds (default 60) to the
#                                     camera's port 5060, ffplay on its stream
#   sim/sip/peer.sh gbt               the GB/T 28181 platform (sim/sip/gbt-peer.sh)
#   sim/sip/peer.sh gbt-two           that platform holding two calls without RTCP
#   ORVIX_ROOT   root folder of the camera (default: simroot in the checkout)
# Installs sip-tester (sipp) when it is missing. Ctrl-C ends everything it started.
set -euo pipefail

# GB/T 28181 mode has a script of its own.
case ${1:-} in gbt|gbt-two) exec "$(dirname "$0")/gbt-peer.sh" "$@" ;; esac

here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/../.." && pwd)
root=${ORVIX_ROOT:-$checkout/simroot}
db_file=$root/usr/local/orvix/vuzedi.db
mode=${1:-}
seconds=${2:-60}

case $mode in
  plain) ;;
  *)
    echo "usage: $0 plain [seconds] | gbt | gbt-two" >&2
    exit 2
    ;;
esac
case $seconds in
  '' | *[!0-9]*)
    echo "$0: the call's length is a number of seconds" >&2
    exit 2
    ;;
esac

if ! command -v sipp >/dev/null; then
  echo "Installing sip-tester (sipp)..."
  if [ "$(id -u)" = 0 ]; then apt-get install -y sip-tester; else sudo apt-get install -y sip-tester; fi
fi
command -v ffplay >/dev/null || echo "ffplay is missing (apt-get install ffmpeg): the call runs without a picture" >&2

db() {
  sqlite3 -cmd ".timeout 10000" "$db_file" "$@"
}
user=$(db "select UserID from SIP limit 1")
password=$(db "select Password from SIP limit 1")
camera_port=$(db "select LocalPort from SIP limit 1")
server=$(db "select ServerAddress || ':' || ServerPort from SIP limit 1")
if [ "$server" != "127.0.0.1:5070" ]; then
  echo "$0: the camera's SIP server is $server, not 127.0.0.1:5070; run sim/sip/enable.sh $mode first" >&2
  exit 1
fi

work=$(mktemp -d)
pids=()
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

# The account, for the registrar's digest check (sipp's injection file).
printf 'SEQUENTIAL\n%s;%s;\n' "$user" "$password" >"$work/account.csv"
sipp -sf "$here/registrar.xml" -inf "$work/account.csv" -i 127.0.0.1 -p 5070 -t u1 -m 0 \
  -nostdin -trace_err -error_file "$work/registrar.errors" >/dev/null 2>&1 &
pids+=($!)
status_file=$root/tmp/SIP_Register_Status
echo "Registrar on 127.0.0.1:5070 for user $user; waiting for the camera (it registers 5 s after Broadcaster starts)..."
for ((i = 0; i < 120; i++)); do
  [ "$(cat "$status_file" 2>/dev/null)" = OK ] && break
  sleep 0.5
done
echo "Registration status: $(cat "$status_file" 2>/dev/null || echo '(no status file)')"

echo "Calling the camera at 127.0.0.1:$camera_port for $seconds s..."
sipp "127.0.0.1:$camera_port" -sf "$here/caller.xml" -key video_payload 96 -i 127.0.0.1 -p 5071 -t u1 -m 1 -d "${seconds}000" \
  -trace_logs -log_file "$work/call.sdp" -trace_err -error_file "$work/caller.errors" -nostdin \
  >"$work/caller.out" 2>&1 &
caller=$!
pids+=($caller)
for ((i = 0; i < 100; i++)); do
  [ -s "$work/call.sdp" ] && break
  kill -0 "$caller" 2>/dev/null || break
  sleep 0.1
done
if [ -s "$work/call.sdp" ]; then
  cp "$work/call.sdp" "$root/tmp/sip-call.sdp"
  echo "The camera answered; session description for players: $root/tmp/sip-call.sdp"
  if command -v ffplay >/dev/null; then
    ffplay -hide_banner -loglevel warning -protocol_whitelist file,udp,rtp -window_title "camera (SIP call)" \
      -i "$root/tmp/sip-call.sdp" &
    pids+=($!)
  fi
else
  echo "The camera did not answer the call; sipp says:" >&2
  cat "$work/caller.out" "$work/caller.errors" 2>/dev/null >&2 || true
fi
wait "$caller" && echo "The call ended with the caller's BYE." || echo "The call failed; see above." >&2
