#include "app/ipc_client.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "app/json_read.h"
#include "app/log.h"
#include "app/tray.h"
#include "platform/pipe.h"

namespace app {

using nlohmann::json;

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

base::Result<std::string> LineReader::ReadLine() {
  std::string line;
  for (;;) {
    if (pos_ == len_) {
      if (eof_) break;
      auto n = r_.Read(std::span<uint8_t>(buf_, sizeof buf_));
      if (!n) {
        if (!n.error().Is(base::ErrEOF())) return base::Fail(n.error());
        eof_ = true;
        break;
      }
      pos_ = 0;
      len_ = *n;
    }
    const auto* start = buf_ + pos_;
    const auto* nl = static_cast<const uint8_t*>(std::memchr(start, '\n', len_ - pos_));
    const size_t take = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
    if (line.size() + take > max_line_) {
      return base::Fail(fmt::format("line longer than {} bytes", max_line_));
    }
    line.append(reinterpret_cast<const char*>(start), take);
    pos_ += take;
    if (nl) {
      ++pos_;  // the line feed
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!IsValidUtf8(line)) return base::Fail("stream did not contain valid UTF-8");
      return line;
    }
  }
  // End of stream: a last line without a line feed still counts.
  if (line.empty()) return base::Fail(base::ErrEOF());
  if (line.back() == '\r') line.pop_back();
  if (!IsValidUtf8(line)) return base::Fail("stream did not contain valid UTF-8");
  return line;
}

std::string EncodeCommandLine(const json& cmd) {
  // nlohmann's objects are ordered maps of byte strings: dump() writes keys
  // in ascending byte order at every level.
  std::string line = DumpJson(cmd);
  line.push_back('\n');
  return line;
}

base::Status send_command(App& app, const json& cmd) {
  auto conn = platform::OpenPipe(app.config.pipe_name);
  if (!conn) {
    Logf("send_command: open pipe failed: {}", conn.error().message());
    return base::Fail(conn.error());
  }
  const std::string line = EncodeCommandLine(cmd);
  auto st = (*conn)->Write(base::ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  if (!st) {
    Logf("send_command: write failed: {}", st.error().message());
    return st;
  }
  return {};  // closed unread: the service's greeting line is not needed
}

base::Result<std::string> fetch_state(App& app) {
  auto conn = platform::OpenPipe(app.config.pipe_name);
  if (!conn) {
    Logf("fetch_state: open pipe failed: {}", conn.error().message());
    return std::string();
  }
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  LineReader reader(**conn);
  auto line = reader.ReadLine();
  if (!line) return std::string();
  auto v = ReadJson(*line);
  if (!v) return base::Fail(v.error());
  if (v->is_object()) {
    auto it = v->find("state");
    if (it != v->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string();
}

std::string get_status(App& app) {
  auto s = fetch_state(app);
  if (s && !s->empty()) {
    // Held across the tray update, so that the tray ends in the state that
    // this call stored.
    std::lock_guard lock(app.state->mu);
    if (*s != app.state->status) {
      app.state->status = *s;
      const bool connected = *s == ipc::StateConnected;
      update_tray(app, connected);
      set_disconnect_enabled(app, connected);
    }
    return *s;
  }
  return app.state->Get();
}

void start_service(App& app) {
  app.platform.runner->Detached("systemctl", {"start", "--no-block", "vantelsvc"});
}

namespace {

// Waits for d or until stop is requested; false when stopped.
bool Pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

void listen_events(App& app, std::stop_token stop, std::chrono::milliseconds retry) {
  int failures = 0;
  while (!stop.stop_requested()) {
    std::optional<base::Error> failure;
    auto conn = platform::OpenPipe(app.config.pipe_name);
    if (!conn) {
      failure = conn.error();
    } else {
      platform::PipeConn* c = conn->get();
      std::stop_callback wake(stop, [c] { c->Cancel(); });
      LineReader reader(*c);
      for (;;) {
        auto line = reader.ReadLine();
        if (!line) {
          if (!line.error().Is(base::ErrEOF())) failure = line.error();
          break;
        }
        if (line->empty()) continue;
        auto v = ReadJson(*line);
        if (!v) {
          Logf("bad event JSON: {}: {}", v.error().message(), *line);
          continue;
        }
        if (v->is_object()) {
          auto it = v->find("state");
          if (it != v->end() && it->is_string()) {
            const std::string s = it->get<std::string>();
            app.state->Set(s);
            update_tray(app, s == ipc::StateConnected);
            set_disconnect_enabled(app, s == ipc::StateConnected);
          }
        }
        (void)app.shell.Emit("vpn_event", *v);
      }
    }
    if (stop.stop_requested()) return;
    if (failure) {
      Logf("ipc listener error: {}", failure->message());
      if (++failures == 2) start_service(app);
    } else {
      failures = 0;
    }
    if (!Pause(stop, retry)) return;
  }
}

}  // namespace app
