#!/usr/bin/env bash
# Turns the simulated camera's SIP device on or off in its database.
# Run it while the camera is stopped; ./run.sh starts Broadcaster with it.
#   sim/sip/enable.sh plain   SIP on: SIPGBTSupport 1, the SIP row (server
#                             127.0.0.1:5070, the user and password below,
#                             port 5060) and AnonymousEnable 1
#   sim/sip/enable.sh off     SIP off: SIPGBTSupport 0, SIP Enable 0
#   sim/sip/enable.sh gbt [device-id]   GB/T 28181 (sim/sip/gbt-enable.sh)
#   ORVIX_ROOT   root folder of the camera (default: simroot in the checkout)
#   SIP_USER, SIP_PASSWORD    the camera's SIP account (default cam / secret)
set -euo pipefail

# GB/T 28181 mode has a script of its own.
if [ "${1:-}" = gbt ]; then exec "$(dirname "$0")/gbt-enable.sh" "$@"; fi

checkout=$(cd "$(dirname "$0")/../.." && pwd)
root=${ORVIX_ROOT:-$checkout/simroot}
db_file=$root/usr/local/orvix/vuzedi.db
mode=${1:-}

db() {
  sqlite3 -cmd ".timeout 10000" "$db_file" "$@"
}

# set_value what query-of-old-value update-statement new-value: applies the
# change and says what it was.
set_value() {
  local what=$1 old
  old=$(db "$2" || true)
  db "$3"
  if [ "$old" = "$4" ]; then
    echo "  $what: $4 (unchanged)"
  else
    echo "  $what: ${old:-(none)} -> $4"
  fi
}

set_feature() {
  set_value "SpecialFeature SIPGBTSupport" \
    "select Value from SpecialFeature where Key = 'SIPGBTSupport' order by rowid desc limit 1" \
    "delete from SpecialFeature where Key = 'SIPGBTSupport'; insert into SpecialFeature values ('SIPGBTSupport', '$1');" \
    "$1"
}

sql_text() {
  printf "'%s'" "${1//\'/\'\'}"
}

case $mode in
  plain | off) ;;
  *)
    echo "usage: $0 plain|off|gbt" >&2
    exit 2
    ;;
esac

# The services read these rows when they start; a camera that runs (a
# process working in the camera's folder) would not see them. One find reads
# the folders of all processes (a program started per process would take
# minutes on a busy machine); processes that end meanwhile make it fail, and
# what it read still counts.
cwds=$(find /proc/[0-9]*/cwd -maxdepth 0 -printf '%l\n' 2>/dev/null || true)
if grep -Fxq -- "$(dirname "$db_file")" <<<"$cwds"; then
  echo "$0: the camera seems to run; stop it (Ctrl-C in ./run.sh) first, then start it again" >&2
  exit 1
fi
if [ ! -f "$db_file" ]; then
  mkdir -p "$(dirname "$db_file")"
  db < "$checkout/sim/schema.sql"
  db < "$checkout/sim/defaults.sql"
  echo "Made $db_file from the default settings."
fi

echo "Changes to $db_file:"
case $mode in
  plain)
    user=${SIP_USER:-cam}
    password=${SIP_PASSWORD:-secret}
    set_feature 1
    set_value "SIP (Enable, UserID, ServerAddress, ServerPort, LocalPort)" \
      "select Enable || ', ' || UserID || ', ' || ServerAddress || ', ' || ServerPort || ', ' || LocalPort from SIP limit 1" \
      "update SIP set Enable = 1, UserID = $(sql_text "$user"), Password = $(sql_text "$password"),
         ServerAddress = '127.0.0.1', ServerPort = 5070, LocalPort = 5060;" \
      "1, $user, 127.0.0.1, 5070, 5060"
    echo "  SIP Password: set (not shown)"
    set_value "Network AnonymousEnable" "select AnonymousEnable from Network limit 1" \
      "update Network set AnonymousEnable = 1;" 1
    echo "Broadcaster refuses SIP calls unless AnonymousEnable is 1; with it, RTSP viewers"
    echo "without a user name are admitted too. sim/sip/enable.sh off leaves it at 1:"
    echo "  sqlite3 $db_file 'update Network set AnonymousEnable = 0'"
    ;;
  off)
    set_feature 0
    set_value "SIP Enable" "select Enable from SIP limit 1" "update SIP set Enable = 0;" 0
    echo "Network AnonymousEnable stays $(db "select AnonymousEnable from Network limit 1" || echo '?');"
    echo "it admits RTSP viewers without a user name while it is 1."
    ;;
esac
