#!/usr/bin/env bash
# TCP throughput and latency through the tunnel between two network
# namespaces, measured side by side in one run, in this order: the bare veth
# link, the GLINT/1 tunnel carried by vantelsvc itself (connected over its
# pipe, reference server in relay mode), and OpenVPN (TCP transport,
# CHACHA20-POLY1305) over the same link. Each is measured in both directions
# (client to server, then iperf3 -R), with ping percentiles idle and while
# iperf3 runs, and the CPU seconds per gigabyte of both ends. Idle pings go
# 10 ms apart, and once more back to back (each sent when the last answer
# came), which is how request-and-answer traffic crosses the tunnel; the
# machine's cores then never sleep or go cold between pings, so the two show
# how much of an idle round trip is the tunnel's own work and how much is
# waking up. The machine is shared, so read the ratios of one run rather
# than absolute figures.
# Root only; the namespaces it makes are deleted at the end.
#
# usage: bench/tunnel_iperf.sh [SECONDS]   (default 10 per measurement)
# env:   BIN=DIR   use the programs in DIR instead of building build/bin
#        PERF=DIR  record cpu-clock samples of vantelsvc and the server during
#                  the tunnel's upload and download into DIR and print the top symbols
#        BASELINE=DIR  also measure the tunnel with DIR/vantelsvc (or, for a build from
#                  before the service ran here, DIR/tunnel-probe) and the libwintun.so
#                  beside it, against the same server, right after this build's,
#                  and print this build's figures as ratios of it
#        NO_OPENVPN=1  skip OpenVPN (quicker, while working on the tunnel; prints no ratios)
#        INNER_CC=NAME congestion control of the measured flows (iperf3 -C), e.g.
#                  cubic, which Windows uses; default: the machine's own
#        HOPS=N    instead of throughput, follow N idle pings through each tunnel with
#                  ftrace and print where the round trip goes, hop by hop (ping_hops.py)
#        WINE=1    also measure the Windows build: vantelsvc.exe under Wine in namespaces of
#                  its own (scripts/wine-env.sh, with the test-only wintun.dll relaying to a
#                  TUN device), connected over its pipe; its client CPU counts vantelsvc.exe,
#                  Wine's server and wine-tun-relay (needs build-windows and BIN's wine-tun-relay)
#        FAIR=1    instead, whether a saturating transfer through vantelsvc leaves the
#                  user's programs their share of the machine: two CPU-bound programs run
#                  beside the transfer in each direction, with vantelsvc as it runs and
#                  again without the privilege to raise its threads; the relay is never
#                  raised (a remote server would not be on this machine). Prints the
#                  programs' cores, the transfer and ping under load, and the ratios
#                  (with BASELINE, the baseline's vantelsvc is measured the same way)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-10}

if [ -z "${BIN:-}" ]; then
  bash scripts/bootstrap.sh bench
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target glint1-server vantelsvc wintun >/dev/null
  BIN=$ROOT/build/bin
fi

C=vbc-$$ S=vbs-$$
WORK=$(mktemp -d /tmp/vantel-bench.XXXXXX)
pids=()
WINE_DIR=""
cleanup() {
  [ -z "$WINE_DIR" ] || VANTEL_BIN_DIR=$BIN bash scripts/wine-env.sh down "$WINE_DIR" || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$C" 2>/dev/null || true
  ip netns del "$S" 2>/dev/null || true
  rm -rf "/etc/netns/$C" "$WORK"
}
trap cleanup EXIT
TRACE=/sys/kernel/tracing
# trace_off: tracing stopped, no event enabled, the buffer empty.
trace_off() { echo 0 > "$TRACE/tracing_on"; echo 0 > "$TRACE/events/enable"; echo > "$TRACE/trace"; }
if [ -n "${HOPS:-}" ]; then
  [ -d "$TRACE/events" ] || mount -t tracefs nodev "$TRACE"
  trap 'trace_off; cleanup' EXIT
fi

