# The installer under Wine; sourced by tests/windows/run.sh, which provides
# w, step, fail, expect, svcstate, waitstate, WORK, BW, PIDS and a running
# prefix with the route, netsh and powershell stand-ins.
#
#   installer_lifecycle  silent install; a newer one over it; silent
#                        uninstall through QuietUninstallString, a left
#                        journal repaired first; a failed repair keeps the
#                        service's folder
#   INSTALLER_NEW        after installer_lifecycle: the newer installer
#                        (1.3.0, same signer), for the update loop

VERSION=$(cat "$BW/product-version.txt")
SETUP=$BW/bin/vantelvpn-setup-$VERSION.exe
STAGE=$BW/installer-stage
PF="$WINEPREFIX/drive_c/Program Files/VANTEL VPN"
PD="$WINEPREFIX/drive_c/ProgramData/VANTEL VPN"
LNK="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/VANTEL VPN.lnk"
UNKEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VANTEL VPN'
RUNKEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
SVCKEY='HKLM\System\CurrentControlSet\Services\vantelsvc'

# regval KEY NAME: the value's data as reg shows it (empty when absent).
regval() { w reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }

# run_setup FILE ARGS...: runs the installer to its end (300 s at most).
run_setup() {
  local start=$SECONDS status
  set +e
  timeout 300 "$WINE" "$@" >"$WORK/setup.out" 2>&1
  status=$?
  set -e
  [ "$status" = 0 ] || fail "$(basename "$1") $2: exit status $status: $(tr -d '\r' <"$WORK/setup.out")"
  echo "$(basename "$1") ${*:2}: $((SECONDS - start)) s"
}

# The prefix's processes of the installed service program.
svc_processes() { prefix_processes 'VANTEL VPN.vantelsvc\.exe'; }

signed_by_test_authority() {
  osslsigncode verify -CAfile "$BW/signing/ca.pem" -in "$1" >"$WORK/verify.out" 2>&1 ||
    fail "$1 is not signed by the build's authority: $(tail -3 "$WORK/verify.out")"
  grep -q 'Subject: .*CN *= *VANTEL VPN' "$WORK/verify.out" || fail "$1: signer: $(grep Subject "$WORK/verify.out")"
}

# check_installed VERSION STAGE [WINTUN]: everything a silent install
# leaves; WINTUN, the driver library it shipped (none when not given).
check_installed() {
  local version=$1 stage=$2 wintun=${3:-} f
  waitstate RUNNING
  w "$BW/tests/wine_svc.exe" config | tr -d '\r' | grep -qxF 'path="C:\Program Files\VANTEL VPN\vantelsvc.exe"' ||
    fail "service path: $(w "$BW/tests/wine_svc.exe" config | tr -d '\r')"
  w "$BW/tests/wine_pipe_test.exe" --gtest_filter=Pipe.FirstLineAndStatusAnswerByteForByte >"$WORK/pipe.out" 2>&1 ||
    fail "the installed service does not answer on its pipe: $(tail -5 "$WORK/pipe.out")"
  # The programs as shipped: signed, and the very files staged for this installer.
  for f in vantelsvc.exe vantelui.exe; do
    cmp -s "$PF/$f" "$stage/$f" || fail "$f differs from the one staged for $version"
    signed_by_test_authority "$PF/$f"
  done
  signed_by_test_authority "$PF/uninstall.exe"
  for f in resources/icons/tray-connected.ico resources/icons/tray-disconnected.ico; do
    [ -s "$PF/$f" ] || fail "not installed: $f"
  done
  if [ -n "$wintun" ]; then
    cmp -s "$PF/wintun.dll" "$wintun" || fail "wintun.dll is not the one given to the build"
  else
    [ ! -e "$PF/wintun.dll" ] || fail "a wintun.dll came from nowhere"
  fi
  [ -s "$LNK" ] || fail "no Start menu entry"
  expect "Run entry" '"C:\Program Files\VANTEL VPN\vantelui.exe"' "$(regval "$RUNKEY" 'VANTEL VPN')"
  expect "DisplayName" "VANTEL VPN" "$(regval "$UNKEY" DisplayName)"
  expect "DisplayVersion" "$version" "$(regval "$UNKEY" DisplayVersion)"
  expect "Publisher" "VANTEL VPN" "$(regval "$UNKEY" Publisher)"
  expect "DisplayIcon" '"C:\Program Files\VANTEL VPN\vantelui.exe",0' "$(regval "$UNKEY" DisplayIcon)"
  expect "UninstallString" '"C:\Program Files\VANTEL VPN\uninstall.exe"' "$(regval "$UNKEY" UninstallString)"
  expect "QuietUninstallString" '"C:\Program Files\VANTEL VPN\uninstall.exe" /S' \
    "$(regval "$UNKEY" QuietUninstallString)"
  local size
  size=$(regval "$UNKEY" EstimatedSize)
  # In KiB: at least the two programs.
  local least=$((($(stat -c %s "$stage/vantelsvc.exe") + $(stat -c %s "$stage/vantelui.exe")) / 1024))
  [[ $size == 0x* ]] && [ $((size)) -ge "$least" ] || fail "EstimatedSize $size, want at least $least KiB"
}

