// The system's proxy for the app's HTTP requests: on Windows the user's
// proxy settings (those the system's own HTTP stack reads: a fixed proxy
// list with its bypass list, a configuration script, automatic
// detection); elsewhere curl's own defaults (the proxy variables).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The proxy for url: nullopt to leave the HTTP library's default, "" for a
// direct connection, else the proxy's address ("http://host:port").
std::optional<std::string> SystemProxyFor(const std::string& url);

// Picks the proxy for one request from a proxy list and a bypass list in
// the system's text form. The list holds entries separated by ';' or
// white space, each "server" (for every scheme) or "scheme=server", the
// server "host:port" or with its scheme; an entry for the request's scheme
// wins over one for all, and "socks=" serves when neither is given. The
// bypass list holds host patterns separated by ';', ',' or white space, '*'
// matching any run of characters, case ignored; "<local>" matches names
// without a dot. Answers "" for a direct connection.
std::string ChooseProxy(std::string_view proxyList, std::string_view bypassList, std::string_view scheme,
                        std::string_view host);

// The scheme and host of an http or https address, lower case, without
// port, user or brackets; empty strings when it has none.
struct UrlTarget {
  std::string scheme;
  std::string host;
};
UrlTarget TargetOf(std::string_view url);

}  // namespace platform