ip netns add "$C"
ip netns add "$S"
ip link add "vbc$$" type veth peer name "vbs$$"
ip link set "vbc$$" netns "$C"
ip link set "vbs$$" netns "$S"
ip -n "$C" link set "vbc$$" name lan0
ip -n "$S" link set "vbs$$" name lan0
ip -n "$C" addr add 192.168.77.2/24 dev lan0
ip -n "$S" addr add 192.168.77.1/24 dev lan0
for ns in "$C" "$S"; do ip -n "$ns" link set lan0 up; ip -n "$ns" link set lo up; done
ip -n "$C" route add default via 192.168.77.1
mkdir -p "/etc/netns/$C"
echo "nameserver 192.168.77.53" > "/etc/netns/$C/resolv.conf"

bash tools/fixtures/make-certs.sh "$WORK" IP:192.168.77.1 >/dev/null
# OpenVPN also wants a client certificate.
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=bench client" \
  -keyout "$WORK/client.key" -out "$WORK/client.csr" 2>/dev/null
printf 'extendedKeyUsage=clientAuth\n' > "$WORK/client.ext"
openssl x509 -req -in "$WORK/client.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 1 \
  -extfile "$WORK/client.ext" -out "$WORK/client.pem" 2>/dev/null

ip netns exec "$S" iperf3 -s -D --pidfile "$WORK/iperf.pid" >/dev/null
sleep 0.5
pids+=("$(cat "$WORK/iperf.pid")")

HZ=$(getconf CLK_TCK)
# cpu_ticks PID...: user+system clock ticks so far of the processes and their threads.
cpu_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $t; }
# iperf ADDR [-R]: prints "mbits bytes" of what the receiving side got.
iperf() {
  ip netns exec "$C" iperf3 -c "$1" -t "$SECS" -J ${INNER_CC:+-C "$INNER_CC"} ${2:-} > "$WORK/iperf.json"
  python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["end"]["sum_received"]; print("%.1f %d" % (e["bits_per_second"]/1e6, e["bytes"]))' "$WORK/iperf.json"
}
# pings ADDR COUNT FILE [INTERVAL]: pings INTERVAL seconds apart (default 0.01;
# 0: back to back), writes the RTTs to FILE.
pings() { ip netns exec "$C" ping -n -i "${4:-0.01}" -c "$2" "$1" 2>/dev/null | sed -n 's/.*time=\([0-9.]*\).*/\1/p' > "$3" || true; }
# pct FILE: "p50/p99" of the RTTs in FILE, in ms.
pct() {
  python3 -c '
import sys
v=sorted(float(x) for x in open(sys.argv[1]) if x.strip())
if not v: print("n/a"); sys.exit()
q=lambda p: v[min(len(v)-1, int(p*len(v)))]
print("%.3f/%.3f" % (q(0.50), q(0.99)))' "$1"
}
# trace_pings FILE ADDR: HOPS idle pings to ADDR with the scheduler's and the
# network's events traced into FILE.
trace_pings() {
  trace_off
  for e in sched/sched_waking sched/sched_switch net/net_dev_queue net/netif_receive_skb syscalls/sys_enter_sendto; do
    echo 1 > "$TRACE/events/$e/enable"
  done
  echo 1 > "$TRACE/tracing_on"
  ip netns exec "$C" ping -n -q -i 0.01 -c "$HOPS" "$2" >/dev/null || true
  echo 0 > "$TRACE/tracing_on"
  cp "$TRACE/trace" "$1"
  trace_off
}
spg() { python3 -c "print('%.2f' % (($1)/$HZ / ($2/1e9)))"; }

