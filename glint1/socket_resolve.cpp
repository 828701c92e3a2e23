// The bounded system lookup under the dial, shared by both platforms:
// getaddrinfo has the same form in POSIX and in Winsock.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "glint1/conn.h"
#include "glint1/socket.h"

namespace glint1::sock {

using base::Fail;

base::Result<AddrList> Resolve(const std::string& host, const std::string& port, Clock::time_point deadline,
                               std::stop_token stop) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    int rc = 0;
    addrinfo* list = nullptr;
    ~Lookup() {
      if (list != nullptr) freeaddrinfo(list);
    }
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* list = nullptr;
      const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->list = list;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(fmt::format("lookup {}: {}", host, e.what()));
  }
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, stop, deadline, [&] { return lookup->done; })) {
    if (stop.stop_requested()) return Fail(fmt::format("lookup {}: cancelled", host));
    return Fail(base::Error::Wrap(fmt::format("lookup {}", host), base::ErrTimeout()));
  }
  if (lookup->rc != 0) {
#ifdef _WIN32
    return Fail(ErrorText(fmt::format("lookup {}", host), lookup->rc));  // Winsock's codes and wording
#else
    return Fail(fmt::format("lookup {}: {}", host, gai_strerror(lookup->rc)));
#endif
  }
  // The list lives as long as the lookup record that owns it.
  return AddrList(lookup, lookup->list);
}

}  // namespace glint1::sock
