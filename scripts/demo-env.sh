#!/usr/bin/env bash
# The demo's two machines on this one host, shared by scripts/demo.sh and the
# whole-system test.
#
#   demo-env.sh up STATE_DIR     build the set-up, describe it in STATE_DIR/state.env
#   demo-env.sh down [STATE_DIR] stop that run, and any run whose owner is gone
#   demo-env.sh relay-kill STATE_DIR N   kill relay N (1 or 2) of that run at once, as a crash would
#   demo-env.sh relay-start STATE_DIR N  start relay N of that run again, as "up" did
#
# "up" creates a client and a server network namespace joined only to each
# other by a veth pair (created inside them, never on the host), a throwaway
# CA, server certificate and signing keys, a demo voucher, a small HTTP server
# on 127.0.0.1 (the voucher's resolver and an update manifest), two reference
# servers in relay mode in the server namespace, and `vantelsvc run` in the
# client namespace with tools/winnet first on PATH. The service's pipe is a
# Unix socket in STATE_DIR, which the app on the host reaches.
#
# Every run is registered in /run/vantel-demo with the process that owns it
# (the caller, or VANTEL_DEMO_OWNER); "down" and "up" also remove runs whose
# owner has gone and namespaces of ours that no run claims, so a killed run
# leaves nothing behind for long. Needs root and /dev/net/tun.
#
# VANTEL_BIN_DIR picks the programs (default: build/bin of this checkout).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${VANTEL_BIN_DIR:-$ROOT/build/bin}
PREFIX=vdemo
REG=/run/vantel-demo

# The two machines' link, the client's name server (nothing answers there),
# and the two relays: their ports, TUN devices and the policies they hand out.
CLIENT_ADDR=192.168.77.2
SERVER_ADDR=192.168.77.1
CLIENT_DNS=192.168.77.53
RELAY1_PORT=443
RELAY1_TUN=vtun0
RELAY1_POLICY=$'VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\nDNS_SET=1\nDNS=10.8.0.1\n'
RELAY1_GATEWAY=10.8.0.1
RELAY2_PORT=8443
RELAY2_TUN=vtun1
RELAY2_POLICY=$'VPN_IP=10.9.0.2\nGATEWAY=10.9.0.1\n'
RELAY2_GATEWAY=10.9.0.1

say() { printf 'demo-env: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}

. "$(dirname "$(readlink -f "$0")")/netns-common.sh"

# Tears down the run a state or registry file describes.
teardown() {
  local file=$1 id pipe
  id=$(get "$file" ID)
  # The client first: its service ends a session while the server still answers.
  del_netns "$(get "$file" CLIENT_NS)"
  del_netns "$(get "$file" SERVER_NS)"
  stop_pid "$(get "$file" HTTP_PID)" "$(get "$file" HTTP_START)"
  pipe=$(get "$file" PIPE)
  [ -n "$pipe" ] && [ -S "$pipe" ] && rm -f "$pipe"
  [ -n "$id" ] && rm -f "$REG/$id"
  return 0
}

# Runs whose owner has gone, and namespaces or /etc/netns folders of ours
# that no live run claims.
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
  for f in /etc/netns/"$PREFIX"-*; do
    [ -e "$f" ] || continue
    ns=$(basename "$f")
    [[ $claimed == *" $ns "* ]] && continue
    ns_exists "$ns" && continue
    rm -rf "$f"
  done
}

down() {
  [ "$(id -u)" -eq 0 ] || die "needs root"
  local dir=${1:-}
  if [ -n "$dir" ] && [ -f "$dir/state.env" ]; then teardown "$dir/state.env"; fi
  sweep
}

# --- up ---------------------------------------------------------------------

STATE=""
put() {  # records KEY=value in the state file and the run's registry entry
  local v=$2
  [[ $v != *$'\n'* ]] || die "internal: value of $1 holds a line break"
  printf '%s=%s\n' "$1" "$v" >>"$STATE/state.env"
  printf '%s=%s\n' "$1" "$v" >>"$REG/$ID"
}

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }

# Waits up to 10 s for a process's first line of output in FILE.
first_line() {
  local file=$1 pid=$2 what=$3 log=$4
  for _ in $(seq 100); do
    [ -s "$file" ] && { head -n1 "$file"; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  say "$what did not start:"
  tail -n 20 "$log" >&2 || true
  return 1
}

json_field() { sed -nE "s/.*\"$2\":\"([^\"]*)\".*/\1/p" <<<"$1"; }

# Starts relay N (1 or 2) of the run in $STATE in its server namespace and
# records its process; with a key given, checks that the relay announces it.
start_relay() {
  local n=$1 want=${2:-} i port tun key out line got sns certs=$STATE/certs
  [[ $n == 1 || $n == 2 ]] || die "no relay $n"
  i=$((n - 1))
  local -a ports=("$RELAY1_PORT" "$RELAY2_PORT") tuns=("$RELAY1_TUN" "$RELAY2_TUN")
  local -a policies=("$RELAY1_POLICY" "$RELAY2_POLICY") keys=("$certs/sign.key" "$certs/sign2.key")
  port=${ports[$i]} tun=${tuns[$i]} key=${keys[$i]}
  sns=$(get "$STATE/state.env" SERVER_NS)
  printf '%s' "${policies[$i]}" >"$STATE/policy$n.txt"
  out=$STATE/relay$n.out
  : >"$out"
  setsid ip netns exec "$sns" "$BIN/glint1-server" --listen "$SERVER_ADDR:$port" --cert "$certs/server.pem" \
    --key "$certs/server.key" --sign-key "$key" --policy-file "$STATE/policy$n.txt" \
    --voucher "$(get "$STATE/state.env" VOUCHER)" --session-id "demo-$ID-$n" --mode relay --tun-name "$tun" \
    >"$out" 2>>"$STATE/log/relay$n.log" </dev/null &
  local pid=$!
  line=$(first_line "$out" $pid "relay $n" "$STATE/log/relay$n.log")
  got=$(json_field "$line" pubkey)
  [ -z "$want" ] || [ "$got" = "$want" ] || die "relay $n announces key $got, not the voucher's"
  put "RELAY${n}_PID" "$pid"
  put "RELAY${n}_START" "$(start_time "$pid")"
}

# The run described by STATE_DIR/state.env, for the relay commands.
load_run() {
  [ "$(id -u)" -eq 0 ] || die "needs root"
  local dir=${1:?usage: demo-env.sh relay-kill|relay-start STATE_DIR N}
  [ -f "$dir/state.env" ] || die "no run in $dir"
  STATE=$(cd "$dir" && pwd)
  ID=$(get "$STATE/state.env" ID)
  [ -n "$ID" ] && [ -e "$REG/$ID" ] || die "the run in $STATE is not up"
}

relay_kill() {
  load_run "$1"
  local n=${2:-}
  [[ $n == 1 || $n == 2 ]] || die "no relay $n"
  local pid st
  pid=$(get "$STATE/state.env" "RELAY${n}_PID")
  st=$(get "$STATE/state.env" "RELAY${n}_START")
  alive "$pid" "$st" || die "relay $n does not run"
  kill -KILL "$pid"
  for _ in $(seq 100); do
    alive "$pid" "$st" || return 0
    sleep 0.1
  done
  die "relay $n did not end"
}

relay_start() {
  load_run "$1"
  local n=${2:-}
  [[ $n == 1 || $n == 2 ]] || die "no relay $n"
  alive "$(get "$STATE/state.env" "RELAY${n}_PID")" "$(get "$STATE/state.env" "RELAY${n}_START")" &&
    die "relay $n runs already"
  start_relay "$n"
}

up() {
  [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces)"
  [ -r /dev/net/tun ] && [ -w /dev/net/tun ] || die "needs /dev/net/tun"
  local dir=${1:?usage: demo-env.sh up STATE_DIR}
  [[ $dir =~ ^[A-Za-z0-9._/+-]+$ ]] || die "STATE_DIR may hold only letters, digits and . _ / + -: $dir"
  for p in glint1-server vantelsvc libwintun.so loopback-http; do
    [ -e "$BIN/$p" ] || die "$BIN/$p is missing: build first (cmake --build build)"
  done
  sweep
  mkdir -p "$dir"
  STATE=$(cd "$dir" && pwd)
  # A folder whose run is still registered (alive, or not yet swept) is in use.
  local prev
  prev=$(get "$STATE/state.env" ID)
  if [ -n "$prev" ] && [ -e "$REG/$prev" ]; then
    die "$STATE already holds a run: demo-env.sh down $STATE first"
  fi

  local owner=${VANTEL_DEMO_OWNER:-$PPID}
  ID=$(printf '%x%04x' "$(date +%s)" $((RANDOM)) | tail -c 8)
  local cns=$PREFIX-$ID-c sns=$PREFIX-$ID-s
  mkdir -p "$REG" "$STATE/log" "$STATE/certs"
  # Registered before anything exists, so a sweep never takes it for a leftover.
  printf 'ID=%s\nOWNER=%s\nOWNER_START=%s\nSTATE=%s\nCLIENT_NS=%s\nSERVER_NS=%s\n' "$ID" "$owner" \
    "$(start_time "$owner")" "$STATE" "$cns" "$sns" >"$REG/.$ID"
  mv "$REG/.$ID" "$REG/$ID"
  : >"$STATE/state.env"
  # Whatever ends "up" early (a failed step, a signal) undoes what it made.
  UP_DONE=0
  trap 'if [ "$UP_DONE" = 0 ]; then say "set-up failed; undoing it"; teardown "$STATE/state.env"; fi' EXIT
  trap 'exit 130' INT TERM
  put ID "$ID"
  put CLIENT_NS "$cns"
  put SERVER_NS "$sns"
  put ETC_DIR "/etc/netns/$cns"
  put LOG_DIR "$STATE/log"
  put PIPE "$STATE/vantelsvc.sock"

  # Keys and certificates; the voucher is signed with the first relay's key.
  local certs=$STATE/certs
  bash "$ROOT/tools/fixtures/make-certs.sh" "$certs" "IP:$SERVER_ADDR"
  openssl genpkey -algorithm ed25519 -out "$certs/sign2.key" 2>/dev/null
  chmod 600 "$certs/sign2.key"
  pubkey() { openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | base64 -w0; }
  local pk1 pk2
  pk1=$(pubkey "$certs/sign.key")
  pk2=$(pubkey "$certs/sign2.key")
  put CA_FILE "$certs/ca.pem"

  # The resolver's answer and an update manifest that offers nothing newer,
  # so the app asks nothing outside loopback.
  local ep1=$SERVER_ADDR:$RELAY1_PORT ep2=$SERVER_ADDR:$RELAY2_PORT version
  printf '{"servers":[{"id":"Second relay","endpoint":"%s","public_key":"%s"}]}\n' "$ep2" "$pk2" >"$STATE/servers.json"
  version=$("$BIN/vantelui" --invoke version 2>/dev/null | tr -d '"' || true)
  [[ $version =~ ^[0-9][0-9A-Za-z.+-]*$ ]] || version=0.0.0
  printf '{"windows":{"amd64":{"versionName":"%s","downloadUrl":"http://127.0.0.1/none"}}}\n' "$version" >"$STATE/updates.json"
  setsid "$BIN/loopback-http" "/servers.json=$STATE/servers.json" "/updates.json=$STATE/updates.json" \
    >"$STATE/http.out" 2>"$STATE/log/loopback-http.log" </dev/null &
  local hpid=$! line
  put HTTP_PID "$hpid"
  put HTTP_START "$(start_time "$hpid")"
  line=$(first_line "$STATE/http.out" "$hpid" "the loopback HTTP server" "$STATE/log/loopback-http.log")
  local base=http://$(json_field "$line" listen)
  put RESOLVER_URL "$base/servers.json"
  put MANIFEST_URL "$base/updates.json"

  # The voucher: names the first relay and the resolver.
  local header payload sig token now
  now=$(date +%s)
  header=$(printf '{"alg":"EdDSA","typ":"JWT"}' | b64url)
  payload=$(printf '{"name":"Demo voucher","voucherId":"demo-%s","exp":%d,"servers":[{"id":"Reference relay","endpoint":"%s","public_key":"%s"}],"resolvers":["%s"]}' \
    "$ID" $((now + 30 * 86400)) "$ep1" "$pk1" "$base/servers.json" | b64url)
  printf '%s.%s' "$header" "$payload" >"$STATE/voucher.signed-part"
  sig=$(openssl pkeyutl -sign -rawin -inkey "$certs/sign.key" -in "$STATE/voucher.signed-part" | b64url)
  rm -f "$STATE/voucher.signed-part"
  token=$header.$payload.$sig
  printf '%s\n' "$token" >"$STATE/voucher.txt"
  put VOUCHER "$token"
  put SERVER_NAME "Reference relay"
  put SERVER_ENDPOINT "$ep1"
  put SERVER_PUBKEY "$pk1"
  put GATEWAY "$RELAY1_GATEWAY"
  put SECOND_NAME "Second relay"
  put SECOND_ENDPOINT "$ep2"
  put SECOND_PUBKEY "$pk2"
  put SECOND_GATEWAY "$RELAY2_GATEWAY"

  # The two machines. No link-local addresses: they would appear a moment
  # after the link comes up and blur a before/after comparison.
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
  put CLIENT_ADDR "$CLIENT_ADDR"
  put SERVER_ADDR "$SERVER_ADDR"

  # The relays, each accepting only the demo voucher.
  start_relay 1 "$pk1"
  start_relay 2 "$pk2"

  # The service, in the client machine, with winnet standing in for route,
  # netsh and powershell.
  setsid ip netns exec "$cns" env "PATH=$ROOT/tools/winnet:$PATH" "SSL_CERT_FILE=$certs/ca.pem" \
    "VANTEL_PIPE=$STATE/vantelsvc.sock" "VANTEL_LOG_DIR=$STATE/log" "VANTEL_STATE_DIR=$STATE/state" "$BIN/vantelsvc" run \
    >"$STATE/log/vantelsvc.stdout" 2>&1 </dev/null &
  local spid=$!
  for _ in $(seq 100); do
    [ -S "$STATE/vantelsvc.sock" ] && break
    kill -0 "$spid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -S "$STATE/vantelsvc.sock" ]; then
    say "vantelsvc did not open its pipe:"
    tail -n 20 "$STATE/log/vantelsvc.stdout" "$STATE/log/vantelsvc.log" >&2 2>/dev/null || true
    false
  fi
  put SERVICE_PID "$spid"
  UP_DONE=1
  say "up: client namespace $cns, server namespace $sns, state in $STATE"
}

case ${1:-} in
  up) up "${2:-}" ;;
  down) down "${2:-}" ;;
  relay-kill) relay_kill "${2:-}" "${3:-}" ;;
  relay-start) relay_start "${2:-}" "${3:-}" ;;
  *)
    echo "usage: demo-env.sh up STATE_DIR | down [STATE_DIR] | relay-kill STATE_DIR N | relay-start STATE_DIR N" >&2
    exit 2
    ;;
esac