# measure NAME ADDR CLIENT_PIDS SERVER_PIDS: both directions, ping idle and loaded.
# Sets NAME_up NAME_down (Mbit/s), NAME_idle NAME_b2b (back to back)
# NAME_load_up NAME_load_down (p50/p99 ms) and CPU s/GB.
measure() {
  local name=$1 addr=$2 cp=$3 sp=$4 c0 s0 c1 s1 mb by perfpid=""
  pings "$addr" 200 "$WORK/idle.txt"
  eval "${name}_idle=$(pct "$WORK/idle.txt")"
  pings "$addr" 1000 "$WORK/b2b.txt" 0
  eval "${name}_b2b=$(pct "$WORK/b2b.txt")"
  if [ -n "${HOPS:-}" ]; then
    printf '   ping p50/p99 ms: idle %s, back to back %s\n' "$(eval echo \${${name}_idle})" "$(eval echo \${${name}_b2b})"
    [ "$name" = veth ] || trace_pings "$WORK/trace-$name.txt" "$addr"
    return
  fi
  for dir in up down; do
    local flag=""; [ $dir = down ] && flag=-R
    c0=$(cpu_ticks $cp); s0=$(cpu_ticks $sp)
    pings "$addr" $((SECS * 100 - 200)) "$WORK/load-$dir.txt" &
    local pp=$!
    if [ -n "${PERF:-}" ] && [ "$name" = tun ]; then
      mkdir -p "$PERF"
      perf record -q -e cpu-clock -F 499 -g -o "$PERF/client-$dir.data" -p "$(echo $cp | tr ' ' ,)" -- sleep "$SECS" 2>/dev/null &
      perfpid="$perfpid $!"
      perf record -q -e cpu-clock -F 499 -g -o "$PERF/server-$dir.data" -p "$(echo $sp | tr ' ' ,)" -- sleep "$SECS" 2>/dev/null &
      perfpid="$perfpid $!"
    fi
    read -r mb by < <(iperf "$addr" $flag)
    c1=$(cpu_ticks $cp); s1=$(cpu_ticks $sp)
    wait $pp || true
    eval "${name}_${dir}=$mb ${name}_${dir}_ccpu=$(spg "$c1-$c0" "$by") ${name}_${dir}_scpu=$(spg "$s1-$s0" "$by")"
    eval "${name}_load_${dir}=$(pct "$WORK/load-$dir.txt")"
    printf '   %-4s %8.1f Mbit/s  client %s CPU s/GB, server %s CPU s/GB\n' $dir "$mb" \
      "$(eval echo \${${name}_${dir}_ccpu})" "$(eval echo \${${name}_${dir}_scpu})"
  done
  for p in $perfpid; do wait "$p" || true; done
  printf '   ping p50/p99 ms: idle %s (back to back %s), under upload %s, under download %s\n' \
    "$(eval echo \${${name}_idle})" "$(eval echo \${${name}_b2b})" "$(eval echo \${${name}_load_up})" "$(eval echo \${${name}_load_down})"
}

cc=${INNER_CC:-"$(sysctl -n net.ipv4.tcp_congestion_control), the machine default"}
echo "congestion control of the measured flows: $cc"
if [ -z "${FAIR:-}" ]; then
  echo "== bare veth"
  veth_pid=$(cat "$WORK/iperf.pid")
  measure veth 192.168.77.1 "$veth_pid" "$veth_pid"
fi

