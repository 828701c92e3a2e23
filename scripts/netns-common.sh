# Process and namespace helpers shared by demo-env.sh and wine-env.sh
# (sourced, never run). del_netns touches only namespaces named
# "$PREFIX-...", PREFIX being set by the sourcing script.

# Start time of a process in clock ticks since boot; empty when it is gone.
# With the pid it names one process for good, whatever reuses the number.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # The command name (field 2) may hold spaces: count from after its ")".
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

alive() { [ -n "$1" ] && [ -n "$2" ] && [ "$(start_time "$1")" = "$2" ]; }

ns_exists() { ip netns list 2>/dev/null | awk '{print $1}' | grep -qxF -- "$1"; }

# KEY=value lines, one a line; values never hold a line break (checked in up).
# A missing file or key reads as empty.
get() { [ -f "$1" ] || return 0; sed -n "s/^$2=//p" "$1" 2>/dev/null | tail -n1 || true; }

stop_pid() {  # pid start-time: TERM, up to 10 s, then KILL
  local pid=$1 st=$2
  alive "$pid" "$st" || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    alive "$pid" "$st" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# Every process inside one of our namespaces was started by a run of the
# sourcing script: TERM them (the service puts routes and DNS back), then KILL.
stop_netns_procs() {
  local ns=$1 pids p
  ns_exists "$ns" || return 0
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 100); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] || return 0
    sleep 0.1
  done
  for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
  for _ in $(seq 20); do
    [ -n "$(ip netns pids "$ns" 2>/dev/null || true)" ] || return 0
    sleep 0.1
  done
}

del_netns() {
  local ns=$1
  case $ns in "$PREFIX"-*) ;; *) return 0 ;; esac
  stop_netns_procs "$ns"
  if ns_exists "$ns"; then ip netns del "$ns" 2>/dev/null || true; fi
  rm -rf "/etc/netns/$ns"
}
