#!/usr/bin/env bash
# The Windows build's data path under Wine, end to end (scripts/wine-env.sh):
# vantelsvc.exe under Wine's service manager in the client namespace, the
# test-only wintun.dll relaying to a real TUN device, the route/netsh/
# powershell stand-ins running tools/winnet, the reference relay in the
# server namespace. A Windows pipe client connects in full-tunnel mode; ping,
# routes and DNS are checked; 64 MiB go each way with a checksum; disconnect,
# a killed service with `repair`, and a server that stops reading each put
# routes, addresses and DNS back exactly. Needs root, build/bin (or
# VANTEL_LINUX_BIN) and build-windows.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BW=$ROOT/build-windows
export VANTEL_BIN_DIR=${VANTEL_LINUX_BIN:-$ROOT/build/bin}
ENV=$ROOT/scripts/wine-env.sh
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantel-wine-net.XXXXXX")
DIR=$WORK/env
EXTRA=()
cleanup() {
  for p in "${EXTRA[@]}"; do kill "$p" 2>/dev/null || true; done
  bash "$ENV" down "$DIR" || true
  rm -rf "$WORK"
}
trap cleanup EXIT

T0=$(date +%s)
step() { printf '\n--- wine data path (%ss): %s\n' "$(($(date +%s) - T0))" "$*"; }
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  [ -f "${SERVICE_LOG:-}" ] && tail -n 30 "$SERVICE_LOG" >&2
  exit 1
}
expect() { [ "$3" = "$2" ] || fail "$1: want $(printf %q "$2"), got $(printf %q "$3")"; }

