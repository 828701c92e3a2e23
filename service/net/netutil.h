// Small text and address helpers shared by the policy, route and DNS code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace service {

// Removes white space (ASCII and Unicode spaces in UTF-8) at both ends.
std::string_view TrimSpace(std::string_view s);

// Splits at runs of white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);

// Splits at every line feed (n feeds give n+1 pieces).
std::vector<std::string_view> SplitLines(std::string_view s);

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 addresses are held IPv4-mapped
  bool is4 = false;                 // IPv4, or an IPv4-mapped IPv6 literal

  // Dotted-decimal for IPv4, the usual compressed form otherwise.
  std::string String() const;
};

// Parses an IPv4 (dotted-decimal) or IPv6 literal; nothing else.
std::optional<IPAddr> ParseIP(std::string_view s);

// Checks that s is an address with a prefix length that fits it (IPv4 or
// IPv6). The address need not be the network's first. Error:
// "invalid CIDR address: %s".
base::Status CheckCIDR(std::string_view s);

// The host part of "host:port" or "[host]:port"; the whole text when it
// cannot be split that way.
std::string HostPart(std::string_view endpoint);

// The id of the machine's current boot: the kernel's boot id on Linux, the
// boot time in seconds since 1970 on Windows; empty when unknown.
std::string BootId();

// Whether an adapter as commands name it is an interface index (digits).
bool IsInterfaceIndex(std::string_view iface);

// How logs and errors name the adapter that commands name by iface: its
// name with the interface index (`"VANTEL VPN" (interface 7)`) for an
// index, else the name quoted.
std::string AdapterLabel(std::string_view iface);

}  // namespace service