# tunnel NAME SVC_DIR: the GLINT/1 tunnel carried by SVC_DIR/vantelsvc
# (connected over its pipe) to this build's reference server in relay mode,
# measured as NAME.
tunnel() {
local name=$1 svcdir=$2 client
printf 'VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\n' > "$WORK/policy.txt"
rm -rf "$WORK/server.out" "$WORK/svc.sock" "$WORK/log" "$WORK/probe.log"
ip netns exec "$S" ${RELAY_WRAP:-} "$BIN/glint1-server" --listen 192.168.77.1:4443 --cert "$WORK/server.pem" \
  --key "$WORK/server.key" --sign-key "$WORK/sign.key" --policy-file "$WORK/policy.txt" --voucher bench \
  --mode relay --tun-name vtun0 >"$WORK/server.out" 2>"$WORK/server.log" &
relay=$!
pids+=($relay)
for _ in $(seq 50); do [ -s "$WORK/server.out" ] && break; sleep 0.1; done
pubkey=$(sed -E 's/.*"pubkey":"([^"]*)".*/\1/' "$WORK/server.out")
if [ ! -x "$svcdir/vantelsvc" ] && [ -x "$svcdir/tunnel-probe" ]; then
  # A build from before the service could run here: its tunnel-probe drives
  # the same dial and tunnel code from standard input.
  rm -f "$WORK/probe.in"; mkfifo "$WORK/probe.in"
  ip netns exec "$C" env PATH="$ROOT/tools/winnet:$PATH" SSL_CERT_FILE="$WORK/ca.pem" \
    "$svcdir/tunnel-probe" --endpoint 192.168.77.1:4443 --pubkey "$pubkey" --voucher bench \
    <"$WORK/probe.in" >"$WORK/probe.out" 2>"$WORK/probe.log" &
  svc=$!
  pids+=($svc)
  exec 7>"$WORK/probe.in"
  echo connect >&7
  for _ in $(seq 100); do grep -q . "$WORK/probe.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^connected' "$WORK/probe.out" || { echo "tunnel did not come up:"; cat "$WORK/probe.out" "$WORK/probe.log"; exit 1; }
  client=tunnel-probe
else
client=vantelsvc
ip netns exec "$C" env PATH="$ROOT/tools/winnet:$PATH" SSL_CERT_FILE="$WORK/ca.pem" VANTEL_PIPE="$WORK/svc.sock" \
  VANTEL_LOG_DIR="$WORK/log" ${SVC_WRAP:-} "$svcdir/vantelsvc" run >"$WORK/svc.out" 2>&1 &
svc=$!
pids+=($svc)
for _ in $(seq 100); do [ -S "$WORK/svc.sock" ] && break; sleep 0.1; done
# Connect over the pipe and wait for the connected event.
python3 - "$WORK/svc.sock" "$pubkey" <<'EOF2' || { echo "tunnel did not come up:"; cat "$WORK/log/"*; exit 1; }
import json, socket, sys
path, pub = sys.argv[1], sys.argv[2]
ev = socket.socket(socket.AF_UNIX); ev.connect(path); ev.settimeout(30)
f = ev.makefile()
f.readline()
cmd = socket.socket(socket.AF_UNIX); cmd.connect(path)
cmd.sendall((json.dumps({"type": "connect", "voucherJwt": "bench", "serverEndpoint": "192.168.77.1:4443",
                         "serverPubKey": pub}) + "\n").encode()); cmd.close()
for line in f:
    e = json.loads(line)
    if e.get("state") == "connected": sys.exit(0)
    if e.get("event") == "error" or (e.get("state") == "disconnected"): print(line); sys.exit(1)
sys.exit(1)
EOF2
fi
${MEASURE:-measure} "$name" 10.8.0.1 "$(procs "$C" $client | head -1)" "$(procs "$S" glint1-server | tr '\n' ' ')"
if [ $client = tunnel-probe ]; then
  echo disconnect >&7
  for _ in $(seq 100); do grep -q '^disconnected' "$WORK/probe.out" && break; sleep 0.1; done
  exec 7>&-
fi
kill "$svc" 2>/dev/null || true; wait "$svc" 2>/dev/null || true
kill "$relay" 2>/dev/null || true; wait "$relay" 2>/dev/null || true
# What the receive queue guards shed at each end, over both directions.
sed -n 's/.*(\([0-9]*\) packets dropped to keep the queue short).*/   packets dropped to keep the queue short: server \1/p' "$WORK/server.log"
# (The probe logs to standard error: it has no log folder.)
cat "$WORK/log/"* "$WORK/probe.log" 2>/dev/null | sed -n 's/.*tun: \([0-9]*\) packet(s) from the server were dropped.*/   packets dropped to keep the queue short: client \1/p' || true
}
# procs NS NAME: the processes called NAME in the namespace NS.
procs() { local p; for p in $(ip netns pids "$1"); do if [ "$(cat /proc/$p/comm 2>/dev/null)" = "$2" ]; then echo $p; fi; done; }

