#!/usr/bin/env bash
# Makes the Windows installer, BUILD/bin/vantelvpn-setup-<version>.exe, from
# the cross-built programs (scripts/build-windows.sh runs it), with
# Debian's NSIS. Both programs, the installer and its uninstaller are
# Authenticode-signed with osslsigncode.
#
#   installer/build-installer.sh [BUILD]      BUILD defaults to build-windows
#
# Inputs:
#   VANTEL_WINTUN_DLL     the wintun.dll to ship (x86-64). A release build
#                         (VANTEL_TEST_BUILD off) refuses to go on without it.
#   VANTEL_SIGN_PFX       the code-signing certificate with its key (PKCS#12),
#   VANTEL_SIGN_PFX_PASS  and its password. Without them a test build signs
#                         with a throwaway authority and a "VANTEL VPN"
#                         certificate kept in BUILD/signing (made when absent;
#                         scripts/build-windows.sh makes a new one each run);
#                         a release build refuses.
#   VANTEL_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamping service, so that the
#                         signature outlives the certificate (release builds).
# For the tests, a differing installer from the same build:
#   VANTEL_INSTALLER_VERSION   another version; VANTEL_INSTALLER_PROGRAMS a
#   folder with other programs; VANTEL_INSTALLER_OUT another file.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
# Messages go to standard error and, once the output is known, to its log
# (the installer's name with .log).
LOG=/dev/null
say() { printf '[installer] %s\n' "$*" | tee -a "$LOG" >&2; }

# --- signing (also what makensis runs on the installer and uninstaller) -------
# sign_file FILE: signs FILE in place with what SIGN_* name.
sign_file() {
  local f=$1 args=(-h sha256 -n "VANTEL VPN")
  if [ -n "${SIGN_PFX:-}" ]; then
    args+=(-pkcs12 "$SIGN_PFX" -readpass "$SIGN_PASS_FILE")
  else
    args+=(-certs "$SIGN_CERTS" -key "$SIGN_KEY")
  fi
  [ -z "${VANTEL_SIGN_TIMESTAMP_URL:-}" ] || args+=(-ts "$VANTEL_SIGN_TIMESTAMP_URL")
  rm -f "$f.signed"
  if ! osslsigncode sign "${args[@]}" -in "$f" -out "$f.signed" >"$f.sign.log" 2>&1; then
    say "signing $f failed: $(tail -3 "$f.sign.log")"
    rm -f "$f.signed" "$f.sign.log"
    return 1
  fi
  rm -f "$f.sign.log"
  mv -f "$f.signed" "$f"
}
if [ "${1:-}" = --sign ]; then
  sign_file "$2"
  exit
fi

