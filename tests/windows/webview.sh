# vantelui.exe finding the web view runtime itself; sourced by
# tests/windows/app.sh and run inside app_window (a display, a prefix
# restarted with it). A stand-in for the runtime's library (built here)
# records how it was called and fails, so each start ends with an error.
#
#   webview_runtime   no runtime; one registered (machine); two (the
#                     higher wins, either way round); a loader beside the
#                     program used first

WV_GUID='{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
WV_MACHINE_KEY="HKLM\\Software\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\$WV_GUID"
WV_USER_KEY="HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\$WV_GUID"
WV_ROOT=$WINEPREFIX/drive_c/vantel-webview
WV_MISSING="the WebView2 Runtime is not installed; download it from https://developer.microsoft.com/microsoft-edge/webview2/"

# wv_install NAME VERSION: a runtime folder C:\vantel-webview\NAME\VERSION
# holding the stand-in library.
wv_install() {
  local dir="$WV_ROOT/$1/$2/EBWebView/x64"
  mkdir -p "$dir"
  cp "$BW/tests/webview/EmbeddedBrowserWebView.dll" "$dir/"
}
wv_register() { w reg add "$1" /v EBWebView /d "C:\\vantel-webview\\$2" /f >/dev/null; }
wv_clear() {
  w reg delete "$WV_MACHINE_KEY" /f >/dev/null 2>&1 || true
  w reg delete "$WV_USER_KEY" /f >/dev/null 2>&1 || true
  rm -rf "$WV_ROOT" "$BW/bin/WebView2Loader.dll"
}

# wv_start: the window program to its end; sets rc and err.
wv_start() {
  set +e
  DISPLAY=$XDISPLAY timeout 120 "$WINE" "$UI" >"$WORK/wv.out" 2>"$WORK/wv.err"
  rc=$?
  set -e
  [ "$rc" != 124 ] || fail "vantelui.exe did not end within 120 s"
  err=$(tr -d '\r' <"$WORK/wv.err")
}

# wv_calls NAME VERSION: what the stand-in in that runtime folder noted.
wv_calls() { tr -d '\r' <"$WV_ROOT/$1/$2/EBWebView/x64/calls.txt" 2>/dev/null || true; }

webview_runtime() {
  local data
  data="$(w cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')\\VANTEL VPN\\webview"
  wv_clear

  step "app: no web view runtime and no loader: the user is told to install the runtime"
  wv_start
  expect "status" 1 "$rc"
  expect "message" "error while running VANTEL VPN: $WV_MISSING" "$err"

  step "app: a registration whose folder holds no runtime counts as none"
  wv_register "$WV_MACHINE_KEY" 'machine\121.0.1.1'
  wv_start
  expect "status and message" "1 error while running VANTEL VPN: $WV_MISSING" "$rc $err"

  step "app: the registered runtime's library, loaded from its folder; its failure shown with its code"
  wv_install machine 121.0.1.1
  wv_start
  expect "status" 1 "$rc"
  local dll='C:\vantel-webview\machine\121.0.1.1\EBWebView\x64\EmbeddedBrowserWebView.dll'
  expect "log and message" "[vantelui] web view: runtime 121.0.1.1 ($dll)" "$(head -1 <<<"$err")"
  [[ $(tail -1 <<<"$err") == "error while running VANTEL VPN: the WebView2 Runtime failed to start: "*" (0x8007139F)" ]] ||
    fail "start failure: $err"
  expect "the call" "library=$dll
entry=internal
check=1
type=0
userdata=$data
target=121.0.1.1
handler=yes" "$(wv_calls machine 121.0.1.1)"

  # Two registrations, the machine's and the user's: the higher version is
  # used, whichever holds it.
  local case machine user want other
  for case in "121.0.1.1 121.0.10.0 user" "121.0.1.1 99.9.9.9 machine"; do
    read -r machine user want <<<"$case"
    step "app: two runtimes registered (machine $machine, user $user): the $want's, the higher"
    wv_clear
    wv_install machine "$machine"
    wv_install user "$user"
    wv_register "$WV_MACHINE_KEY" "machine\\$machine"
    wv_register "$WV_USER_KEY" "user\\$user"
    wv_start
    expect "status" 1 "$rc"
    if [ "$want" = user ]; then
      other="machine $machine" want="user $user"
    else
      other="user $user" want="machine $machine"
    fi
    # shellcheck disable=SC2086
    [[ $(wv_calls $want) == *"entry=internal"* ]] || fail "the $want runtime was not used: $err"
    # shellcheck disable=SC2086
    expect "calls to the lower one" "" "$(wv_calls $other)"
  done

  step "app: a WebView2Loader.dll beside the program is used first"
  cp "$BW/tests/webview/EmbeddedBrowserWebView.dll" "$BW/bin/WebView2Loader.dll"
  rm -f "$BW/bin/calls.txt" "$WV_ROOT"/*/*/EBWebView/x64/calls.txt
  wv_start
  expect "status" 1 "$rc"
  [[ $(tail -1 <<<"$err") == "error while running VANTEL VPN: the WebView2 Runtime failed to start: "*" (0x8007139F)" ]] ||
    fail "start failure through the loader: $err"
  expect "the loader's call" "library=$(w winepath -w "$BW/bin/WebView2Loader.dll" 2>/dev/null | tr -d '\r')
entry=loader
browser=(null)
userdata=$data
options=no
handler=yes" "$(tr -d '\r' <"$BW/bin/calls.txt")"
  expect "calls to the registered runtimes" "" "$(wv_calls machine 121.0.1.1)$(wv_calls user 99.9.9.9)"
  rm -f "$BW/bin/calls.txt"
  wv_clear
}