# Without the privilege to raise a thread: no CAP_SYS_NICE and no real-time
# allowance, so the program's request to raise is refused and it runs as usual.
UNRAISED="prlimit --rtprio=0:0 setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice --"
# fair NAME ADDR CLIENT_PIDS SERVER_PIDS: in each direction, the transfer and
# ping alone, then the transfer beside two CPU-bound programs (nice 0) and
# the CPU they got. Sets NAME_DIR_mb, NAME_DIR_ping (p50/p99 under load
# alone), NAME_DIR_hogmb (transfer beside them) and NAME_DIR_hogs (cores).
fair() {
  local name=$1 addr=$2 dir flag mb by h1 h2 t0 t1 w0 w1
  for dir in up down; do
    flag=""; [ $dir = down ] && flag=-R
    pings "$addr" $((SECS * 100 - 200)) "$WORK/load-$dir.txt" &
    local pp=$!
    read -r mb by < <(iperf "$addr" $flag)
    wait $pp || true
    eval "${name}_${dir}_mb=$mb ${name}_${dir}_ping=$(pct "$WORK/load-$dir.txt")"
    bash -c 'while :; do :; done' & h1=$!
    bash -c 'while :; do :; done' & h2=$!
    sleep 0.5
    t0=$(cpu_ticks $h1 $h2); w0=$(date +%s.%N)
    read -r mb by < <(iperf "$addr" $flag)
    t1=$(cpu_ticks $h1 $h2); w1=$(date +%s.%N)
    kill $h1 $h2; wait $h1 $h2 2>/dev/null || true
    eval "${name}_${dir}_hogmb=$mb ${name}_${dir}_hogs=$(python3 -c "print('%.2f' % (($t1-$t0)/$HZ/($w1-$w0)))")"
    printf '   %-4s alone %8.1f Mbit/s, ping p50/p99 %s ms; beside two busy programs %8.1f Mbit/s, the programs got %s cores\n' \
      $dir "$(eval echo \${${name}_${dir}_mb})" "$(eval echo \${${name}_${dir}_ping})" \
      "$(eval echo \${${name}_${dir}_hogmb})" "$(eval echo \${${name}_${dir}_hogs})"
  done
}
if [ -n "${FAIR:-}" ]; then
  MEASURE=fair RELAY_WRAP=$UNRAISED
  echo "== vantelsvc as it runs (the relay unraised)"
  tunnel tun "$BIN"
  echo "== vantelsvc without the privilege to raise its threads"
  SVC_WRAP=$UNRAISED tunnel flat "$BIN"
  names="tun flat"
  if [ -n "${BASELINE:-}" ]; then
    echo "== the baseline's vantelsvc ($BASELINE) as it runs"
    tunnel base "$BASELINE"
    names="$names base"
  fi
  echo
  echo "== summary (${SECS}s each, same run; the relay never raised)"
  printf '  %-22s %-28s %-28s %-22s %-22s\n' "" "up: Mbit/s, ping p50/99" "down: Mbit/s, ping p50/99" \
    "up: programs' cores" "down: programs' cores"
  for n in $names; do
    label=$n; [ $n = tun ] && label="this build"; [ $n = flat ] && label="this build, unraised"; [ $n = base ] && label="baseline"
    printf '  %-22s %-28s %-28s %-22s %-22s\n' "$label" \
      "$(eval echo \$${n}_up_mb), $(eval echo \$${n}_up_ping)" "$(eval echo \$${n}_down_mb), $(eval echo \$${n}_down_ping)" \
      "$(eval echo \$${n}_up_hogs) ($(eval echo \$${n}_up_hogmb) Mbit/s)" "$(eval echo \$${n}_down_hogs) ($(eval echo \$${n}_down_hogmb) Mbit/s)"
  done
  r() { python3 -c "print('%.2f' % ($1/$2))"; }
  echo "  the programs' share, this build / unraised: up $(r "$tun_up_hogs" "$flat_up_hogs")  down $(r "$tun_down_hogs" "$flat_down_hogs")"
  if [ -n "${BASELINE:-}" ]; then
    echo "  the programs' share, baseline / unraised:   up $(r "$base_up_hogs" "$flat_up_hogs")  down $(r "$base_down_hogs" "$flat_down_hogs")"
  fi
  exit 0