step "up"
VANTEL_DEMO_OWNER=$$ bash "$ENV" up "$DIR"
st() { sed -n "s/^$1=//p" "$DIR/state.env" | tail -n1; }
ID=$(st ID) CNS=$(st CLIENT_NS) SNS=$(st SERVER_NS) WINEPREFIX=$(st WINEPREFIX) VOUCHER=$(st VOUCHER)
SERVER_ENDPOINT=$(st SERVER_ENDPOINT) SERVER_PUBKEY=$(st SERVER_PUBKEY) SERVER_ADDR=$(st SERVER_ADDR)
GATEWAY=$(st GATEWAY) TUNNEL_DNS=$(st TUNNEL_DNS) SERVICE_LOG=$(st SERVICE_LOG) JOURNAL=$(st JOURNAL)
W() { bash "$ENV" wine "$DIR" "$@"; }
inc() { ip netns exec "$CNS" "$@"; }
svcstate() { W "$BW/tests/wine_svc.exe" state 2>/dev/null | tr -d '\r' | head -1; }
waitstate() {
  local s=""
  for _ in $(seq 150); do
    s=$(svcstate)
    [ "$s" = "$1" ] && return 0
    sleep 0.2
  done
  fail "the service did not reach $1 (now $s)"
}
# The client machine's network as a person would compare it: addresses,
# every route of every table (IPv4 and IPv6), links, resolver file.
take() {
  ip -n "$CNS" -o addr show
  ip -n "$CNS" -4 route show table all
  ip -n "$CNS" -6 route show table all
  ip -n "$CNS" -o link show | awk -F': ' '{print $2}'
  cat "/etc/netns/$CNS/resolv.conf"
}
# The Linux processes of vantelsvc.exe in the client namespace.
svcpids() {
  local p
  for p in $(ip netns pids "$CNS" 2>/dev/null); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = vantelsvc.exe ] && echo "$p"
  done
  return 0
}
adapter_present() { ip -n "$CNS" link show vantelvpn >/dev/null 2>&1; }
wait_adapter_gone() {
  for _ in $(seq 150); do
    adapter_present || return 0
    sleep 0.2
  done
  fail "the adapter is still there"
}
connect_line() {
  printf '{"type":"connect","voucherJwt":"%s","serverEndpoint":"%s","serverPubKey":"%s"}' "$VOUCHER" "$1" "$SERVER_PUBKEY"
}
# pipe_until SECONDS TEXT [LINE]: the pipe's lines until one holds TEXT.
pipe_until() {
  local out status
  set +e
  if [ -n "${3:-}" ]; then
    out=$(W "$BW/tests/wine_pipe_lines.exe" --send "$3" --until "$2" --timeout "$1" 2>&1)
  else
    out=$(W "$BW/tests/wine_pipe_lines.exe" --until "$2" --timeout "$1" 2>&1)
  fi
  status=$?
  set -e
  out=${out//$'\r'/}
  [ "$status" -eq 0 ] || fail "pipe: no $2 (status $status): $out"
  printf '%s\n' "$out"
}
# connect ENDPOINT SESSION: connects in full-tunnel mode and checks the events.
connect() {
  local out
  out=$(pipe_until 90 '"state":"connected"' "$(connect_line "$1")")
  echo "$out"
  expect "events of a connect" "$(printf '%s\n' '{"event":"state","state":"disconnected"}' \
    '{"event":"state","state":"connecting"}' \
    "{\"event\":\"state\",\"state\":\"connected\",\"server\":\"$1\",\"sessionId\":\"$2\"}")" "$out"
}

BEFORE=$(take)
[ ! -e "$JOURNAL" ] || fail "a journal before the first connect"

step "connect, full tunnel"
connect "$SERVER_ENDPOINT" "wine-$ID"
adapter_present || fail "no adapter after connect"
routes=$(ip -n "$CNS" -4 route show)
echo "$routes"
grep -q "^0\.0\.0\.0/1 via $GATEWAY dev vantelvpn " <<<"$routes" || fail "no 0.0.0.0/1 through the adapter"
grep -q "^128\.0\.0\.0/1 via $GATEWAY dev vantelvpn " <<<"$routes" || fail "no 128.0.0.0/1 through the adapter"
grep -q "^${SERVER_ADDR} via " <<<"$routes" || grep -q "^${SERVER_ADDR} dev lan0" <<<"$routes" ||
  fail "no route to the server outside the tunnel: $routes"
grep -q "^default via $SERVER_ADDR dev lan0" <<<"$routes" || fail "the machine's own default route went: $routes"
ip -n "$CNS" -4 -o addr show dev vantelvpn | grep -q ' inet 10\.8\.0\.2/' || fail "no tunnel address"
# The tunnel's packet limit as the adapter's MTU (set with netsh).
ip -n "$CNS" -o link show dev vantelvpn | grep -q ' mtu 32752 ' || fail "adapter MTU: $(ip -n "$CNS" -o link show dev vantelvpn)"
expect "first name server" "nameserver $TUNNEL_DNS" "$(grep -m1 '^nameserver' "/etc/netns/$CNS/resolv.conf")"
[ -s "$JOURNAL" ] || fail "no journal while connected"

step "ping through vantelsvc.exe"
inc ping -c 3 -i 0.2 -W 5 "$GATEWAY"

step "64 MiB each way, checksummed"
head -c 64M /dev/urandom >"$WORK/bulk.bin"
want="$(stat -c %s "$WORK/bulk.bin") $(sha256sum "$WORK/bulk.bin" | cut -d' ' -f1)"
bulk() {  # bulk NAME SENDER LISTENER_ARGS...: one stream, the listener in the server namespace
  local name=$1 sender=$2 got pid t
  shift 2
  : >"$WORK/listen.out"
  ip netns exec "$SNS" /usr/bin/python3 tests/windows/bulk.py listen "$GATEWAY" 5201 "$@" \
    >"$WORK/listen.out" 2>"$WORK/listen.err" &
  pid=$!
  EXTRA+=("$pid")
  for _ in $(seq 150); do
    grep -q '^listening$' "$WORK/listen.out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^listening$' "$WORK/listen.out" || fail "$name: the listener did not start: $(cat "$WORK/listen.err")"
  t=$(date +%s.%N)
  if [ "$sender" = client ]; then
    inc timeout 300 /usr/bin/python3 tests/windows/bulk.py connect "$GATEWAY" 5201 send "$WORK/bulk.bin"
    wait "$pid" || fail "$name: the listener failed: $(cat "$WORK/listen.err")"
    got=$(sed -n 2p "$WORK/listen.out")
  else
    got=$(inc timeout 300 /usr/bin/python3 tests/windows/bulk.py connect "$GATEWAY" 5201 recv)
    wait "$pid" || fail "$name: the listener failed: $(cat "$WORK/listen.err")"
  fi
  expect "$name: bytes and SHA-256" "$want" "$got"
  echo "$name: $(awk -v t="$t" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f s, %.0f Mbit/s", now - t, 64 * 8.388608 / (now - t) }')"
}
bulk upload client recv
bulk download server send "$WORK/bulk.bin"