# The prefix's processes whose command line matches the pattern: their
# ids, and how many.
prefix_pids() {
  local p out=""
  for p in $(pgrep -f "$1" || true); do
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "/proc/$p/environ" 2>/dev/null && out+="$p "
  done
  echo "${out% }"
}
prefix_processes() {
  local pids
  pids=$(prefix_pids "$1")
  set -- $pids
  echo "$#"
}

# quiet_uninstall: runs the registered QuietUninstallString and waits for
# the uninstaller to finish: it goes on from a copy of itself in the
# temporary folder (Un.exe) and the first process ends at once.
quiet_uninstall() {
  local quiet exe args
  quiet=$(regval "$UNKEY" QuietUninstallString)
  [[ $quiet =~ ^\"([^\"]+)\"\ (.*)$ ]] || fail "QuietUninstallString: $quiet"
  exe=${BASH_REMATCH[1]} args=${BASH_REMATCH[2]}
  local start=$SECONDS
  run_setup "$exe" $args
  for _ in $(seq 600); do
    [ "$(prefix_processes '\\Un\.exe ')" = 0 ] && break
    sleep 0.2
  done
  expect "uninstallers still running" 0 "$(prefix_processes '\\Un\.exe ')"
  echo "uninstall: $((SECONDS - start)) s"
}

# check_removed: nothing of the product left but, when KEEP_STATE=1, the
# service's folder.
check_removed() {
  [ ! -e "$PF" ] || fail "left in Program Files: $(find "$PF")"
  expect "service after uninstall" "not installed" "$(svcstate || true)"
  w reg query "$SVCKEY" >/dev/null 2>&1 && fail "the service key is still there"
  w reg query "$UNKEY" >/dev/null 2>&1 && fail "the uninstall entry is still there"
  expect "Run entry after uninstall" "" "$(regval "$RUNKEY" 'VANTEL VPN')"
  [ ! -e "$LNK" ] || fail "the Start menu entry is still there"
  expect "service processes" 0 "$(svc_processes)"
}

installer_lifecycle() {
  step "installer: made by the build, signed, with the product's version"
  [ -s "$SETUP" ] || fail "no installer: $SETUP"
  signed_by_test_authority "$SETUP"
  # The version resources: the installer's and both programs'.
  for f in "$SETUP" "$STAGE/vantelvpn-setup-$VERSION/vantelsvc.exe" "$STAGE/vantelvpn-setup-$VERSION/vantelui.exe"; do
    strings -el "$f" | grep -A1 -x 'ProductVersion' | grep -qx "$VERSION" || fail "$(basename "$f"): no product version $VERSION"
  done

  step "installer: a release build refuses without its inputs; a test build says what it lacks"
  local rel=$WORK/release-build
  mkdir -p "$rel"
  printf 'VANTEL_TEST_BUILD:BOOL=OFF\n' >"$rel/CMakeCache.txt"
  printf '%s\n' "$VERSION" >"$rel/product-version.txt"
  local env want status
  while IFS='|' read -r env want; do
    set +e
    out=$(env $env VANTEL_INSTALLER_PROGRAMS="$BW/bin" bash installer/build-installer.sh "$rel" 2>&1)
    status=$?
    set -e
    expect "release build ($env): status" 1 "$status"
    expect "release build ($env)" "[installer] $want" "$out"
  done <<EOT
VANTEL_WINTUN_DLL=|a release build needs VANTEL_WINTUN_DLL (the x86-64 wintun.dll to ship); no installer made
VANTEL_WINTUN_DLL=/etc/hostname|VANTEL_WINTUN_DLL is not an x86-64 Windows DLL: /etc/hostname
VANTEL_WINTUN_DLL=$BW/tests/webview/EmbeddedBrowserWebView.dll VANTEL_SIGN_PFX=|a release build needs VANTEL_SIGN_PFX (and VANTEL_SIGN_PFX_PASS); no installer made
EOT
  [ -z "$(find "$rel/bin" -name '*.exe' 2>/dev/null)" ] || fail "a refused release build left output: $(ls -R "$rel/bin")"
  grep -qx '\[installer\] test build: VANTEL_WINTUN_DLL not set, the installer carries no wintun.dll' "${SETUP%.exe}.log" ||
    fail "the test build did not say it lacks wintun.dll"
  # What an interrupted run left goes first; the service's log from the
  # runs before goes too, to count this test's starts.
  if [ -e "$PF/uninstall.exe" ]; then (quiet_uninstall) >/dev/null 2>&1 || true; fi
  w "$BW/bin/vantelsvc.exe" uninstall >/dev/null 2>&1 || true
  rm -rf "$PF" "$PD" "$LNK" "$WINEPREFIX/drive_c/vantel-commands.log"
  w reg delete "$UNKEY" /f >/dev/null 2>&1 || true
  w reg delete "$RUNKEY" /v 'VANTEL VPN' /f >/dev/null 2>&1 || true

  step "installer: silent install"
  run_setup "$SETUP" /S
  check_installed "$VERSION" "$STAGE/vantelvpn-setup-$VERSION"
  local pid_old
  pid_old=$(w "$BW/tests/wine_svc.exe" pid | tr -d '\r')
  [ "$pid_old" -gt 0 ] || fail "no service process: $pid_old"
  local marker="kept across the upgrade $$"
  printf '%s\n' "$marker" >"$PD/upgrade-marker.txt"

  step "installer: a newer one over it keeps the service, running the new file"
  # The same programs signed anew (other files) under a newer version.
  # This one ships a driver library (any x86-64 DLL does for the test).
  INSTALLER_NEW=$WORK/vantelvpn-setup-1.3.0.exe
  local wintun=$BW/tests/webview/EmbeddedBrowserWebView.dll
  VANTEL_WINTUN_DLL=$wintun VANTEL_INSTALLER_VERSION=1.3.0 VANTEL_INSTALLER_OUT=$INSTALLER_NEW \
    bash installer/build-installer.sh "$BW" >"$WORK/build-new.log" 2>&1 || fail "$(cat "$WORK/build-new.log")"
  tail -1 "$WORK/build-new.log"
  grep -q 'wintun' "$WORK/build-new.log" && fail "a build given wintun.dll says it has none: $(cat "$WORK/build-new.log")"
  local stage_new=$STAGE/vantelvpn-setup-1.3.0
  cmp -s "$stage_new/vantelsvc.exe" "$STAGE/vantelvpn-setup-$VERSION/vantelsvc.exe" &&
    fail "the newer installer's service program is the same file"
  run_setup "$INSTALLER_NEW" /S
  check_installed 1.3.0 "$stage_new" "$wintun"
  local pid_new
  pid_new=$(w "$BW/tests/wine_svc.exe" pid | tr -d '\r')
  [ "$pid_new" -gt 0 ] && [ "$pid_new" != "$pid_old" ] || fail "the service was not restarted ($pid_old, then $pid_new)"
  expect "service processes" 1 "$(svc_processes)"
  expect "state folder" "$marker" "$(cat "$PD/upgrade-marker.txt" 2>/dev/null)"
  # The stop ran the service's own stop sequence before the new start.
  expect "starts logged" 2 "$(grep -c '\[vantelsvc\] service running' "$PD/vantelsvc.log")"
  grep -qF '[vantelsvc] received stop/shutdown command' "$PD/vantelsvc.log" || fail "the old service was not stopped"

  step "installer: silent uninstall through QuietUninstallString, a killed session's journal repaired first"
  # What a session killed mid-way leaves: a host route recorded, never
  # crossed out. The stand-in route.exe notes the repair's delete.
  printf '%s\n' '{"id":1,"nexthop":"192.168.1.1","op":"lan_route","prefix":"203.0.113.5/32","v":1}' >"$PD/undo.journal"
  quiet_uninstall
  check_removed
  [ ! -e "$PD" ] || fail "the service's folder is still there: $(ls "$PD")"
  grep -qxF 'route.exe delete 203.0.113.5 mask 255.255.255.255 192.168.1.1' "$WINEPREFIX/drive_c/vantel-commands.log" ||
    fail "the journal was not repaired: $(cat "$WINEPREFIX/drive_c/vantel-commands.log" 2>/dev/null)"

  step "installer: a repair that fails keeps the service's folder, and only it"
  run_setup "$SETUP" /S
  waitstate RUNNING
  # A journal that cannot be opened as a file.
  mkdir -p "$PD/undo.journal"
  quiet_uninstall
  check_removed
  [ -d "$PD/undo.journal" ] || fail "the service's folder went although the repair failed"
  rm -rf "$PD"
}

# The update loop with the project's own installer, under the display of
# app_window (tests/windows/app.sh calls it there): the app finds 1.3.0 in
# a loopback manifest, downloads the newer installer that installer_lifecycle
# made, checks its signature and publisher and starts it; its window
# runs and the test ends it. The same installer signed by another
# publisher is refused.
installer_update_loop() {
  step "update loop: check_for_update, download_update and install_update of the project's own 1.3.0 installer"
  local d=$WORK/update
  mkdir -p "$d"
  # The prefix trusts the build's authority, as Windows would a real one.
  w "$BW/tests/wine_glint1_test.exe" --add-root "$(w winepath -w "$BW/signing/ca.der" 2>/dev/null | tr -d '\r')"
  # The same installer under another (trusted) publisher's signature.
  osslsigncode remove-signature -in "$INSTALLER_NEW" -out "$d/unsigned.exe" >/dev/null
  sign '/O=Other/CN=Other Publisher' "$d/unsigned.exe" "$d/other.exe"
  # One server for the installers, then one for the manifest that names
  # the first's address (the server reads its files as it starts).
  # serve NAME PATH=FILE...: sets the variable NAME to the server's base.
  serve() {
    local name=$1
    shift
    "$LINUX_BIN/loopback-http" "$@" >"$d/$name.out" 2>"$d/$name.log" &
    PIDS+=($!)
    for _ in $(seq 100); do
      [ -s "$d/$name.out" ] && break
      sleep 0.1
    done
    local listen
    listen=$(sed -n 's/.*"listen":"\([^"]*\)".*/\1/p' "$d/$name.out")
    [ -n "$listen" ] || fail "loopback-http did not start: $(cat "$d/$name.log")"
    printf -v "$name" 'http://%s' "$listen"
  }
  local files manifest
  serve files /setup.exe="$INSTALLER_NEW" /other.exe="$d/other.exe"
  printf '{"windows":{"amd64":{"versionName":"1.3.0","downloadUrl":"%s/setup.exe"}}}' "$files" >"$d/updates.json"
  serve manifest /updates.json="$d/updates.json"
  local base=$files

  VANTEL_UPDATE_MANIFEST_URL=$manifest/updates.json invoke check_for_update
  expect "check_for_update" "0 {\"current\":\"$VERSION\",\"latest\":\"1.3.0\",\"downloadUrl\":\"$base/setup.exe\",\"updateAvailable\":true}" \
    "$rc $out"

  step "update loop: an installer signed by another publisher is refused"
  invoke download_update "{\"url\":\"$base/other.exe\"}"
  expect "download" 0 "$rc"
  invoke install_update "{\"path\":$out}"
  expect "other publisher" "1 the installer's signature could not be verified: signed by \"Other Publisher\" instead of \"VANTEL VPN\"" \
    "$rc $err"

  step "update loop: the publisher's installer is started; the test ends it"
  invoke download_update "{\"url\":\"$base/setup.exe\"}"
  expect "download" 0 "$rc"
  local path=$out unix
  unix=$(w winepath -u "$(sed 's/^"\(.*\)"$/\1/; s/\\\\/\\/g' <<<"$path")" 2>/dev/null | tr -d '\r')
  cmp -s "$unix" "$INSTALLER_NEW" || fail "the downloaded installer differs from the served one"
  # The installer inherits the app's environment, the display included.
  export DISPLAY=$XDISPLAY
  invoke install_update "{\"path\":$path}"
  export DISPLAY=
  expect "install_update" "0 null" "$rc $out"
  # The installer runs (from the download's name, which carries the app's
  # version). Its window does not show under this Wine and Xvfb, so the
  # test ends the process itself.
  local pids=""
  for _ in $(seq 300); do
    pids=$(prefix_pids 'VANTEL VPN.updates.vantelvpn-setup-[0-9.]*\.exe')
    [ -n "$pids" ] && break
    sleep 0.2
  done
  [ -n "$pids" ] || fail "the installer did not start"
  echo "the installer runs: $(tr '\0' ' ' </proc/${pids%% *}/cmdline)"
  kill $pids 2>/dev/null || true
  for _ in $(seq 100); do
    [ -z "$(prefix_pids 'VANTEL VPN.updates.vantelvpn-setup-[0-9.]*\.exe')" ] && break
    sleep 0.2
  done
  expect "installer processes after ending it" "" "$(prefix_pids 'VANTEL VPN.updates.vantelvpn-setup-[0-9.]*\.exe')"
  [ ! -e "$PF" ] || fail "the installer, ended on its first page, installed something"
}
