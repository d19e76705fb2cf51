#!/bin/sh
# Runs Switchboard inside a network namespace of its own, never on this
# machine's interfaces: the namespace has "lo" and an "eth0" whose veth peer
# "peth0" stands for the camera's network.
#
# Usage: switchboard-netns.sh SWITCHBOARD ROOT WORKDIR
#   SWITCHBOARD  the Switchboard program
#   ROOT         the simulated camera's root folder (ORVIX_ROOT)
#   WORKDIR      the services' working directory (endpoint sockets, vuzedi.db)
#
# Stays in the foreground while Switchboard runs; SIGTERM or SIGINT stops
# Switchboard and the DHCP client it started, after which the namespace goes
# with its last process. Exits with Switchboard's status, or 2 without
# starting it when no namespace can be made here (no privilege).
set -u

# Waits for the process, passing SIGTERM and SIGINT on to it; its status.
wait_passing_signals() {
    waited=$1
    trap 'kill -TERM "$waited" 2>/dev/null' INT TERM
    while :; do
        wait "$waited"
        rc=$?
        kill -0 "$waited" 2>/dev/null || break
    done
    return "$rc"
}

if [ "${1:-}" = "--inside" ]; then
    shift
    sb=$1 root=$2 dir=$3
    ip link set lo up || exit 2
    if ip link add eth0 type veth peer name peth0 2>/dev/null; then
        ip link set peth0 up
    else
        ip link add eth0 type dummy || exit 2
    fi
    ip link set eth0 up
    # The stand-ins act only in the namespace named here.
    mkdir -p "$root/run"
    readlink /proc/self/ns/net > "$root/run/netns"
    # The link state is read below the root: it follows this namespace's eth0
    # when sysfs can be mounted for it here, else it reads "up".
    mkdir -p "$root/sys/class/net/eth0"
    rm -f "$root/sys/class/net/eth0/operstate"
    if mount -t sysfs sysfs /sys 2>/dev/null; then
        ln -s /sys/class/net/eth0/operstate "$root/sys/class/net/eth0/operstate"
    else
        echo up > "$root/sys/class/net/eth0/operstate"
    fi
    export ORVIX_ROOT="$root"
    cd "$dir" || exit 2
    "$sb" &
    wait_passing_signals $!
    rc=$?
    "$root/bin/killall" dhclient
    rm -f "$root/run/netns"
    exit "$rc"
fi

if [ $# -ne 3 ]; then
    echo "usage: $0 SWITCHBOARD ROOT WORKDIR" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
sb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
root=$(mkdir -p "$2" && cd "$2" && pwd)
dir=$(cd "$3" && pwd)
if [ ! -x "$sb" ]; then
    echo "switchboard-netns: $1 is not a program" >&2
    exit 2
fi

flags="-n -m"
[ "$(id -u)" -ne 0 ] && flags="-r -n -m"
if ! unshare $flags true 2>/dev/null || ! command -v ip >/dev/null; then
    echo "switchboard-netns: no network namespace can be made here (unshare $flags failed or ip is missing):" \
         "Switchboard is not started" >&2
    exit 2
fi

"$here/install-standins.sh" "$root"
for d in /etc /tmp /usr/local/orvix /usr/local/etc /usr/local/snmp/sbin /usr/local/daemon /usr/share; do
    mkdir -p "$root$d"
done
[ -e "$root/usr/share/zoneinfo" ] || ln -s /usr/share/zoneinfo "$root/usr/share/zoneinfo"
if [ ! -e "$root/usr/local/orvix/vuzedi.db" ] && [ -e "$dir/vuzedi.db" ]; then
    ln -s "$dir/vuzedi.db" "$root/usr/local/orvix/vuzedi.db"
fi

unshare $flags sh "$here/switchboard-netns.sh" --inside "$sb" "$root" "$dir" &
wait_passing_signals $!
