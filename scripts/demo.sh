#!/usr/bin/env bash
# The main job: the whole product at work on this one machine. Builds
# everything, sets up a client and a server machine as network namespaces
# (scripts/demo-env.sh: reference servers, a loopback resolver, vantelsvc in
# the client machine), opens vantelui on this display (or under its own Xvfb
# when there is none), prints the voucher to paste and what to try, and takes
# a screenshot of the app at every step. Ctrl-C, an error or quitting the app
# stops everything it started and puts the host back exactly as it was.
#
# Everything lands in build/demo: state.env, voucher.txt, log/, shots/.
# VANTEL_BUILD_DIR builds elsewhere than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

# Namespaces need root. Keep the display and its session across sudo; the
# app then runs as the calling user.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=DISPLAY,XAUTHORITY,LANG,LC_ALL,LC_MESSAGES,VANTEL_BUILD_DIR bash "$0" "$@"
fi

bash scripts/bootstrap.sh
BUILD=${VANTEL_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
BUILD=$(cd "$BUILD" && pwd)
BIN=$BUILD/bin
DEMO=$BUILD/demo
SHOTS=$DEMO/shots

say() { printf '\ndemo: %s\n' "$*"; }
get() { sed -n "s/^$1=//p" "$DEMO/state.env" | tail -n1; }
# The host's network as a person would compare it; address lifetimes and
# route expiry count down by themselves, so they are left out.
host_state() {
  ip -4 route show table all
  ip -6 route show table all | sed -E 's/ expires [0-9]+sec//'
  ip addr | grep -vE '^\s+valid_lft'
  ip netns list
  cat /etc/resolv.conf 2>/dev/null
  [ -d /run/netns ] && echo "/run/netns: $(findmnt -rn -o TARGET,PROPAGATION /run/netns)"
  [ -d /etc/netns ] && find /etc/netns | sort
}

# A demo that is still running elsewhere keeps its folder; leftovers of one
# that died go (demo-env.sh down also sweeps runs whose owner is gone).
if [ -f "$DEMO/state.env" ] && [ -e "/run/vantel-demo/$(get ID)" ]; then
  owner=$(sed -n 's/^OWNER=//p' "/run/vantel-demo/$(get ID)")
  if [ -n "$owner" ] && kill -0 "$owner" 2>/dev/null; then
    echo "demo: another demo is running (process $owner); stop it first" >&2
    exit 1
  fi
fi
bash scripts/demo-env.sh down "$DEMO"
rm -rf "$DEMO"
mkdir -p "$SHOTS"
host_state >"$DEMO/host-before.txt"
# "ip netns add" makes these two folders (the first one a mount) when they
# are missing; the demo removes them again if it made them.
had_etc_netns=0 had_run_netns=0
[ -d /etc/netns ] && had_etc_netns=1
[ -d /run/netns ] && had_run_netns=1

app_pid="" app_main="" xvfb_pid="" tray_pid="" watch_pid="" display="" app_user=""
cleanup() {
  local rc=$?
  # A second Ctrl-C (or a signal sent to the whole group) must not cut the
  # clean-up short and leave namespaces and processes behind.
  trap - EXIT
  trap "" INT TERM HUP
  # The terminal or a pipe reading our output may be gone (Ctrl-C reaches
  # "| tee" too): the clean-up goes on regardless.
  trap '' PIPE
  set +e
  say "stopping everything"
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    # The app first (its orderly exit), then whatever is left of its group
    # (the private bus, the web view's processes): setsid made it ours alone.
    app_main=$(pgrep -g "$app_pid" -x vantelui)
    [ -n "$app_main" ] && kill -TERM $app_main 2>/dev/null
    for _ in $(seq 50); do [ -n "$(pgrep -g "$app_pid" -x vantelui)" ] || break; sleep 0.1; done
    kill -TERM -- "-$app_pid" 2>/dev/null
    for _ in $(seq 30); do kill -0 -- "-$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$app_pid" 2>/dev/null
  fi
  for p in $tray_pid $xvfb_pid; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  bash scripts/demo-env.sh down "$DEMO" || rc=1
  [ "$had_etc_netns" = 0 ] && rmdir /etc/netns 2>/dev/null
  if [ "$had_run_netns" = 0 ] && [ -d /run/netns ] && [ -z "$(ls -A /run/netns)" ]; then
    while findmnt -rn /run/netns >/dev/null; do umount /run/netns || break; done
    rmdir /run/netns 2>/dev/null
  fi
  [ -n "$display" ] && rm -f "/tmp/.X${display#:}-lock" "/tmp/.X11-unix/X${display#:}" 2>/dev/null
  host_state >"$DEMO/host-after.txt"
  if diff -u "$DEMO/host-before.txt" "$DEMO/host-after.txt" >"$DEMO/host-diff.txt"; then
    echo "demo: the host's routes, addresses, namespaces, resolv.conf and /etc/netns are as before"
  else
    echo "demo: the host's network differs from before the demo:" >&2
    cat "$DEMO/host-diff.txt" >&2
    rc=1
  fi
  echo "demo: logs in $DEMO/log, screenshots in $SHOTS"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

VANTEL_BIN_DIR=$BIN VANTEL_DEMO_OWNER=$$ bash scripts/demo-env.sh up "$DEMO"

# Where the app shows itself: this display when it answers, else our own
# Xvfb with a tray host for the tray icon.
headless=0
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  display=""
  [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] && app_user=$SUDO_USER
else
  headless=1
  for n in $(seq 90 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || { display=:$n; break; }
  done
  [ -n "$display" ] || { echo "demo: no free X display number" >&2; exit 1; }
  setsid Xvfb "$display" -screen 0 1024x800x24 -nolisten tcp >"$DEMO/log/xvfb.log" 2>&1 </dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  DISPLAY=$display xdpyinfo >/dev/null 2>&1 || { echo "demo: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=$display
  setsid trayer --edge top --align right --widthtype request --height 32 --transparent false \
    >"$DEMO/log/trayer.log" 2>&1 </dev/null &
  tray_pid=$!
fi

# The app's own folders, so the demo starts from an empty page and leaves
# nothing in the user's home.
mkdir -p "$DEMO/app-data" "$DEMO/app-cache" "$DEMO/app-runtime"
chmod 700 "$DEMO/app-runtime"
[ -n "$app_user" ] && chown -R "$app_user" "$DEMO/app-data" "$DEMO/app-cache" "$DEMO/app-runtime"
app_env=(DISPLAY="$DISPLAY" VANTEL_PIPE="$(get PIPE)" XDG_DATA_HOME="$DEMO/app-data"
  XDG_CACHE_HOME="$DEMO/app-cache" XDG_RUNTIME_DIR="$DEMO/app-runtime" VANTEL_UPDATE_MANIFEST_URL="$(get MANIFEST_URL)"
  VANTEL_TRAY_TRACE=1 NO_AT_BRIDGE=1 PATH="$PATH")
for v in XAUTHORITY LANG LC_ALL LC_MESSAGES; do [ -n "${!v:-}" ] && app_env+=("$v=${!v}"); done
# A private session bus: the app's single-instance name lives there, and the
# bus ends with the app.
app_cmd=(env "${app_env[@]}" dbus-run-session -- "$BIN/vantelui")
[ -n "$app_user" ] && app_cmd=(runuser -u "$app_user" -- "${app_cmd[@]}")
setsid "${app_cmd[@]}" >"$DEMO/log/vantelui.log" 2>&1 </dev/null &
app_pid=$!

# A screenshot of the app at every step: the page loaded, then every state
# the service reports (its log says "event: state=...").
shot() {
  local name=$1 win
  if [ "$headless" = 1 ]; then
    import -display "$display" -window root "$SHOTS/$name.png" 2>/dev/null || true
  else
    win=$(xdotool search --classname '^vantelui$' 2>/dev/null | tail -n1)
    [ -n "$win" ] && import -window "$win" "$SHOTS/$name.png" 2>/dev/null || true
  fi
}
watch_steps() {
  local n=0 seen=0 line state svclog=$DEMO/log/vantelsvc.log
  for _ in $(seq 300); do
    grep -q '\[vantelui\] page loaded' "$DEMO/log/vantelui.log" 2>/dev/null && break
    sleep 0.1
  done
  sleep 0.5
  n=$((n + 1))
  shot "$(printf '%02d' "$n")-started"
  while :; do
    while IFS= read -r line; do
      seen=$((seen + 1))
      state=$(sed -nE 's/.*\[vantelsvc\] event: state=([a-z]+).*/\1/p' <<<"$line")
      [ -n "$state" ] || continue
      [[ $line == *" err="?* ]] && state=$state-error
      sleep 0.7
      n=$((n + 1))
      shot "$(printf '%02d' "$n")-$state"
    done < <(tail -n +$((seen + 1)) "$svclog" 2>/dev/null)
    sleep 0.3
  done
}
watch_steps &
watch_pid=$!

client=$(get CLIENT_NS)
# Without a display nobody can click: the app's own commands over the same
# pipe stand in for the button, and the window (and its screenshots) follow.
headless_note=""
if [ "$headless" = 1 ]; then
  printf '#!/bin/sh\nexec env VANTEL_PIPE=%q %q --invoke send_command %q\n' "$(get PIPE)" "$BIN/vantelui" \
    "{\"cmd\":{\"type\":\"connect\",\"voucherJwt\":\"$(get VOUCHER)\",\"serverEndpoint\":\"$(get SERVER_ENDPOINT)\",\"serverPubKey\":\"$(get SERVER_PUBKEY)\"}}" \
    >"$DEMO/connect.sh"
  printf '#!/bin/sh\nexec env VANTEL_PIPE=%q %q --invoke send_command %q\n' "$(get PIPE)" "$BIN/vantelui" \
    '{"cmd":{"type":"disconnect"}}' >"$DEMO/disconnect.sh"
  headless_note="
 No display here, so nothing to click: connect and disconnect with the app's own
 command over the same pipe, and watch the screenshots follow:
    sh $DEMO/connect.sh
    sh $DEMO/disconnect.sh
 The whole journey through the page, headless: ctest --test-dir $BUILD -R WholeSystem
 (pictures in $BUILD/test-artefacts/gui)."
fi
cat <<MSG

==============================================================================
 VANTEL VPN demo is running$([ "$headless" = 1 ] && echo " (no display: the app runs under Xvfb $display)").

 1. Vouchers tab, "+", paste this voucher, Add, then select "Demo voucher":

$(get VOUCHER)

 2. Servers tab: "$(get SERVER_NAME)" is written in the voucher, "$(get SECOND_NAME)"
    comes from its resolver on loopback ($(get RESOLVER_URL)).
 3. Home: press the round button. "Connecting…", then "Connected".

 Once connected, from another terminal (as root):
$(printf '    %-58s # %s\n' \
  "ip netns exec $client ping $(get GATEWAY)" "through the tunnel ($(get SECOND_GATEWAY) for the second relay)" \
  "ip netns exec $client ip route" "0.0.0.0/1 and 128.0.0.0/1 go through vantelvpn" \
  "cat /etc/netns/$client/resolv.conf" "the tunnel's name server on top")
 Press the button again to disconnect: routes and resolv.conf go back.
$headless_note

 Logs:        $DEMO/log  (vantelsvc.log, vantelui.log, relay1.log, relay2.log, loopback-http.log)
 Screenshots: $SHOTS
 Ctrl-C here, or Quit in the tray menu, stops everything.
==============================================================================
MSG

set +e
wait "$app_pid"
status=$?
set -e
say "the app ended (exit status $status)"
if [ "$status" -ne 0 ]; then
  tail -n 20 "$DEMO/log/vantelui.log" >&2
  exit "$status"
fi
