#!/usr/bin/env bash
# The Windows build carrying real packets under Wine: the two machines of
# scripts/demo-env.sh, with vantelsvc.exe in the client one.
#
#   wine-env.sh up STATE_DIR     build the set-up, describe it in STATE_DIR/state.env
#   wine-env.sh down [STATE_DIR] stop that run, and any run whose owner is gone
#   wine-env.sh wine STATE_DIR PROGRAM ARGS...   run a Windows program of that
#                                run in its prefix and client namespace
#
# "up" creates a client and a server network namespace joined only to each
# other by a veth pair, a throwaway CA and server certificate, the reference
# server in relay mode in the server namespace, and in the client namespace:
# wine-tun-relay (the Linux end of the test-only wintun.dll: a real TUN
# device per adapter, and tools/winnet for the route, netsh and powershell
# stand-ins), Wine's server for the prefix, and vantelsvc.exe installed and
# started by Wine's service manager. The prefix's System32 holds the test
# wintun.dll, the stand-ins and the relay's port; the CA is in its ROOT
# store. The service does not know it runs under test.
#
# The prefix (VANTEL_WINE_PREFIX, default build-windows/wine-net of this
# checkout) is kept between runs: making one takes half a minute. One run at a
# time uses a prefix; "up" clears the service's state folder in it first.
# Every run is registered in /run/vantel-wine with its owner (the caller, or
# VANTEL_DEMO_OWNER); "down" and "up" also remove runs whose owner has gone.
# Needs root, /dev/net/tun, the Linux build (build/bin: glint1-server,
# wine-tun-relay) and the Windows build (build-windows).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${VANTEL_BIN_DIR:-$ROOT/build/bin}
BW=${VANTEL_WIN_BUILD:-$ROOT/build-windows}
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
PREFIX=vwine
REG=/run/vantel-wine

CLIENT_ADDR=192.168.79.2
SERVER_ADDR=192.168.79.1
CLIENT_DNS=192.168.79.53
RELAY_PORT=443
RELAY_TUN=vwtun0
RELAY_POLICY=$'VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\nDNS_SET=1\nDNS=10.8.0.1\n'
RELAY_GATEWAY=10.8.0.1
TUNNEL_DNS=10.8.0.1

