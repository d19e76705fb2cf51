# Sourced by the stand-ins of the network programs that Switchboard starts.
# Each records its arguments, separated by 0x1F, one line per call, in
# "<its own path>.log". A stand-in acts on interfaces or processes only inside
# the network namespace made for Switchboard: whoever made it wrote its name
# ("net:[inode]") from inside into "<root>/run/netns". The machine's initial
# namespace never qualifies; anywhere else a stand-in records and returns.

standin_record() {
    # One write a call, so that calls at the same moment never mix their lines.
    line=""
    sep=$(printf '\037')
    for a in "$@"; do line="$line$a$sep"; done
    printf '%s\n' "$line" >> "$0.log"
}

standin_root="${0%/*}/.."

standin_in_own_netns() {
    own=$(readlink /proc/self/ns/net) || return 1
    [ "$own" != "net:[4026531833]" ] || return 1
    read -r made < "$standin_root/run/netns" 2>/dev/null || return 1
    [ "$own" = "$made" ]
}
