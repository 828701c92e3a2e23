#!/usr/bin/env bash
# The main job: builds everything and runs the reference GLINT/1 server on
# loopback with a throwaway CA and signing key, printing how to reach it.
# Ctrl-C stops it and removes what it made.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)"

work=$(mktemp -d /tmp/vantel-demo.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash tools/fixtures/make-certs.sh "$work"
printf 'VPN_IP=10.8.0.2\nGATEWAY=10.8.0.1\n' > "$work/policy.txt"

"$ROOT/build/bin/glint1-server" --listen 127.0.0.1:0 --cert "$work/server.pem" --key "$work/server.key" \
  --sign-key "$work/sign.key" --policy-file "$work/policy.txt" --voucher demo-voucher \
  >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 50); do [ -s "$work/server.out" ] && break; sleep 0.1; done
line=$(head -n1 "$work/server.out")
[ -n "$line" ] || { echo "the server did not start:"; cat "$work/server.log"; exit 1; }

cat <<MSG

The reference GLINT/1 server is running:
  $line

  endpoint     $(sed -E 's/.*"listen":"([^"]*)".*/\1/' <<<"$line")
  public key   $(sed -E 's/.*"pubkey":"([^"]*)".*/\1/' <<<"$line")   (Ed25519, standard base64)
  voucher      demo-voucher
  trust        SSL_CERT_FILE=$work/ca.pem   (the certificate names localhost and 127.0.0.1)
  server log   $work/server.log

Press Ctrl-C to stop it; everything it made is removed.
MSG
wait "$server_pid"