say() { printf 'wine-env: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}

. "$(dirname "$(readlink -f "$0")")/netns-common.sh"

# wine_in NS PREFIX PROGRAM ARGS...: a Windows program in that namespace and prefix.
wine_in() {
  local ns=$1 pfx=$2
  shift 2
  ip netns exec "$ns" env WINEPREFIX="$pfx" WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml=" "$WINE" "$@"
}


# Tears down the run a state or registry file describes.
teardown() {
  local file=$1 id cns pfx
  id=$(get "$file" ID)
  cns=$(get "$file" CLIENT_NS)
  pfx=$(get "$file" WINEPREFIX)
  # Wine's server first: it ends the service and every Wine process of the
  # prefix; whatever is left in the namespaces goes with them.
  if [ -n "$pfx" ] && [ -d "$pfx" ]; then
    WINEPREFIX=$pfx "$WINESERVER" -k 2>/dev/null || true
    WINEPREFIX=$pfx timeout 20 "$WINESERVER" -w 2>/dev/null || true
  fi
  del_netns "$cns"
  del_netns "$(get "$file" SERVER_NS)"
  [ -n "$id" ] && rm -f "$REG/$id"
  return 0
}

sweep() {
  local f owner claimed=" " ns
  if [ -d "$REG" ]; then
    for f in "$REG"/*; do
      [ -f "$f" ] || continue
      owner=$(get "$f" OWNER)
      if ! alive "$owner" "$(get "$f" OWNER_START)"; then
        say "removing a run whose owner ($owner) is gone: $(get "$f" ID)"
        teardown "$f"
      fi
    done
    for f in "$REG"/*; do
      [ -f "$f" ] || continue
      claimed+="$(get "$f" CLIENT_NS) $(get "$f" SERVER_NS) "
    done
  fi
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$PREFIX-" || true); do
    [[ $claimed == *" $ns "* ]] && continue
    say "removing namespace $ns, left by an earlier run"
    del_netns "$ns"
  done
}

down() {
  [ "$(id -u)" -eq 0 ] || die "needs root"
  local dir=${1:-}
  if [ -n "$dir" ] && [ -f "$dir/state.env" ]; then teardown "$dir/state.env"; fi
  sweep
}

STATE=""
put() {
  local v=$2
  [[ $v != *$'\n'* ]] || die "internal: value of $1 holds a line break"
  printf '%s=%s\n' "$1" "$v" >>"$STATE/state.env"
  printf '%s=%s\n' "$1" "$v" >>"$REG/$ID"
}

first_line() {
  local file=$1 pid=$2 what=$3 log=$4
  for _ in $(seq 150); do
    [ -s "$file" ] && { head -n1 "$file"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  say "$what did not start:"
  tail -n 20 "$log" >&2 || true
  return 1
}

json_field() { sed -nE "s/.*\"$2\":\"([^\"]*)\".*/\1/p" <<<"$1"; }

up() {
  [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"
  [ -r /dev/net/tun ] && [ -w /dev/net/tun ] || die "needs /dev/net/tun"
  local dir=${1:?usage: wine-env.sh up STATE_DIR}
  [[ $dir =~ ^[A-Za-z0-9._/+-]+$ ]] || die "STATE_DIR may hold only letters, digits and . _ / + -: $dir"
  for p in "$BIN/glint1-server" "$BIN/wine-tun-relay" "$BW/bin/vantelsvc.exe" "$BW/tests/wintun/wintun.dll" \
    "$BW/tests/wine_winnet_standin.exe" "$BW/tests/wine_glint1_test.exe" "$BW/tests/wine_svc.exe"; do
    [ -e "$p" ] || die "$p is missing: build first (cmake --build build; scripts/build-windows.sh)"
  done
  sweep
  mkdir -p "$dir"
  STATE=$(cd "$dir" && pwd)
  local prev pfx f
  prev=$(get "$STATE/state.env" ID)
  if [ -n "$prev" ] && [ -e "$REG/$prev" ]; then
    die "$STATE already holds a run: wine-env.sh down $STATE first"
  fi
  mkdir -p "${VANTEL_WINE_PREFIX:-$BW/wine-net}"
  pfx=$(cd "${VANTEL_WINE_PREFIX:-$BW/wine-net}" && pwd)
  for f in "$REG"/*; do
    [ -f "$f" ] || continue
    [ "$(get "$f" WINEPREFIX)" = "$pfx" ] && die "the prefix $pfx is in use by run $(get "$f" ID) ($(get "$f" STATE))"
  done

  local owner=${VANTEL_DEMO_OWNER:-$PPID}
  ID=$(printf '%x%04x' "$(date +%s)" $((RANDOM)) | tail -c 8)
  local cns=$PREFIX-$ID-c sns=$PREFIX-$ID-s
  mkdir -p "$REG" "$STATE/log" "$STATE/certs"
  printf 'ID=%s\nOWNER=%s\nOWNER_START=%s\nSTATE=%s\nCLIENT_NS=%s\nSERVER_NS=%s\nWINEPREFIX=%s\n' "$ID" "$owner" \
    "$(start_time "$owner")" "$STATE" "$cns" "$sns" "$pfx" >"$REG/.$ID"
  mv "$REG/.$ID" "$REG/$ID"
  : >"$STATE/state.env"
  UP_DONE=0
  trap 'if [ "$UP_DONE" = 0 ]; then say "set-up failed; undoing it"; teardown "$STATE/state.env"; fi' EXIT
  trap 'exit 130' INT TERM
  put ID "$ID"
  put CLIENT_NS "$cns"
  put SERVER_NS "$sns"
  put WINEPREFIX "$pfx"
  put LOG_DIR "$STATE/log"

  # Certificates; the server's names its address.
  local certs=$STATE/certs pk
  CA_NAME="VANTEL Wine test CA $ID" bash "$ROOT/tools/fixtures/make-certs.sh" "$certs" "IP:$SERVER_ADDR" >/dev/null
  openssl x509 -in "$certs/ca.pem" -outform der -out "$certs/ca.der"
  pk=$(openssl pkey -in "$certs/sign.key" -pubout -outform DER | tail -c 32 | base64 -w0)
  local voucher=wine-voucher-$ID
  put VOUCHER "$voucher"
  put SERVER_ENDPOINT "$SERVER_ADDR:$RELAY_PORT"
  put SERVER_PUBKEY "$pk"
  put GATEWAY "$RELAY_GATEWAY"
  put TUNNEL_DNS "$TUNNEL_DNS"
  put CLIENT_ADDR "$CLIENT_ADDR"
  put SERVER_ADDR "$SERVER_ADDR"
  put CLIENT_DNS "$CLIENT_DNS"

  # The two machines, as the demo's.
  ip netns add "$cns"
  ip netns add "$sns"
  ip link add lan0 netns "$cns" type veth peer name lan0 netns "$sns"
  local ns addr
  for ns in "$cns:$CLIENT_ADDR" "$sns:$SERVER_ADDR"; do
    addr=${ns#*:}
    ns=${ns%%:*}
    ip -n "$ns" link set lan0 addrgenmode none
    ip -n "$ns" addr add "$addr/24" dev lan0
    ip -n "$ns" link set lan0 up
    ip -n "$ns" link set lo up
  done
  ip -n "$cns" route add default via "$SERVER_ADDR"
  mkdir -p "/etc/netns/$cns"
  printf 'nameserver %s\n' "$CLIENT_DNS" >"/etc/netns/$cns/resolv.conf"
  printf '127.0.0.1 localhost\n' >"/etc/netns/$cns/hosts"

  # The reference server.
  printf '%s' "$RELAY_POLICY" >"$STATE/policy.txt"
  setsid ip netns exec "$sns" "$BIN/glint1-server" --listen "$SERVER_ADDR:$RELAY_PORT" --cert "$certs/server.pem" \
    --key "$certs/server.key" --sign-key "$certs/sign.key" --policy-file "$STATE/policy.txt" --voucher "$voucher" \
    --session-id "wine-$ID" --mode relay --tun-name "$RELAY_TUN" \
    >"$STATE/relay.out" 2>>"$STATE/log/relay.log" </dev/null &
  local rpid=$! line
  line=$(first_line "$STATE/relay.out" $rpid "the reference server" "$STATE/log/relay.log")
  [ "$(json_field "$line" pubkey)" = "$pk" ] || die "the reference server announces another key: $line"
  put RELAY_PID "$rpid"
  put RELAY_START "$(start_time "$rpid")"

  # The Linux end of the adapter and of the system programs.
  rm -f "$STATE/tun-relay.port"
  setsid ip netns exec "$cns" "$BIN/wine-tun-relay" --port-file "$STATE/tun-relay.port" --winnet "$ROOT/tools/winnet" \
    >"$STATE/tun-relay.out" 2>>"$STATE/log/tun-relay.log" </dev/null &
  local tpid=$!
  first_line "$STATE/tun-relay.out" $tpid "wine-tun-relay" "$STATE/log/tun-relay.log" >/dev/null
  put TUN_RELAY_PID "$tpid"

  # Wine, inside the client machine. Its server stays up for the run: Wine
  # ends every service when the last ordinary process of the prefix ends.
  local sys32=$pfx/drive_c/windows/system32 fresh=0
  [ -d "$sys32" ] || fresh=1
  WINEPREFIX=$pfx "$WINESERVER" -k 2>/dev/null || true
  WINEPREFIX=$pfx timeout 20 "$WINESERVER" -w 2>/dev/null || true
  # The first Wine process starts the prefix's own background programs,
  # which keep whatever output it had: never the caller's.
  ip netns exec "$cns" env WINEPREFIX="$pfx" "$WINESERVER" -p >>"$STATE/log/wine.log" 2>&1 </dev/null
  if [ "$fresh" = 1 ]; then
    say "making the Wine prefix $pfx (once)"
    wine_in "$cns" "$pfx" wineboot --update >>"$STATE/log/wine.log" 2>&1 </dev/null || true
  fi
  wine_in "$cns" "$pfx" "$BW/tests/wine_svc.exe" state >>"$STATE/log/wine.log" 2>&1 </dev/null || true
  [ -d "$sys32" ] || die "no Wine prefix in $pfx"
  # A service and state left by an earlier run go.
  wine_in "$cns" "$pfx" "$BW/bin/vantelsvc.exe" uninstall >/dev/null 2>&1 || true
  rm -rf "$pfx/drive_c/ProgramData/VANTEL VPN"
  mkdir -p "$sys32/WindowsPowerShell/v1.0"
  cp "$BW/tests/wintun/wintun.dll" "$sys32/wintun.dll"
  cp "$STATE/tun-relay.port" "$sys32/vantel-tun-relay.port"
  for exe in route.exe netsh.exe WindowsPowerShell/v1.0/powershell.exe; do
    cp "$BW/tests/wine_winnet_standin.exe" "$sys32/$exe"
  done
  for exe in route.exe netsh.exe powershell.exe; do
    wine_in "$cns" "$pfx" reg add 'HKCU\Software\Wine\DllOverrides' /v "$exe" /d native /f >/dev/null 2>&1
  done
  # The throwaway CA of this run (a name of its own: chains are built from
  # the first CA of a name in the store), trusted in place of the last run's.
  local thumb key
  for thumb in $(cat "$pfx/vantel-wine-env-ca.sha1" 2>/dev/null || true); do
    for key in 'HKCU\Software\Microsoft\SystemCertificates\Root\Certificates' \
      'HKLM\Software\Microsoft\SystemCertificates\Root\Certificates'; do
      wine_in "$cns" "$pfx" reg delete "$key\$thumb" /f >/dev/null 2>&1 </dev/null || true
    done
  done
  openssl x509 -in "$certs/ca.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' >"$pfx/vantel-wine-env-ca.sha1"
  wine_in "$cns" "$pfx" "$BW/tests/wine_glint1_test.exe" --add-root "$(wine_in "$cns" "$pfx" winepath -w "$certs/ca.der" 2>/dev/null | tr -d '\r')"

  # Now and then a Wine process ends at once with a failure status, having
  # written nothing (see tests/windows/wine-run.sh): such a start is tried
  # again; any other failure is final.
  verb() {
    local out="" n
    for n in 1 2 3; do
      out=$(wine_in "$cns" "$pfx" "$BW/bin/vantelsvc.exe" "$1" 2>&1 </dev/null | tr -d '\r') && return 0
      [ -z "$out" ] || break
      say "$1: Wine ended the program before it wrote anything (try $n)"
    done
    die "$1: $out"
  }
  verb install
  verb start
  local state=""
  for _ in $(seq 100); do
    state=$(wine_in "$cns" "$pfx" "$BW/tests/wine_svc.exe" state 2>/dev/null | tr -d '\r' | head -1)
    [ "$state" = RUNNING ] && break
    sleep 0.2
  done
  [ "$state" = RUNNING ] || die "vantelsvc.exe did not reach RUNNING (now $state)"
  put SERVICE_LOG "$pfx/drive_c/ProgramData/VANTEL VPN/vantelsvc.log"
  put JOURNAL "$pfx/drive_c/ProgramData/VANTEL VPN/undo.journal"
  UP_DONE=1
  say "up: client namespace $cns, server namespace $sns, prefix $pfx, state in $STATE"
}

run_wine() {
  local dir=${1:?usage: wine-env.sh wine STATE_DIR PROGRAM ARGS...}
  shift
  [ -f "$dir/state.env" ] || die "no run in $dir"
  wine_in "$(get "$dir/state.env" CLIENT_NS)" "$(get "$dir/state.env" WINEPREFIX)" "$@"
}

case ${1:-} in
  up) up "${2:-}" ;;
  down) down "${2:-}" ;;
  wine) shift && run_wine "$@" ;;
  *)
    echo "usage: wine-env.sh up STATE_DIR | down [STATE_DIR] | wine STATE_DIR PROGRAM ARGS..." >&2
    exit 2
    ;;
esac