fi

echo "== GLINT/1 tunnel: vantelsvc connected over its pipe, reference server in relay mode"
tunnel tun "$BIN"
if [ -n "${BASELINE:-}" ]; then
  echo "== the same with the baseline's vantelsvc ($BASELINE), the same server"
  tunnel base "$BASELINE"
fi
if [ -n "${WINE:-}" ]; then
  echo "== the Windows build: vantelsvc.exe under Wine, test wintun.dll relaying to a TUN device"
  WINE_DIR=$WORK/wine-env
  VANTEL_DEMO_OWNER=$$ VANTEL_BIN_DIR=$BIN bash scripts/wine-env.sh up "$WINE_DIR" 2>"$WORK/wine-env.log" ||
    { cat "$WORK/wine-env.log"; exit 1; }
  wget() { sed -n "s/^$1=//p" "$WINE_DIR/state.env" | tail -n1; }
  wc=$(wget CLIENT_NS) ws=$(wget SERVER_NS)
  ip netns exec "$ws" iperf3 -s -D --pidfile "$WORK/iperf-wine.pid" >/dev/null
  sleep 0.5
  pids+=("$(cat "$WORK/iperf-wine.pid")")
  connect=$(printf '{"type":"connect","voucherJwt":"%s","serverEndpoint":"%s","serverPubKey":"%s"}' \
    "$(wget VOUCHER)" "$(wget SERVER_ENDPOINT)" "$(wget SERVER_PUBKEY)")
  bash scripts/wine-env.sh wine "$WINE_DIR" build-windows/tests/wine_pipe_lines.exe --send "$connect" \
    --until '"state":"connected"' --timeout 90 >/dev/null || { echo "the Wine tunnel did not come up"; exit 1; }
  wclient="$(procs "$wc" vantelsvc.exe | tr '\n' ' ') $(procs "$wc" wineserver64 | tr '\n' ' ')"
  wclient="$wclient $(procs "$wc" wine-tun-relay | tr '\n' ' ')"
  split0=($(cpu_ticks $(procs "$wc" vantelsvc.exe)) $(cpu_ticks $(procs "$wc" wineserver64)) $(cpu_ticks $(procs "$wc" wine-tun-relay)))
  C=$wc S=$ws measure wine 10.8.0.1 "$wclient" "$(procs "$ws" glint1-server | tr '\n' ' ')"
  split1=($(cpu_ticks $(procs "$wc" vantelsvc.exe)) $(cpu_ticks $(procs "$wc" wineserver64)) $(cpu_ticks $(procs "$wc" wine-tun-relay)))
  # Where the client's CPU went, both directions and the pings together.
  printf '   client CPU s: vantelsvc.exe %s, Wine'"'"'s server %s, wine-tun-relay %s\n' \
    "$(python3 -c "print('%.1f' % ((${split1[0]}-${split0[0]})/$HZ))")" \
    "$(python3 -c "print('%.1f' % ((${split1[1]}-${split0[1]})/$HZ))")" \
    "$(python3 -c "print('%.1f' % ((${split1[2]}-${split0[2]})/$HZ))")"
fi
if [ -n "${HOPS:-}" ]; then
  echo
  hops="tun=$WORK/trace-tun.txt"; [ -n "${BASELINE:-}" ] && hops="$hops base=$WORK/trace-base.txt"
  python3 bench/ping_hops.py $hops
  exit 0
fi
if [ -n "${PERF:-}" ]; then
  for side in client-up server-up client-down server-down; do
    echo "   perf, $side (cpu-clock, self):"
    perf report -i "$PERF/$side.data" --no-children -g none --sort dso,symbol --percent-limit 2 --stdio 2>/dev/null \
      | grep -E '^ +[0-9]' | head -15 | sed 's/^/     /'
  done
fi

