# Shared helpers of the winnet emulations (sourced, never run).
# They apply the Windows commands' changes with ip in the current network
# namespace. Adapter names map to interface names as the libwintun shim
# maps them: ASCII letters lower-cased and digits kept, the rest dropped,
# at most 15 characters ("VANTEL VPN" -> "vantelvpn").

fail() {
  printf '%s\n' "$*" >&2
  exit 1
}

ifname_of() {
  local n
  n=$(printf '%s' "$1" | LC_ALL=C tr 'A-Z' 'a-z' | LC_ALL=C tr -cd 'a-z0-9' | cut -c1-15)
  [ -n "$n" ] || fail "The interface name is not valid: $1"
  printf '%s' "$n"
}

# The interface for an adapter name or interface index, which must exist.
existing_if() {
  local dev
  if [[ "$1" =~ ^[1-9][0-9]{0,9}$ ]]; then
    dev=$(ip -o link show 2>/dev/null | awk -F': ' -v i="$1" '$1 == i { sub(/@.*/, "", $2); print $2; exit }')
    [ -n "$dev" ] || fail "Element not found. (no interface with index $1)"
    printf '%s' "$dev"
    return
  fi
  dev=$(ifname_of "$1")
  ip link show dev "$dev" >/dev/null 2>&1 || fail "Element not found. (no interface $dev for \"$1\")"
  printf '%s' "$dev"
}

is_ipv4() {
  local IFS=. a b c d
  [[ "$1" =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || return 1
  read -r a b c d <<<"$1"
  for o in "$a" "$b" "$c" "$d"; do
    [[ "$o" =~ ^(0|[1-9][0-9]*)$ ]] && ((o <= 255)) || return 1
  done
}

# Prefix length of a dotted mask; fails for a mask that is not contiguous.
mask_len() {
  is_ipv4 "$1" || return 1
  local IFS=. a b c d
  read -r a b c d <<<"$1"
  local v=$(((a << 24) | (b << 16) | (c << 8) | d)) len=0
  while ((v & 0x80000000)); do
    len=$((len + 1))
    v=$(((v << 1) & 0xFFFFFFFF))
  done
  ((v == 0)) || return 1
  printf '%s' "$len"
}

# The name of the network namespace this process runs in, or nothing.
netns_name() {
  ip netns identify 2>/dev/null | head -n1
}

# The namespace's own resolv.conf; never the host's.
netns_resolv_conf() {
  local ns
  ns=$(netns_name)
  [ -n "$ns" ] || fail "winnet: DNS settings are only changed inside a named network namespace"
  printf '/etc/netns/%s/resolv.conf' "$ns"
}
