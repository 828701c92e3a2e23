# vantelui.exe under Wine; sourced by tests/windows/run.sh, which provides
# w, step, fail, expect, WORK, BW, LINUX_BIN, PIDS and a running prefix.
#
#   app_commands   --invoke against the Linux loopback HTTP server
#   app_installer  install_update refusing an unsigned and a wrongly signed file
#   app_window     the window program: finding the web view runtime; one copy per session
#   app_pipe_fake  the pipe client refusing a pipe served by an ordinary process
#   app_pipe_service get_status against the running service

UI=$BW/bin/vantelui.exe
source tests/windows/webview.sh

# invoke OUT ERR ARGS...: vantelui.exe --invoke ARGS; sets rc, out, err
# (carriage returns removed). A run that does not end in 120 s fails the
# step at once rather than holding the whole test run.
invoke() {
  set +e
  timeout 120 "$WINE" "$UI" --invoke "$@" >"$WORK/invoke.out" 2>"$WORK/invoke.err"
  rc=$?
  set -e
  [ "$rc" != 124 ] || fail "vantelui.exe --invoke $1 did not end within 120 s"
  out=$(tr -d '\r' <"$WORK/invoke.out")
  err=$(tr -d '\r' <"$WORK/invoke.err")
}

b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }

start_http() {
  mkdir -p "$WORK/http"
  printf '%s' '{"servers":[{"id":"r","endpoint":"r.example:443","public_key":"kr"},{"id":"a","endpoint":"dup:1","public_key":"kd"}]}' |
    zstd -q -c >"$WORK/http/list.zst"
  printf '%s' '{"windows":{"amd64":{"versionName":"1.10.0","downloadUrl":"https://d.example/s.exe"}}}' \
    >"$WORK/http/updates.json"
  head -c 65536 /dev/zero | tr '\0' 'x' >"$WORK/http/setup.exe"
  cp "$BW/tests/wine_recorder.exe" "$WORK/http/unsigned.exe"
  make_authority
  # The publisher's name where only a careless reader of the subject would
  # take it for the signer's: O="Evil/CN=VANTEL VPN", CN="Evil Corp".
  sign '/O=Evil\/CN=VANTEL VPN/CN=Evil Corp' "$BW/tests/wine_recorder.exe" "$WORK/http/smuggled.exe"
  sign '/O=Maker/CN=VANTEL VPN' "$BW/tests/wine_fake_installer.exe" "$WORK/http/good.exe"
  "$LINUX_BIN/loopback-http" /list.zst="$WORK/http/list.zst" /updates.json="$WORK/http/updates.json" \
    /setup.exe="$WORK/http/setup.exe" /unsigned.exe="$WORK/http/unsigned.exe" \
    /smuggled.exe="$WORK/http/smuggled.exe" /good.exe="$WORK/http/good.exe" \
    http://updates.proxied.invalid/updates.json="$WORK/http/updates.json" >"$WORK/http.out" 2>"$WORK/http.log" &
  PIDS+=($!)
  for _ in $(seq 100); do
    [ -s "$WORK/http.out" ] && break
    sleep 0.1
  done
  HTTP=http://$(sed -n 's/.*"listen":"\([^"]*\)".*/\1/p' "$WORK/http.out")
  [ "$HTTP" != http:// ] || fail "loopback-http did not start: $(cat "$WORK/http.log")"
}

# A test authority that the prefix trusts, and programs signed by
# certificates it issues: sign SUBJECT IN OUT.
make_authority() {
  local d=$WORK/sign
  mkdir -p "$d"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" -days 2 -subj "/CN=Test Root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl x509 -in "$d/ca.pem" -outform der -out "$d/ca.der"
  w "$BW/tests/wine_glint1_test.exe" --add-root "$(w winepath -w "$d/ca.der" 2>/dev/null | tr -d '\r')"
}
sign() {
  local d=$WORK/sign n=$RANDOM
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$d/leaf.cnf"
  openssl req -newkey rsa:2048 -nodes -keyout "$d/$n.key" -out "$d/$n.csr" -subj "$1" 2>/dev/null
  openssl x509 -req -in "$d/$n.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -out "$d/$n.pem" \
    -days 2 -extfile "$d/leaf.cnf" 2>/dev/null
  osslsigncode sign -certs "$d/$n.pem" -key "$d/$n.key" -in "$2" -out "$3" >/dev/null
}

# The user's proxy settings as the system keeps them: set_proxy SERVER
# BYPASS writes a fixed proxy (no script, no detection); clear_proxy
# removes them.
INET_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
dword_hex() { printf '%02x%02x%02x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
text_hex() { dword_hex ${#1}; printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
set_proxy() {
  local blob
  # Version, change counter, flags (direct 1 | fixed proxy 2), the proxy,
  # the bypass list, no script address, then the unused tail.
  blob=$(dword_hex 70)$(dword_hex 1)$(dword_hex 3)$(text_hex "$1")$(text_hex "$2")$(dword_hex 0)$(printf '0%.0s' $(seq 64))
  w reg add "$INET_KEY" /v DefaultConnectionSettings /t REG_BINARY /d "$blob" /f >/dev/null
}
clear_proxy() { w reg delete "$INET_KEY" /v DefaultConnectionSettings /f >/dev/null 2>&1 || true; }

app_commands() {
  step "app: fetch_voucher_servers, the resolver's answer zstd-compressed"
  local payload jwt
  payload=$(printf '{"servers":[{"id":"a","endpoint":"a.example:443","public_key":"ka"}],"resolvers":["%s/list.zst","%s/missing"]}' \
    "$HTTP" "$HTTP" | b64url)
  jwt="h.$payload.s"
  invoke fetch_voucher_servers "{\"jwt\":\"$jwt\"}"
  expect "exit status" 0 "$rc"
  expect "servers" '[{"id":"a","endpoint":"a.example:443","public_key":"ka"},{"id":"r","endpoint":"r.example:443","public_key":"kr"}]' "$out"
  expect "log" "[vantelui] resolver $HTTP/missing fetch error: HTTP 404 Not Found" "$err"
  invoke fetch_voucher_servers '{"jwt":"nodots"}'
  expect "bad voucher status" 1 "$rc"
  expect "bad voucher" "invalid jwt" "$err"

  step "app: check_for_update"
  VANTEL_UPDATE_MANIFEST_URL=$HTTP/updates.json invoke check_for_update
  expect "exit status" 0 "$rc"
  expect "update" '{"current":"1.2.0","latest":"1.10.0","downloadUrl":"https://d.example/s.exe","updateAvailable":true}' "$out"
  VANTEL_UPDATE_MANIFEST_URL=$HTTP/nothing.json invoke check_for_update
  expect "missing manifest" "1 HTTP 404 Not Found" "$rc $err"

  step "app: requests go through the user's proxy, except to hosts it bypasses"
  # The address does not resolve: only the proxy (the loopback server,
  # answering the whole address) can answer it.
  set_proxy "${HTTP#http://}" ""
  VANTEL_UPDATE_MANIFEST_URL=http://updates.proxied.invalid/updates.json invoke check_for_update
  expect "through the proxy" '0 {"current":"1.2.0","latest":"1.10.0","downloadUrl":"https://d.example/s.exe","updateAvailable":true}' "$rc $out"
  set_proxy "${HTTP#http://}" "*.proxied.invalid;<local>"
  VANTEL_UPDATE_MANIFEST_URL=http://updates.proxied.invalid/updates.json invoke check_for_update
  expect "bypassed" 1 "$rc"
  [[ $err == *"updates.proxied.invalid"* ]] || fail "bypassed: $err"
  clear_proxy

  step "app: download_update with its progress events"
  invoke download_update "{\"url\":\"$HTTP/setup.exe\"}"
  expect "exit status" 0 "$rc"
  local progress='{"event":"update_progress","payload":{"downloaded":65536,"total":65536}}'
  expect "progress" "$progress"$'\n'"$progress" "$err"
  INSTALLER=$(sed 's/^"\(.*\)"$/\1/; s/\\\\/\\/g' <<<"$out")
  # One separator throughout, the system's.
  [[ $INSTALLER == *'\AppData\Local\VANTEL VPN\updates\vantelvpn-setup-1.2.0.exe' && $INSTALLER != */* ]] ||
    fail "installer path: $out"
  local unix
  unix=$(w winepath -u "$INSTALLER" 2>/dev/null | tr -d '\r')
  cmp -s "$unix" "$WORK/http/setup.exe" || fail "the downloaded file differs from the served one"
  invoke download_update "{\"url\":\"$HTTP/gone.exe\"}"
  expect "404" "1 HTTP 404 Not Found" "$rc $err"
}

app_installer() {
  step "app: install_update refuses an unsigned installer"
  invoke download_update "{\"url\":\"$HTTP/unsigned.exe\"}"
  expect "download" 0 "$rc"
  invoke install_update "{\"path\":$out}"
  expect "unsigned" "1 the installer's signature could not be verified: signature check failed: no signature found" "$rc $err"

  step "app: install_update refuses a trusted signature of another signer whose subject names the publisher"
  invoke download_update "{\"url\":\"$HTTP/smuggled.exe\"}"
  expect "download" 0 "$rc"
  invoke install_update "{\"path\":$out}"
  expect "smuggled" "1 the installer's signature could not be verified: signed by \"Evil Corp\" instead of \"VANTEL VPN\"" "$rc $err"

  step "app: install_update starts the publisher's newer installer through the shell and ends"
  invoke download_update "{\"url\":\"$HTTP/good.exe\"}"
  expect "download" 0 "$rc"
  rm -f "$WORK/installer-ran.txt"
  VANTEL_TEST_INSTALLER_MARK=$(w winepath -w "$WORK/installer-ran.txt" 2>/dev/null | tr -d '\r') \
    invoke install_update "{\"path\":$out}"
  expect "install" "0 null" "$rc $out"
  for _ in $(seq 100); do
    [ -s "$WORK/installer-ran.txt" ] && break
    sleep 0.1
  done
  [ -s "$WORK/installer-ran.txt" ] || fail "the installer did not run"
  # Started without parameters.
  grep -q 'vantelvpn-setup-1.2.0.exe"\?\s*$' "$WORK/installer-ran.txt" || fail "installer: $(cat "$WORK/installer-ran.txt")"
}

app_pipe_fake() {
  step "app: a control pipe served by an ordinary process is refused; nothing is written to it"
  rm -f "$WORK/record.txt"
  coproc FAKE { "$WINE" "$BW/tests/wine_fake_service_pipe.exe" "$(w winepath -w "$WORK/record.txt" 2>/dev/null | tr -d '\r')"; }
  PIDS+=("$FAKE_PID")
  local l1 l2
  read -r l1 <&"${FAKE[0]}"
  read -r l2 <&"${FAKE[0]}"
  expect "fake server" listening "${l2%$'\r'}"
  FAKE_SID=${l1#sid=}
  FAKE_SID=${FAKE_SID%$'\r'}
  invoke get_status
  expect "get_status answer" '0 ""' "$rc $out"
  # The owner named: its account's default owner, as the fake reads it.
  [[ $err == "[vantelui] fetch_state: open pipe failed: open \\\\.\\pipe\\vantelsvc: the pipe is owned by $FAKE_SID"*", not by LocalSystem" ]] ||
    fail "get_status log: $err"
  invoke send_command '{"cmd":{"type":"connect","voucherJwt":"SECRET-VOUCHER","serverEndpoint":"e.example:443","serverPubKey":"k"}}'
  expect "send_command status" 1 "$rc"
  [[ $err == "[vantelui] send_command: open pipe failed: open "*"not by LocalSystem"$'\n'*"not by LocalSystem" ]] ||
    fail "send_command log: $err"

  step "app: with that account named as the server's (test builds only), the line goes out byte for byte"
  VANTEL_TEST_PIPE_SERVER_SID=$FAKE_SID invoke get_status
  expect "get_status" '0 "connected"' "$rc $out"
  VANTEL_TEST_PIPE_SERVER_SID=$FAKE_SID invoke send_command \
    '{"cmd":{"voucherJwt":"j\u00e9","type":"connect","serverPubKey":"k","serverEndpoint":"e.example:443"}}'
  expect "send_command" "0 null" "$rc $out"
  exec {FAKE[1]}>&-
  wait "$FAKE_PID" 2>/dev/null || true
  # Nothing of the refused command; the allowed one in key order, compact,
  # UTF-8, one line feed.
  expect "bytes on the pipe" \
    "$(printf '{"serverEndpoint":"e.example:443","serverPubKey":"k","type":"connect","voucherJwt":"j\xc3\xa9"}\n' | od -An -tx1)" \
    "$(od -An -tx1 "$WORK/record.txt")"
}

# get_status against the running service. Wine runs its services under the
# desktop user's account, as it runs the fake above, but the service's pipe
# names SYSTEM as its owner and is accepted without any test setting.
app_pipe_service() {
  step "app: get_status against the service under Wine, accepted by the pipe's owner"
  invoke get_status
  expect "get_status" '0 "disconnected"' "$rc $out"
  expect "log" "" "$err"
}

# A free X display of our own for the window tests.
start_xvfb() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
  done
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  XDISPLAY=:$n
}

# Alt+F4 to the window "main" (again if the key came before the focus);
# it must end hidden.
hide_main() {
  for _ in 1 2 3; do
    # A click inside makes it the active window for Wine (there is no
    # window manager), then the key.
    local X Y WIDTH HEIGHT SCREEN WINDOW
    eval "$(DISPLAY=$XDISPLAY xdotool getwindowgeometry --shell "$1")"
    DISPLAY=$XDISPLAY xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
    sleep 0.2
    DISPLAY=$XDISPLAY xdotool windowfocus --sync "$1" key alt+F4
    for _ in $(seq 20); do
      [ "$(windows_named)" = 0 ] && return 0
      sleep 0.1
    done
  done
  expect "windows after Alt+F4" 0 "$(windows_named)"
}

windows_named() { DISPLAY=$XDISPLAY xdotool search --onlyvisible --name '^VANTEL VPN$' 2>/dev/null | wc -l; }

# The prefix's desktop process started without a display, and Wine then
# makes no windows; this test restarts the prefix's server with one.
app_window() {
  start_xvfb
  # A notification area (XEmbed) for the tray icon, top right.
  DISPLAY=$XDISPLAY trayer --edge top --align right --widthtype pixel --width 200 --heighttype pixel --height 32 \
    >/dev/null 2>&1 &
  PIDS+=($!)
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
  DISPLAY=$XDISPLAY "$WINESERVER" -p
  # Boot the prefix again before the first program, as at the start.
  DISPLAY=$XDISPLAY "$WINE" wineboot --update >/dev/null 2>&1 || true
  # The web view runtime, found by the program (tests/windows/webview.sh).
  webview_runtime

  step "app: a second start hands over to a first copy whose guard it may not open (elevated) and ends"
  coproc ELEVATED { DISPLAY=$XDISPLAY "$WINE" "$BW/tests/wine_fake_first_copy.exe"; }
  PIDS+=("$ELEVATED_PID")
  local guard ready handed
  read -r guard <&"${ELEVATED[0]}"
  read -r ready <&"${ELEVATED[0]}"
  expect "fake first copy" ready "${ready%$'\r'}"
  if [ "${guard%$'\r'}" = "guard denies" ]; then
    set +e
    DISPLAY=$XDISPLAY timeout 90 "$WINE" "$UI" >"$WORK/second.out" 2>"$WORK/second.err"
    rc=$?
    set -e
    expect "second start beside an elevated first copy" 0 "$rc"
    expect "its output" "" "$(cat "$WORK/second.out" "$WORK/second.err" | tr -d '\r')"
    read -r -t 10 handed <&"${ELEVATED[0]}" || true
    expect "the first copy heard" "handed over" "${handed%$'\r'}"
    expect "windows" 0 "$(windows_named)"
  else
    echo "skipped: this Wine opens a guard whose access list refuses the caller ($guard)"
  fi
  exec {ELEVATED[1]}>&-
  wait "$ELEVATED_PID" 2>/dev/null || true

  step "app: a second start hands over to the first and ends"
  DISPLAY=$XDISPLAY VANTEL_TEST_NO_WEBVIEW=1 "$WINE" "$UI" >"$WORK/first.out" 2>"$WORK/first.err" &
  local first=$!
  PIDS+=("$first")
  for _ in $(seq 150); do
    [ "$(windows_named)" -ge 1 ] && break
    kill -0 "$first" 2>/dev/null || fail "the first copy ended: $(cat "$WORK/first.err")"
    sleep 0.2
  done
  expect "windows of the first copy" 1 "$(windows_named)"
  local id
  id=$(DISPLAY=$XDISPLAY xdotool search --onlyvisible --name '^VANTEL VPN$')
  expect "inner size at 96 dpi" "420x720" "$(DISPLAY=$XDISPLAY xdotool getwindowgeometry "$id" | sed -n 's/^ *Geometry: //p')"
  # Alt+F4 only hides the window; the program stays.
  hide_main "$id"
  kill -0 "$first" 2>/dev/null || fail "Alt+F4 ended the first copy"
  set +e
  DISPLAY=$XDISPLAY timeout 60 "$WINE" "$UI" >"$WORK/second.out" 2>"$WORK/second.err"
  rc=$?
  set -e
  expect "second start" 0 "$rc"
  expect "second start's output" "" "$(cat "$WORK/second.out" "$WORK/second.err" | tr -d '\r')"
  kill -0 "$first" 2>/dev/null || fail "the first copy ended"
  # The hand-over brought the first copy's window back; no other appeared.
  for _ in $(seq 50); do
    [ "$(windows_named)" = 1 ] && break
    sleep 0.1
  done
  expect "windows after the second start" 1 "$(windows_named)"

  step "app: the tray icon: left click shows the window, the menu's Quit ends the program with status 0"
  # The icon as the tray host embedded it: Wine's window inside the panel.
  local icon
  icon=$(DISPLAY=$XDISPLAY xwininfo -root -tree | sed -n 's/.*"explorer.exe").* \([0-9]*\)x\([0-9]*\)+[-0-9]*+[-0-9]* *+\([0-9]*\)+\([0-9]*\)$/\1 \2 \3 \4/p' |
    awk '$3 >= 1080 && $4 < 32 && $1 > 4 && $1 < 64 {print $3 + int($1 / 2), $4 + int($2 / 2); exit}')
  [ -n "$icon" ] || fail "no tray icon in the notification area: $(DISPLAY=$XDISPLAY xwininfo -root -tree | grep -i explorer)"
  hide_main "$id"
  DISPLAY=$XDISPLAY xdotool mousemove $icon click 1
  for _ in $(seq 50); do
    [ "$(windows_named)" = 1 ] && break
    sleep 0.1
  done
  expect "windows after a left click on the icon" 1 "$(windows_named)"
  DISPLAY=$XDISPLAY xdotool mousemove $icon click 3
  local menu=""
  for _ in $(seq 50); do
    # The popup menu: the program's unnamed window, three items high.
    menu=$(DISPLAY=$XDISPLAY xwininfo -root -tree | grep '"vantelui.exe"' | grep -v '"VANTEL VPN"\|Default IME' |
      sed -n 's/.* \([0-9]*\)x\([0-9]*\)+[-0-9]*+[-0-9]* *+\([0-9]*\)+\([0-9]*\)$/\1 \2 \3 \4/p' | awk '$2 > 20 {print; exit}')
    [ -n "$menu" ] && break
    sleep 0.1
  done
  [ -n "$menu" ] || fail "no tray menu"
  local mw mh mx my
  read -r mw mh mx my <<<"$menu"
  # Quit is the last of the three items.
  DISPLAY=$XDISPLAY xdotool mousemove $((mx + mw / 3)) $((my + mh / 2))
  sleep 0.3
  DISPLAY=$XDISPLAY xdotool mousemove $((mx + mw / 3)) $((my + mh - mh / 6))
  sleep 0.3
  DISPLAY=$XDISPLAY xdotool click 1
  for _ in $(seq 100); do
    kill -0 "$first" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$first" 2>/dev/null && fail "Quit did not end the program"
  set +e
  wait "$first"
  rc=$?
  set -e
  expect "status after Quit" 0 "$rc"

  # The update loop with the project's own installer (tests/windows/installer.sh).
  [ -z "${INSTALLER_NEW:-}" ] || installer_update_loop
}