BUILD=$(cd "${1:-build-windows}" && pwd)
command -v makensis >/dev/null || { say "makensis is missing (Debian package nsis)"; exit 1; }
VERSION=${VANTEL_INSTALLER_VERSION:-$(cat "$BUILD/product-version.txt")}
[[ $VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { say "not a version of three numbers: $VERSION"; exit 1; }
PROGRAMS=${VANTEL_INSTALLER_PROGRAMS:-$BUILD/bin}
OUT=${VANTEL_INSTALLER_OUT:-$BUILD/bin/vantelvpn-setup-$VERSION.exe}
mkdir -p "$(dirname "$OUT")"
LOG=${OUT%.exe}.log
: >"$LOG"
release=0
grep -qx 'VANTEL_TEST_BUILD:BOOL=OFF' "$BUILD/CMakeCache.txt" && release=1

# --- wintun.dll ------------------------------------------------------------------
nsis_defs=()
if [ -n "${VANTEL_WINTUN_DLL:-}" ]; then
  [ -f "$VANTEL_WINTUN_DLL" ] || { say "VANTEL_WINTUN_DLL: no such file: $VANTEL_WINTUN_DLL"; exit 1; }
  x86_64-w64-mingw32-objdump -f "$VANTEL_WINTUN_DLL" 2>/dev/null | grep -q 'file format pei-x86-64' ||
    { say "VANTEL_WINTUN_DLL is not an x86-64 Windows DLL: $VANTEL_WINTUN_DLL"; exit 1; }
  nsis_defs+=("-DWINTUN=$(realpath "$VANTEL_WINTUN_DLL")")
elif [ "$release" = 1 ]; then
  say "a release build needs VANTEL_WINTUN_DLL (the x86-64 wintun.dll to ship); no installer made"
  exit 1
else
  say "test build: VANTEL_WINTUN_DLL not set, the installer carries no wintun.dll"
fi

# --- the certificate ---------------------------------------------------------------
SIGN_PASS_FILE=
cleanup() { [ -z "$SIGN_PASS_FILE" ] || rm -f "$SIGN_PASS_FILE"; }
trap cleanup EXIT
if [ -n "${VANTEL_SIGN_PFX:-}" ]; then
  [ -f "$VANTEL_SIGN_PFX" ] || { say "VANTEL_SIGN_PFX: no such file: $VANTEL_SIGN_PFX"; exit 1; }
  SIGN_PFX=$(realpath "$VANTEL_SIGN_PFX")
  # The password through a private file, never on a command line.
  SIGN_PASS_FILE=$(mktemp)
  chmod 600 "$SIGN_PASS_FILE"
  printf '%s' "${VANTEL_SIGN_PFX_PASS:-}" >"$SIGN_PASS_FILE"
  export SIGN_PFX SIGN_PASS_FILE
elif [ "$release" = 1 ]; then
  say "a release build needs VANTEL_SIGN_PFX (and VANTEL_SIGN_PFX_PASS); no installer made"
  exit 1
else
  d=$BUILD/signing
  if [ ! -f "$d/signer.pem" ]; then
    rm -rf "$d"
    mkdir -p "$d"
    chmod 700 "$d"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" -days 30 \
      -subj "/CN=VANTEL VPN Test Authority $(date -u +%Y%m%d%H%M%S)" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
      >"$d/signer.cnf"
    openssl req -newkey rsa:2048 -nodes -keyout "$d/signer.key" -out "$d/signer.csr" \
      -subj "/O=VANTEL VPN/CN=VANTEL VPN" 2>/dev/null
    openssl x509 -req -in "$d/signer.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 30 \
      -extfile "$d/signer.cnf" -out "$d/signer.pem" 2>/dev/null
    openssl x509 -in "$d/ca.pem" -outform der -out "$d/ca.der"
    say "test build: signing with a throwaway authority made for this run ($d/ca.pem)"
  fi
  SIGN_CERTS=$d/signer.pem SIGN_KEY=$d/signer.key
  export SIGN_CERTS SIGN_KEY
fi

# --- the programs, signed, and the installer ---------------------------------------
# The signed programs as shipped stay in BUILD/installer-stage/<installer>/.
stage=$BUILD/installer-stage/$(basename "$OUT" .exe)
rm -rf "$stage"
mkdir -p "$stage"
for exe in vantelsvc.exe vantelui.exe; do
  # Without the debug information, which only a debugger on the build
  # machine uses (a tenth of the size).
  x86_64-w64-mingw32-strip -o "$stage/$exe" "$PROGRAMS/$exe"
  sign_file "$stage/$exe"
done
cp -r "$PROGRAMS/resources" "$stage/resources"

rm -f "$OUT"
makensis -V2 -WX -INPUTCHARSET UTF8 -DVERSION="$VERSION" -DPROGRAMS="$stage" -DOUTFILE="$OUT" \
  "-DSIGN=bash \"$HERE/build-installer.sh\" --sign \"%1\"" "${nsis_defs[@]}" "$HERE/vantelvpn.nsi" >&2
say "$OUT (version $VERSION, signed)"
