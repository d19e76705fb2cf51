#!/usr/bin/env bash
# Turns SIP on in the simulated camera's database (ORVIX_ROOT, default
# simroot in the checkout); restart ./run.sh afterwards.
#   sim/sip/enable.sh gbt [device-id]
#     GB/T 28181: SIPGBTSupport 2, the GBT row enabled with the SIP port 5060
#     and a 10-s keep-alive, the device ID as SIP user, the platform at
#     127.0.0.2:5060 (sim/sip/peer.sh gbt plays it), and anonymous viewers
#     admitted, without which the camera takes no call.
set -euo pipefail

checkout=$(cd "$(dirname "$0")/../.." && pwd)
root=${ORVIX_ROOT:-$checkout/simroot}
db=$root/usr/local/orvix/vuzedi.db
mode=${1:-}
device=${2:-34020000001320000001}

case $mode in
  gbt) ;;
  *) echo "usage: $0 gbt [device-id]" >&2; exit 2 ;;
esac
if ! [[ $device =~ ^[0-9]{20}$ ]]; then
  echo "enable: a device ID is 20 digits: $device" >&2
  exit 2
fi
if [ ! -f "$db" ]; then
  mkdir -p "$(dirname "$db")"
  sqlite3 "$db" <"$checkout/sim/schema.sql"
  sqlite3 "$db" <"$checkout/sim/defaults.sql"
fi
sqlite3 -cmd ".timeout 10000" "$db" <<SQL
update SpecialFeature set Value = '2' where Key = 'SIPGBTSupport';
update SIP set Enable = 1, UserID = '$device', Password = '12345678', ServerAddress = '127.0.0.2', ServerPort = 5060,
  LocalPort = 5060;
update GBT set Enable = 1, SIPPort = 5060, KeepAliveInterval = 10;
update Network set AnonymousEnable = 1;
SQL
echo "SIP: GB/T 28181, device $device, port 5060, platform 127.0.0.2:5060 (password 12345678)"
echo "Anonymous RTSP viewers are admitted now: the camera pushes a call's stream only then"
echo "Start the platform (sim/sip/peer.sh gbt), then restart ./run.sh: the camera registers as it starts"
