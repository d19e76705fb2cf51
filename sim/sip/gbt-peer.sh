#!/usr/bin/env bash
# Plays the camera's SIP server on this machine.
#   sim/sip/peer.sh gbt
#     The GB/T 28181 platform at 127.0.0.2:5060: accepts the camera's
#     registration (digest with the password sim/sip/enable.sh set), answers
#     its keep-alives, asks the catalog and the device information, calls the
#     channel the catalog lists and hands the MPEG program stream to ffplay
#     (to a file under the camera's root folder when ffplay cannot show it).
#     Ctrl-C hangs up.
#   sim/sip/peer.sh gbt-two
#     The same platform calls the channel twice, 5 s apart, sends no RTCP and
#     answers the keep-alives; after 150 s it says whether the camera ended
#     either call.
set -euo pipefail

checkout=$(cd "$(dirname "$0")/../.." && pwd)
case ${1:-} in
  gbt) exec python3 "$checkout/sim/sip/gbt_platform.py" "${ORVIX_ROOT:-$checkout/simroot}" ;;
  gbt-two) exec python3 "$checkout/sim/sip/gbt_platform.py" "${ORVIX_ROOT:-$checkout/simroot}" --two-calls ;;
  *) echo "usage: $0 gbt|gbt-two" >&2; exit 2 ;;
esac