if [ -z "${NO_OPENVPN:-}" ]; then
echo "== OpenVPN, TCP, CHACHA20-POLY1305"
ip netns exec "$S" openvpn --dev tun --proto tcp-server --local 192.168.77.1 --lport 1194 \
  --ifconfig 10.9.0.1 10.9.0.2 --tls-server --dh none --ca "$WORK/ca.pem" --cert "$WORK/server.pem" \
  --key "$WORK/server.key" --data-ciphers CHACHA20-POLY1305 --verb 1 >"$WORK/ovpn-server.log" 2>&1 &
ovpns=$!
pids+=($ovpns)
sleep 1
ip netns exec "$C" openvpn --dev tun --proto tcp-client --remote 192.168.77.1 1194 \
  --ifconfig 10.9.0.2 10.9.0.1 --tls-client --ca "$WORK/ca.pem" --cert "$WORK/client.pem" \
  --key "$WORK/client.key" --data-ciphers CHACHA20-POLY1305 --verb 3 \
  >"$WORK/ovpn-client.log" 2>&1 &
ovpn=$!
pids+=($ovpn)
for _ in $(seq 150); do grep -q 'Initialization Sequence Completed' "$WORK/ovpn-client.log" && break; sleep 0.1; done
grep -q 'Initialization Sequence Completed' "$WORK/ovpn-client.log" || { echo "OpenVPN did not come up:"; tail -20 "$WORK/ovpn-client.log"; exit 1; }
grep -o 'Data Channel: cipher [^,]*' "$WORK/ovpn-client.log" | head -1 | sed 's/^/   /' || true
measure ovpn 10.9.0.1 "$ovpn" "$ovpns"
fi

r() { python3 -c "print('%.2f' % ($1/$2))"; }
echo
echo "== summary (${SECS}s each, same link, same run; CPU s/GB client/server)"
printf '  %-16s %9s %9s  %-11s %-11s %-11s %-11s %-11s %-11s\n' "" "up Mbit/s" "down" "idle p50/99" "back2back" \
  "up: p50/99" "down: p50/99" "CPU up" "CPU down"
names="veth tun"; [ -n "${BASELINE:-}" ] && names="$names base"; [ -n "${WINE:-}" ] && names="$names wine"
[ -z "${NO_OPENVPN:-}" ] && names="$names ovpn"
for n in $names; do
  label=$n; [ $n = tun ] && label="GLINT/1 tunnel"; [ $n = ovpn ] && label="OpenVPN TCP"; [ $n = base ] && label="baseline tunnel"; [ $n = veth ] && label="bare veth"; [ $n = wine ] && label="vantelsvc.exe/Wine"
  printf '  %-16s %9.1f %9.1f  %-11s %-11s %-11s %-11s %-11s %-11s\n' "$label" "$(eval echo \$${n}_up)" \
    "$(eval echo \$${n}_down)" "$(eval echo \$${n}_idle)" "$(eval echo \$${n}_b2b)" "$(eval echo \$${n}_load_up)" "$(eval echo \$${n}_load_down)" \
    "$(eval echo \$${n}_up_ccpu)/$(eval echo \$${n}_up_scpu)" "$(eval echo \$${n}_down_ccpu)/$(eval echo \$${n}_down_scpu)"
done
[ -z "${NO_OPENVPN:-}" ] && echo "  tunnel / OpenVPN:  up $(r "$tun_up" "$ovpn_up")  down $(r "$tun_down" "$ovpn_down")"
echo "  tunnel / veth:     up $(r "$tun_up" "$veth_up")  down $(r "$tun_down" "$veth_down")"
[ -n "${WINE:-}" ] && echo "  Wine / tunnel:     up $(r "$wine_up" "$tun_up")  down $(r "$wine_down" "$tun_down")"
if [ -n "${BASELINE:-}" ]; then
  echo "  tunnel / baseline: up $(r "$tun_up" "$base_up")  down $(r "$tun_down" "$base_down")" \
    " client CPU s/GB up $(r "$tun_up_ccpu" "$base_up_ccpu")  down $(r "$tun_down_ccpu" "$base_down_ccpu")"
fi
