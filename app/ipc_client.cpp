#include "app/ipc_client.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "app/json_read.h"
#include "app/log.h"
#include "app/tray.h"
#include "platform/pipe_client.h"

namespace app {

using nlohmann::json;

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
  auto v = ReadJson(*line, DuplicateKeys::kLastWins);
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
  // The app never asks for elevation: a polkit agent must not pop up a
  // password dialog on the desktop.
  app.platform.runner->Detached("systemctl", {"start", "--no-block", "--no-ask-password", "vantelsvc"});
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
      // Before the first line, which then brings the current state.
      (void)app.shell.Emit("service_link", json{{"reachable", true}});
      platform::PipeClientConn* c = conn->get();
      std::stop_callback wake(stop, [c] { c->Cancel(); });
      LineReader reader(*c);
      for (;;) {
        auto line = reader.ReadLine();
        if (!line) {
          if (!line.error().Is(base::ErrEOF())) failure = line.error();
          break;
        }
        if (line->empty()) continue;
        auto v = ReadJson(*line, DuplicateKeys::kLastWins);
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
    // Without the pipe nothing tells whether a session is still up: neither
    // the page nor the tray may go on showing "connected". The tray is put
    // back when a pipe this listener had is lost; one never reached has
    // told the tray nothing to take back.
    (void)app.shell.Emit("service_link", json{{"reachable", false}});
    if (conn) {
      update_tray(app, false);
      set_disconnect_enabled(app, false);
    }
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
