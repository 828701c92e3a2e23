// loopback-http: serves a few fixed files over HTTP on 127.0.0.1, for the
// demo's resolver and update manifest. Each argument TARGET=FILE answers the
// request target TARGET (path and query as sent; or a whole http address,
// as a client sends it to a proxy) with the file's content; anything else
// gets 404. Once listening it prints one JSON line,
// {"listen":"127.0.0.1:PORT"}, then logs every request to standard error
// until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/testing/http_server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: loopback-http TARGET=FILE...   (TARGET begins with / or, as asked of a proxy, http://)\n";

struct Route {
  std::string target, file, body;
};

std::string ContentType(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  if (path.ends_with(".zst")) return "application/zstd";
  if (path.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Route> routes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const bool target = arg.starts_with("/") || arg.starts_with("http://");
    if (eq == std::string::npos || eq == 0 || !target || eq + 1 == arg.size()) {
      fmt::print(stderr, "loopback-http: bad argument {:?}\n{}", arg, kUsage);
      return 2;
    }
    Route r{arg.substr(0, eq), arg.substr(eq + 1), ""};
    std::ifstream in(r.file, std::ios::binary);
    if (!in) {
      fmt::print(stderr, "loopback-http: cannot read {}\n", r.file);
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    r.body = ss.str();
    routes.push_back(std::move(r));
  }
  if (routes.empty()) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }

  // The stop signals are taken by sigwait below, never by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    app::testing::HttpServer server;
    for (const Route& r : routes) server.Route(r.target, app::testing::Reply::Ok(r.body, ContentType(r.target)));
    fmt::print("{{\"listen\":\"127.0.0.1:{}\"}}\n", server.port());
    std::fflush(stdout);

    size_t logged = 0;
    for (;;) {
      const timespec tick{0, 200'000'000};
      const int sig = sigtimedwait(&stop, nullptr, &tick);
      const auto reqs = server.requests();
      for (; logged < reqs.size(); ++logged) {
        const auto& q = reqs[logged];
        bool known = false;
        for (const Route& r : routes) known = known || r.target == q.target;
        fmt::print(stderr, "loopback-http: {} {} -> {}\n", q.method, q.target, known ? 200 : 404);
      }
      if (sig > 0) {
        fmt::print(stderr, "loopback-http: stopping on signal {}\n", sig);
        return 0;
      }
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "loopback-http: {}\n", e.what());
    return 1;
  }
}
