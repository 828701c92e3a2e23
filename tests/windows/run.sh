#!/usr/bin/env bash
# The Windows build's tests under Wine (headless, its prefix inside
# build-windows/): the cross-built unit tests through ctest, then the
# service end to end with Wine's service manager, its control pipe from a
# Windows client, the client library against the Linux reference server
# on loopback, and the app (tests/windows/app.sh). Needs build-windows/
# (scripts/build-windows.sh) and the Linux build's glint1-server and
# loopback-http (build/bin, or VANTEL_LINUX_BIN).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BW=$ROOT/build-windows
LINUX_BIN=${VANTEL_LINUX_BIN:-$ROOT/build/bin}
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

export WINEPREFIX=$BW/wine WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantel-wine.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  "$WINE" "$BW/bin/vantelsvc.exe" uninstall >/dev/null 2>&1 || true
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

step() { printf '\n--- wine: %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
# expect NAME WANT GOT: exact comparison of a text.
expect() { [ "$3" = "$2" ] || fail "$1: want $(printf %q "$2"), got $(printf %q "$3")"; }
w() { "$WINE" "$@"; }
svcstate() { w "$BW/tests/wine_svc.exe" state | tr -d '\r' | head -1; }
waitstate() {
  for _ in $(seq 100); do
    [ "$(svcstate)" = "$1" ] && return 0
    sleep 0.2
  done
  fail "the service did not reach $1 (now $(svcstate))"
}

step "prefix"
# The prefix persists across runs; the server stays up for the whole run,
# since Wine ends every service when the last ordinary process ends.
"$WINESERVER" -k 2>/dev/null || true
"$WINESERVER" -w 2>/dev/null || true
mkdir -p "$WINEPREFIX"
"$WINESERVER" -p
# "--update", not "--init": the first process of the server has already
# booted the prefix and started its service manager; "--init" would start
# a second one, and each client would then reach either database at random
# (a service just created in one is missing from the other).
w wineboot --update >/dev/null 2>&1 || true
managers=0
for p in $(pgrep -f 'services\.exe' || true); do
  grep -qzxF "WINEPREFIX=$WINEPREFIX" "/proc/$p/environ" 2>/dev/null && managers=$((managers + 1))
done
expect "service managers in the prefix" 1 "$managers"
# Stand-ins for route, netsh and powershell that note each run, preferred to
# Wine's own programs of those names.
SYS32=$WINEPREFIX/drive_c/windows/system32
mkdir -p "$SYS32/WindowsPowerShell/v1.0"
for exe in route.exe netsh.exe WindowsPowerShell/v1.0/powershell.exe; do
  cp "$BW/tests/wine_recorder.exe" "$SYS32/$exe"
done
for exe in route.exe netsh.exe powershell.exe; do
  w reg add 'HKCU\Software\Wine\DllOverrides' /v "$exe" /d native /f >/dev/null
done
rm -f "$WINEPREFIX/drive_c/vantel-commands.log" "$WINEPREFIX/drive_c/ProgramData/VANTEL VPN/vantelsvc.log"
# No driver library anywhere the service looks.
rm -f "$BW/bin/wintun.dll" "$SYS32/wintun.dll"

step "unit tests (cross-built, under Wine)"
# VANTEL_WINE_NO_UNIT=1 leaves them out when re-running the end-to-end part.
if [ "${VANTEL_WINE_NO_UNIT:-}" != 1 ]; then
  ctest --test-dir "$BW" --output-on-failure --timeout 300
fi

step "repair of a journal whose every change was undone"
# The service's own verb on a left-behind journal with nothing live: it
# succeeds and the file goes (a file held open must still be removable).
REPAIR_DIR=$WINEPREFIX/drive_c/vantel-repair-test
rm -rf "$REPAIR_DIR" && mkdir -p "$REPAIR_DIR"
printf '%s\n' '{"id":1,"nexthop":"192.168.1.1","op":"lan_route","prefix":"203.0.113.5/32","v":1}' \
  '{"id":1,"op":"done","v":1}' >"$REPAIR_DIR/undo.journal"
set +e
out=$(VANTEL_STATE_DIR='C:\vantel-repair-test' timeout 60 "$WINE" "$BW/bin/vantelsvc.exe" repair 2>&1)
status=$?
set -e
expect "repair exit status ($out)" 0 "$status"
expect "repair output" "Nothing to repair." "${out//$'\r'/}"
[ ! -e "$REPAIR_DIR/undo.journal" ] || fail "repair left the journal behind"
rm -rf "$REPAIR_DIR"

step "reference servers on loopback"
bash tools/fixtures/make-certs.sh "$WORK" >/dev/null
openssl x509 -in "$WORK/ca.pem" -outform der -out "$WORK/ca.der"
# start_server NAME ARGS...: NAME="endpoint pubkey" once it listens.
start_server() {
  local name=$1
  shift
  "$LINUX_BIN/glint1-server" --listen 127.0.0.1:0 --cert "$WORK/server.pem" --key "$WORK/server.key" \
    --sign-key "$WORK/sign.key" "$@" >"$WORK/$name.out" 2>"$WORK/$name.log" &
  PIDS+=($!)
  for _ in $(seq 100); do
    if [ -s "$WORK/$name.out" ]; then
      local line
      line=$(head -1 "$WORK/$name.out")
      local ep key
      ep=$(sed -n 's/.*"listen":"\([^"]*\)".*/\1/p' <<<"$line")
      key=$(sed -n 's/.*"pubkey":"\([^"]*\)".*/\1/p' <<<"$line")
      printf -v "$name" '%s %s' "$ep" "$key"
      export "${name?}"
      return 0
    fi
    sleep 0.1
  done
  fail "glint1-server ($name) did not start: $(cat "$WORK/$name.log")"
}
start_server VANTEL_TEST_TLS12 --tls 1.2 --voucher good
start_server VANTEL_TEST_TLS13 --tls 1.3 --voucher good
read -r VANTEL_TEST_SERVER VANTEL_TEST_PUBKEY <<<"$VANTEL_TEST_TLS13"
export VANTEL_TEST_SERVER VANTEL_TEST_PUBKEY

step "GLINT/1 from Wine: a CA outside the ROOT store is refused"
w "$BW/tests/wine_glint1_test.exe" --gtest_filter='Untrusted.*'
step "GLINT/1 from Wine: with the CA in the ROOT store, TLS 1.2 and 1.3, voucher accepted and refused"
w "$BW/tests/wine_glint1_test.exe" --add-root "$(w winepath -w "$WORK/ca.der" 2>/dev/null | tr -d '\r')"
w "$BW/tests/wine_glint1_test.exe" --gtest_filter='Trusted.*'

# vantelui.exe: its commands, installer trust, pipe client and window;
# VANTEL_WINE_APP=0 leaves it out.
source tests/windows/app.sh
if [ "${VANTEL_WINE_APP:-1}" != 0 ]; then
  start_http
  app_commands
  app_installer
  app_pipe_fake
fi

# The service end to end under Wine's service manager; VANTEL_WINE_SERVICE=0
# leaves it out.
if [ "${VANTEL_WINE_SERVICE:-1}" = 0 ]; then
  step "service end to end: left out (VANTEL_WINE_SERVICE=0)"
  [ "${VANTEL_WINE_APP:-1}" = 0 ] || app_window
  step "every Wine test that ran passed"
  exit 0
fi

step "install"
# A service left installed by an interrupted run goes first.
for _ in $(seq 20); do
  [ "$(svcstate || true)" = "not installed" ] && break
  w "$BW/bin/vantelsvc.exe" uninstall >/dev/null 2>&1 || true
  sleep 0.5
done
KEY='HKLM\System\CurrentControlSet\Services\vantelsvc'
EVKEY='HKLM\System\CurrentControlSet\Services\EventLog\Application\vantelsvc'
expect "install" "Service installed." "$(w "$BW/bin/vantelsvc.exe" install | tr -d '\r')"
waitstate STOPPED
config=$(w "$BW/tests/wine_svc.exe" config | tr -d '\r')
echo "$config"
grep -qx 'type=16 start=2 error=1' <<<"$config" || fail "registration: $config"
grep -qx 'display=VANTEL VPN Service' <<<"$config" || fail "display name: $config"
grep -qx 'description=Manages the VANTEL VPN tunnel and exposes IPC for the UI.' <<<"$config" || fail "description"
# Wine's service manager neither keeps nor reports failure actions ("Invalid
# level"); where it does, they must be these.
if ! grep -q '^failure actions: ' <<<"$config"; then
  grep -qx 'reset=86400 actions=1/5000,1/5000,1/30000' <<<"$config" || fail "failure actions: $config"
fi
grep -qi "^path=.*vantelsvc.exe\"\?$" <<<"$config" || fail "binary path: $config"
# Time to tear down at shutdown, asked for with the pre-shutdown notice.
grep -qx 'preshutdown=75000' <<<"$config" || fail "pre-shutdown time: $config"
w reg query "$KEY" | tr -d '\r' | grep -q 'ImagePath' || fail "no service key"
ev=$(w reg query "$EVKEY" | tr -d '\r')
grep -q 'CustomSource.*REG_DWORD.*0x1' <<<"$ev" || fail "event source: $ev"
grep -q 'TypesSupported.*REG_DWORD.*0x7' <<<"$ev" || fail "event source: $ev"
grep -q 'EventMessageFile.*REG_EXPAND_SZ.*%SystemRoot%\\System32\\EventCreate.exe' <<<"$ev" || fail "event source: $ev"
# A second install (an upgrade runs one over the installed product) brings
# an outdated registration back to this program and these settings.
w "$BW/tests/wine_svc.exe" spoil
grep -qx 'path=C:\\elsewhere\\old.exe' <<<"$(w "$BW/tests/wine_svc.exe" config | tr -d '\r')" || fail "spoil did not take"
expect "second install" "Service installed." "$(w "$BW/bin/vantelsvc.exe" install | tr -d '\r')"
expect "registration after the second install" "$config" "$(w "$BW/tests/wine_svc.exe" config | tr -d '\r')"
expect "state after the second install" "STOPPED" "$(svcstate)"
# run_fail NAME PREFIX ARGS...: the verb fails (status 1) with PREFIX on standard error.
run_fail() {
  local name=$1 prefix=$2 out status
  shift 2
  set +e
  out=$(timeout 60 "$WINE" "$@" 2>&1)
  status=$?
  set -e
  out=${out//$'\r'/}
  [ "$status" -eq 1 ] || fail "$name: exit status $status ($out)"
  [[ $out == "$prefix"* ]] || fail "$name: $out"
  echo "$name: $out"
}

step "start"
expect "start" "Service started." "$(w "$BW/bin/vantelsvc.exe" start | tr -d '\r')"
waitstate RUNNING
w "$BW/tests/wine_svc.exe" state | tr -d '\r' | grep -qx 'accepts stop=1 shutdown=1' || fail "controls accepted"
w "$BW/tests/wine_svc.exe" state | tr -d '\r' | grep -qx 'accepts preshutdown=1' || fail "pre-shutdown not accepted"

step "the control pipe from a Windows client"
w "$BW/tests/wine_pipe_test.exe"
[ "${VANTEL_WINE_APP:-1}" = 0 ] || app_pipe_service

step "stop"
expect "stop" "Service stopped." "$(w "$BW/bin/vantelsvc.exe" stop | tr -d '\r')"
waitstate STOPPED
LOG="$WINEPREFIX/drive_c/ProgramData/VANTEL VPN/vantelsvc.log"
for line in "[vantelsvc] starting as Windows service (setupLogging err=none)" "[vantelsvc] service running" \
  "[vantelsvc] received stop/shutdown command"; do
  grep -qF "$line" "$LOG" || fail "log lacks: $line"
done
# Stopping a stopped service is the service manager's error.
run_fail "stop when stopped" "stop: " "$BW/bin/vantelsvc.exe" stop

step "the pipe's name taken before the service starts"
# Another process holding the name would receive the clients' commands and
# vouchers. The service does not serve it: it starts, names the holder in
# its log and keeps trying with a growing pause (a failed start would only
# be restarted into the same wall), and serves once the name is free; `run`
# ends at once with the cause.
coproc HOLD { "$WINE" "$BW/tests/wine_pipe_test.exe" --hold-pipe; }
PIDS+=("$HOLD_PID")
read -r held <&"${HOLD[0]}"
expect "holder" "holding" "${held%$'\r'}"
CAUSE='cannot open the control pipe: listen: \\.\pipe\vantelsvc is already in use by another process: '
expect "start with the name taken" "Service started." "$(w "$BW/bin/vantelsvc.exe" start | tr -d '\r')"
waitstate RUNNING
found=
for _ in $(seq 100); do
  grep -F "[vantelsvc] ${CAUSE}process " "$LOG" | grep -q 'wine_pipe_test.exe), owned by .*; retrying with a growing pause (up to 30 s) until it is free' &&
    found=1 && break
  sleep 0.2
done
[ -n "$found" ] || fail "the taken name and its holder were not logged: $(tail -3 "$LOG")"
grep -F "[vantelsvc] $CAUSE" "$LOG" | tail -1
run_fail "run with the name taken" "vantelsvc: $CAUSE" "$BW/bin/vantelsvc.exe" run
expect "state while the name is taken" "RUNNING" "$(svcstate)"
# The holder goes; within the longest pause the service serves.
exec {HOLD[1]}>&-
wait "$HOLD_PID" 2>/dev/null || true
served=
for _ in $(seq 60); do
  w "$BW/tests/wine_pipe_test.exe" --gtest_filter=Pipe.FirstLineAndStatusAnswerByteForByte >/dev/null 2>&1 && served=1 && break
  sleep 1
done
[ -n "$served" ] || fail "the service did not take the freed name: $(tail -3 "$LOG")"
expect "stop" "Service stopped." "$(w "$BW/bin/vantelsvc.exe" stop | tr -d '\r')"
waitstate STOPPED

step "uninstall"
expect "uninstall" "Service uninstalled." "$(w "$BW/bin/vantelsvc.exe" uninstall | tr -d '\r')"
expect "state after uninstall" "not installed" "$(svcstate || true)"
w reg query "$KEY" >/dev/null 2>&1 && fail "the service key is still there"
w reg query "$EVKEY" >/dev/null 2>&1 && fail "the event source key is still there"
run_fail "uninstall when not installed" "uninstall: open service: " "$BW/bin/vantelsvc.exe" uninstall

[ "${VANTEL_WINE_DATAPATH:-1}" = 0 ] || bash tests/windows/datapath.sh  # packets through vantelsvc.exe

# The installer: install, upgrade, uninstall (tests/windows/installer.sh).
source tests/windows/installer.sh && installer_lifecycle

# Last: it restarts the prefix's server with a display.
[ "${VANTEL_WINE_APP:-1}" = 0 ] || app_window

step "every Wine test passed"