step "disconnect puts everything back"
pipe_until 60 '"state":"disconnected"' '{"type":"disconnect"}' | tail -1
wait_adapter_gone
expect "network after disconnect" "$BEFORE" "$(take)"
[ ! -e "$JOURNAL" ] || fail "the journal is still there after a clean disconnect"

step "kill the service while connected; repair from the journal"
connect "$SERVER_ENDPOINT" "wine-$ID" >/dev/null
[ -s "$JOURNAL" ] || fail "no journal while connected"
W taskkill /f /im vantelsvc.exe || fail "taskkill"
# Wine's service manager does not notice a service process that dies (it
# still answers RUNNING): the process itself is watched.
for _ in $(seq 150); do
  [ -z "$(svcpids)" ] && break
  sleep 0.2
done
[ -z "$(svcpids)" ] || fail "vantelsvc.exe still runs after taskkill"
[ -s "$JOURNAL" ] || fail "the journal went with the killed service"
[ "$(take)" != "$BEFORE" ] || fail "nothing was left to repair"
set +e
out=$(W "$BW/bin/vantelsvc.exe" repair 2>&1)
status=$?
set -e
out=${out//$'\r'/}
echo "$out"
expect "repair exit status ($out)" 0 "$status"
wait_adapter_gone
expect "network after repair" "$BEFORE" "$(take)"
[ ! -e "$JOURNAL" ] || fail "repair left the journal: $(cat "$JOURNAL")"
# Its stop fails (the process is gone) and puts the manager right; then it starts.
W "$BW/bin/vantelsvc.exe" stop >/dev/null 2>&1 || true
expect "start" "Service started." "$(W "$BW/bin/vantelsvc.exe" start | tr -d '\r')"
waitstate RUNNING
pipe_until 30 '"state":"disconnected"' >/dev/null

step "a server that stops reading ends the session within the write bound"
printf 'VPN_IP=10.9.0.2\nGATEWAY=10.9.0.1\n' >"$WORK/policy2.txt"
ip netns exec "$SNS" "$VANTEL_BIN_DIR/glint1-server" --listen "$SERVER_ADDR:8443" --cert "$DIR/certs/server.pem" \
  --key "$DIR/certs/server.key" --sign-key "$DIR/certs/sign.key" --policy-file "$WORK/policy2.txt" \
  --voucher "$VOUCHER" --session-id "wine-stall-$ID" --mode relay --tun-name vwtun1 --stop-reading-after 500 \
  >"$WORK/stall.out" 2>"$WORK/stall.log" </dev/null &
EXTRA+=($!)
for _ in $(seq 100); do
  [ -s "$WORK/stall.out" ] && break
  sleep 0.1
done
[ -s "$WORK/stall.out" ] || fail "the second relay did not start: $(cat "$WORK/stall.log")"
connect "$SERVER_ADDR:8443" "wine-stall-$ID" >/dev/null
# Large packets (many fragments each) fill the socket buffers within seconds.
inc ping -q -f -s 60000 -w 90 10.9.0.1 >/dev/null 2>&1 &
EXTRA+=($!)
start=$(date +%s)
pipe_until 90 '"state":"disconnected"' | tail -1
took=$(($(date +%s) - start))
echo "ended after ${took} s"
((took <= 60)) || fail "the session ended only after $took s"
grep -qE 'write timeout: the server stopped reading, disconnecting|Connection timed out|timed out' "$SERVICE_LOG" ||
  fail "the log does not say why the session ended"
grep -E 'write timeout|timed out' "$SERVICE_LOG" | tail -1
wait_adapter_gone
expect "network after the stalled server" "$BEFORE" "$(take)"
[ ! -e "$JOURNAL" ] || fail "the journal is still there"

step "down"
bash "$ENV" down "$DIR"
ns_left=$(ip netns list | awk '{print $1}' | grep -xF -e "$CNS" -e "$SNS" || true)
[ -z "$ns_left" ] || fail "namespaces left: $ns_left"
for p in $(pgrep wineserver || true); do
  if grep -qzxF "WINEPREFIX=$WINEPREFIX" "/proc/$p/environ" 2>/dev/null; then fail "a Wine server is left ($p)"; fi
done
step "every data-path test passed in $(($(date +%s) - T0)) s"
