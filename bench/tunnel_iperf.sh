#!/usr/bin/env bash
# TCP throughput through the tunnel between two network namespaces, measured
# side by side in one run against the bare veth link and against OpenVPN
# (TCP transport, CHACHA20-POLY1305) over the same link. Prints Mbit/s, the
# ratios, and the client process's CPU seconds per gigabyte carried.
# Root only; the namespaces it makes are deleted at the end. Only the
# namespaces' own addresses carry traffic.
# usage: bench/tunnel_iperf.sh [SECONDS]   (default 10 per measurement)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECS=${1:-10}

bash scripts/bootstrap.sh bench
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target glint1-server tunnel-probe wintun >/dev/null

C=vbc-$$ S=vbs-$$
WORK=$(mktemp -d /tmp/vantel-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$C" 2>/dev/null || true
  ip netns del "$S" 2>/dev/null || true
  rm -rf "/etc/netns/$C" "$WORK"
}
trap cleanup EXIT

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

# cpu_ticks PID: user+system clock ticks so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# measure ADDR: runs iperf3 from the client namespace; prints "mbits bytes".
measure() {
  ip netns exec "$C" iperf3 -c "$1" -t "$SECS" -J > "$WORK/iperf.json"
  python3 -c 'import json,sys; e=json.load(open(sys.argv[1]))["end"]["sum_received"]; print("%.1f %d" % (e["bits_per_second"]/1e6, e["bytes"]))' "$WORK/iperf.json"
}
HZ=$(getconf CLK_TCK)

echo "== bare veth"
read -r veth_mbit _ < <(measure 192.168.77.1)
echo "   $veth_mbit Mbit/s"

echo "== GLINT/1 tunnel (reference server in relay mode, dial and pumps in tunnel-probe)"
printf 'VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\n' > "$WORK/policy.txt"
ip netns exec "$S" "$ROOT/build/bin/glint1-server" --listen 192.168.77.1:4443 --cert "$WORK/server.pem" \
  --key "$WORK/server.key" --sign-key "$WORK/sign.key" --policy-file "$WORK/policy.txt" \
  --mode relay --tun-name vtun0 >"$WORK/server.out" 2>"$WORK/server.log" &
relay=$!
pids+=($relay)
for _ in $(seq 50); do [ -s "$WORK/server.out" ] && break; sleep 0.1; done
pubkey=$(sed -E 's/.*"pubkey":"([^"]*)".*/\1/' "$WORK/server.out")
mkfifo "$WORK/probe.in"
ip netns exec "$C" env PATH="$ROOT/tools/winnet:$PATH" SSL_CERT_FILE="$WORK/ca.pem" \
  "$ROOT/build/bin/tunnel-probe" --endpoint 192.168.77.1:4443 --pubkey "$pubkey" --voucher bench \
  <"$WORK/probe.in" >"$WORK/probe.out" 2>"$WORK/probe.log" &
probe=$!
pids+=($probe)
exec 7>"$WORK/probe.in"
echo connect >&7
for _ in $(seq 100); do grep -q . "$WORK/probe.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^connected' "$WORK/probe.out" || { echo "tunnel did not come up:"; cat "$WORK/probe.out" "$WORK/probe.log"; exit 1; }
relay_pid=$(pgrep -P "$relay" glint1-server || echo "$relay")
t0=$(cpu_ticks "$probe"); s0=$(cpu_ticks "$relay_pid")
read -r tun_mbit tun_bytes < <(measure 10.8.0.1)
t1=$(cpu_ticks "$probe"); s1=$(cpu_ticks "$relay_pid")
tun_cpu=$(python3 -c "print('%.2f' % (($t1-$t0)/$HZ / ($tun_bytes/1e9)))")
srv_cpu=$(python3 -c "print('%.2f' % (($s1-$s0)/$HZ / ($tun_bytes/1e9)))")
echo "   $tun_mbit Mbit/s, $tun_cpu CPU s/GB in the client ($srv_cpu in the reference server)"
echo disconnect >&7
sleep 1
exec 7>&-

echo "== OpenVPN, TCP, CHACHA20-POLY1305"
ip netns exec "$S" openvpn --dev tun --proto tcp-server --local 192.168.77.1 --lport 1194 \
  --ifconfig 10.9.0.1 10.9.0.2 --tls-server --dh none --ca "$WORK/ca.pem" --cert "$WORK/server.pem" \
  --key "$WORK/server.key" --data-ciphers CHACHA20-POLY1305 --verb 1 >"$WORK/ovpn-server.log" 2>&1 &
pids+=($!)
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
t0=$(cpu_ticks "$ovpn")
read -r ovpn_mbit ovpn_bytes < <(measure 10.9.0.1)
t1=$(cpu_ticks "$ovpn")
ovpn_cpu=$(python3 -c "print('%.2f' % (($t1-$t0)/$HZ / ($ovpn_bytes/1e9)))")
echo "   $ovpn_mbit Mbit/s, $ovpn_cpu CPU s/GB in the client"

echo
echo "== summary (${SECS}s each, same link, same run)"
printf '  bare veth        %8.1f Mbit/s\n' "$veth_mbit"
printf '  GLINT/1 tunnel   %8.1f Mbit/s  %5.2f CPU s/GB  (%.3f of veth)\n' "$tun_mbit" "$tun_cpu" \
  "$(python3 -c "print($tun_mbit/$veth_mbit)")"
printf '  OpenVPN TCP      %8.1f Mbit/s  %5.2f CPU s/GB  (%.3f of veth)\n' "$ovpn_mbit" "$ovpn_cpu" \
  "$(python3 -c "print($ovpn_mbit/$veth_mbit)")"
printf '  tunnel / OpenVPN  %.2f\n' "$(python3 -c "print($tun_mbit/$ovpn_mbit)")"
