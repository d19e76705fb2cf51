# The camera's supervisor, sourced by the launcher: starts the programs
# and starts again each one that ends. It needs work (the programs' working
# directory), logs (their output files) and lock_fds (descriptors that no
# program may keep).

pids=()
names=()
commands=()
outputs=()
pauses=()     # per program: the pause before its next start again (ms)
due=()        # per program: when it starts again (ms), empty while it runs
began=()      # per program: when it was last started (ms)
sleeper=""

# spawn index: runs program number index in the working directory in a
# session of its own, so that Ctrl-C reaches only this script and stopping a
# program also stops what it started.
spawn() {
  local i=$1
  eval "set -- ${commands[i]}"
  if [ "${outputs[i]}" = console ]; then
    (close_locks && cd "$work" && exec setsid "$@") 2>>"$logs/${names[i]}.out" </dev/null &
  else
    (close_locks && cd "$work" && exec setsid "$@") >>"$logs/${names[i]}.out" 2>&1 </dev/null &
  fi
  pids[i]=$!
  began[i]=$(now_ms)
}

# now_ms: milliseconds on the machine's monotonic clock (the time since it
# booted). The wall clock is set by NTP or by the camera's user at any time,
# most of all just after the start, when programs end and start again: a
# pause timed on it would last an hour when it goes back an hour, and none
# when it goes forward.
now_ms() {
  local up
  read -r up _ </proc/uptime
  echo $((10#${up/./}0))
}

# The locks are this launcher's: no program it starts keeps them.
close_locks() {
  local fd
  for fd in "${lock_fds[@]}"; do exec {fd}>&-; done
}

# start name console|file program args...
start() {
  local i=${#names[@]}
  names[i]=$1
  outputs[i]=$2
  shift 2
  commands[i]=$(printf '%q ' "$@")
  pauses[i]=$RESTART_PAUSE_MS
  due[i]=""
  spawn "$i"
}

# The camera's supervisor: a program that ends is started again after a
# pause that doubles with each end, from RESTART_PAUSE_MS up to
# RESTART_PAUSE_MAX_MS, and is the shortest again once the program has run
# RESTART_STEADY_MS; a program is never left ended. The pause holds up
# neither the other programs nor a stop.
RESTART_PAUSE_MS=${ORVIX_RESTART_PAUSE_MS:-2000}
RESTART_PAUSE_MAX_MS=${ORVIX_RESTART_PAUSE_MAX_MS:-60000}
RESTART_STEADY_MS=${ORVIX_RESTART_STEADY_MS:-60000}
# seconds ms: the milliseconds as seconds, "2" or "0.25".
seconds() {
  local whole=$(($1 / 1000)) part
  part=$(printf '%03d' $(($1 % 1000)))
  part=${part%%0}; part=${part%%0}; part=${part%%0}
  if [ -n "$part" ]; then echo "$whole.$part"; else echo "$whole"; fi
}
# supervise index status: the program ended with the status.
supervise() {
  local i=$1 status=$2 now
  now=$(now_ms)
  if [ $((now - began[i])) -ge "$RESTART_STEADY_MS" ]; then pauses[i]=$RESTART_PAUSE_MS; fi
  pids[i]=""
  due[i]=$((now + pauses[i]))
  echo "${names[i]} ended (status $status); starting it again in $(seconds "${pauses[i]}") s (its output is in $logs/${names[i]}.out)"
  pauses[i]=$((pauses[i] * 2))
  if [ "${pauses[i]}" -gt "$RESTART_PAUSE_MAX_MS" ]; then pauses[i]=$RESTART_PAUSE_MAX_MS; fi
}
# restart_due: starts again each ended program whose pause is over; sets
# next to the milliseconds until the next one is due (empty when none waits).
next=""
restart_due() {
  local i now
  next=""
  now=$(now_ms)
  for i in "${!due[@]}"; do
    [ -n "${due[i]}" ] || continue
    if [ "$now" -ge "${due[i]}" ]; then
      due[i]=""
      spawn "$i"
      echo "${names[i]} started again"
    elif [ -z "$next" ] || [ $((due[i] - now)) -lt "$next" ]; then
      next=$((due[i] - now))
    fi
  done
}

# supervise_turn: notes each program that has ended, starts again those
# whose pause is over, and rests until the next is due, a second at most.
supervise_turn() {
  local i p status tick
  for i in "${!pids[@]}"; do
    p=${pids[i]}
    if [ -n "$p" ] && ! kill -0 "$p" 2>/dev/null; then
      status=0
      wait "$p" 2>/dev/null || status=$?
      supervise "$i" "$status"
    fi
  done
  restart_due
  tick=1
  if [ -n "$next" ] && [ "$next" -lt 1000 ]; then tick=$(seconds $((next > 10 ? next : 10))); fi
  sleep "$tick" &
  sleeper=$!
  wait "$sleeper" || true
  sleeper=""
}
