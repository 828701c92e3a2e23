#include "service/ipc_server.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace service {

IPCServer::IPCServer(Manager& manager, IPCServerOptions opts) : manager_(manager), opts_(std::move(opts)) {}

IPCServer::~IPCServer() {
  Close();
  if (broadcast_.joinable()) {
    broadcast_.request_stop();
    broadcast_.join();
  }
  {
    std::lock_guard lock(clientsMu_);
    for (auto& [_, c] : clients_) c->conn->Shutdown();
  }
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void IPCServer::Close() {
  std::lock_guard lock(mu_);
  if (quit_) return;
  quit_ = true;
  if (listener_) listener_->Close();
  quitCv_.notify_all();
}

bool IPCServer::startTask(std::function<void()> fn, std::string* why) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  tasks_.remove_if([](const Task& t) { return t.finished->load(); });  // joins the ended ones
  try {
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), finished] {
                            fn();
                            finished->store(true);
                          }),
                          finished});
  } catch (const std::system_error& e) {
    // Out of threads (a limit of the process or of its user): the caller
    // gives up this one piece of work, the service goes on.
    if (why != nullptr) *why = e.code().message();
    return false;
  }
  return true;
}

bool IPCServer::startBroadcast(EventQueue& events) {
  if (broadcast_.joinable()) return true;
  try {
    broadcast_ = std::jthread([this, &events](std::stop_token st) { broadcastEvents(st, events); });
  } catch (const std::system_error& e) {
    base::Logf("[vantelsvc] ipc: cannot start the broadcast task: {}", e.code().message());
    return false;
  }
  return true;
}

void IPCServer::refuse(std::string_view why) {
  ++refusedSinceLog_;
  const auto now = std::chrono::steady_clock::now();
  if (lastRefusalLog_ != std::chrono::steady_clock::time_point{} && now - lastRefusalLog_ < std::chrono::seconds(1)) {
    return;
  }
  base::Logf("[vantelsvc] ipc: refused {} client(s): {}", refusedSinceLog_, why);
  refusedSinceLog_ = 0;
  lastRefusalLog_ = now;
}

bool IPCServer::claimUserPlace(const std::string& user) {
  std::lock_guard lock(usersMu_);
  size_t& n = perUser_[user];
  if (n >= opts_.maxClientsPerUser) return false;
  ++n;
  return true;
}

void IPCServer::releaseUserPlace(const std::string& user) {
  std::lock_guard lock(usersMu_);
  auto it = perUser_.find(user);
  if (it == perUser_.end()) return;
  if (--it->second == 0) perUser_.erase(it);
}

void IPCServer::Run(EventQueue& events) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // Retried with every client until it runs: without it no event
    // reaches anyone, but commands are still served.
    startBroadcast(events);
    auto conn = accept();
    if (conn) {
      backoff = std::chrono::milliseconds{0};
      if (served_.load() >= opts_.maxClients) {
        refuse(fmt::format("{} clients are being served already", opts_.maxClients));
        continue;  // closed as it goes out of scope
      }
      const std::string user = (*conn)->PeerUser();
      if (!claimUserPlace(user)) {
        refuse(fmt::format("user {} has {} clients already", user.empty() ? "(unknown)" : user,
                           opts_.maxClientsPerUser));
        continue;
      }
      auto c = std::make_shared<Client>();
      c->conn = std::move(*conn);
      ++served_;
      std::string why;
      if (!startTask(
              [this, c, user] {
                handleClient(c);
                releaseUserPlace(user);
                --served_;
              },
              &why)) {
        releaseUserPlace(user);
        --served_;
        refuse("cannot start a task for it: " + why);  // closed with the dropped task
      }
      continue;
    }
    std::unique_lock lock(mu_);
    if (quit_) return;
    lock.unlock();
    base::Logf("[vantelsvc] ipc accept error: {}", conn.error());
    // A failure that persists (the pipe's name taken, no descriptors left)
    // is retried with a growing pause, so the log gets a line every few
    // seconds rather than a flood.
    backoff = std::clamp(backoff * 2, std::chrono::milliseconds{50}, opts_.maxAcceptBackoff);
    lock.lock();
    quitCv_.wait_for(lock, backoff, [&] { return quit_; });
  }
}

base::Status IPCServer::listenLocked() {
  if (listener_) return {};
  auto l = platform::ListenPipe(opts_.pipePath, platform::PipeOptions{.writeLimit = opts_.writeLimit});
  if (!l) return base::Fail(base::Error::Wrap("listen", l.error()));
  listener_ = std::move(*l);
  return {};
}

base::Status IPCServer::Listen() {
  std::lock_guard lock(mu_);
  if (quit_) return base::Fail(base::ErrClosed());
  return listenLocked();
}

base::Result<std::unique_ptr<platform::PipeConn>> IPCServer::accept() {
  platform::PipeListener* listener = nullptr;
  {
    std::lock_guard lock(mu_);
    if (quit_) return base::Fail(base::ErrClosed());
    if (auto st = listenLocked(); !st) return base::Fail(st.error());
    listener = listener_.get();  // lives until destruction
  }
  return listener->Accept();
}

void IPCServer::handleClient(const std::shared_ptr<Client>& c) {
  {
    std::lock_guard lock(clientsMu_);
    clients_[c.get()] = c;
  }
  // Registered first: a broadcast may reach the client before this line,
  // but no change between the two is missed.
  sendState(*c, ipc::EventState);

  // Lines end at a line feed; one line may hold at most MaxLineLen bytes
  // before it, a carriage return included.
  std::string buf;
  std::array<uint8_t, 4096> chunk;
  size_t scanned = 0;
  for (;;) {
    const size_t nl = buf.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl > ipc::MaxLineLen) break;
      handleLine(c, std::string_view(buf).substr(0, nl));
      buf.erase(0, nl + 1);
      scanned = 0;
      continue;
    }
    scanned = buf.size();
    if (buf.size() > ipc::MaxLineLen) break;
    auto n = c->conn->Read(chunk);
    if (!n) {
      // A last line without a line feed still counts, also when the stream
      // ends in an error: a client that closes without reading what it was
      // sent ends it with a reset rather than an end of stream.
      if (!buf.empty() && buf.size() <= ipc::MaxLineLen) handleLine(c, buf);
      break;
    }
    buf.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }

  {
    std::lock_guard lock(clientsMu_);
    clients_.erase(c.get());
  }
  // Waits for a send in progress, so nothing is written after the close.
  std::lock_guard lock(c->writeMu);
  c->closed = true;
  c->conn->Close();
}

void IPCServer::handleLine(const std::shared_ptr<Client>& c, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto cmd = ipc::DecodeCommand(line);
  if (!cmd) {
    base::Logf("[vantelsvc] ipc bad command: {}", cmd.error());
    return;
  }
  dispatch(c, *cmd);
}

void IPCServer::dispatch(const std::shared_ptr<Client>& c, const ipc::Command& cmd) {
  if (cmd.Type == ipc::CmdStatus) {
    sendState(*c, ipc::EventStatus);
  } else if (cmd.Type == ipc::CmdConnect) {
    auto st = manager_.Connect(ConnectParams{
        .VoucherJWT = cmd.VoucherJWT, .ServerEndpoint = cmd.ServerEndpoint, .ServerPubKey = cmd.ServerPubKey});
    if (!st) sendEvent(*c, ipc::Event{.Event = std::string(ipc::EventError), .Message = st.error().message()});
  } else if (cmd.Type == ipc::CmdDisconnect) {
    // Acts on the state at the moment the line is read: a disconnect sent
    // while connecting must not end the session that attempt brings up
    // just because the task below started late.
    if (manager_.State() != ipc::StateConnected) return;
    // Every Disconnect waits for the same teardown, so one task in flight
    // serves them all; more would only cost threads.
    if (disconnecting_.exchange(true)) return;
    // Waits for the teardown, so it must not hold up this client's lines.
    std::string why;
    if (!startTask(
            [this] {
              manager_.Disconnect();
              disconnecting_.store(false);
            },
            &why)) {
      // No thread to be had: carry it out here rather than lose it.
      base::Logf("[vantelsvc] ipc: cannot start the disconnect task ({}); disconnecting on the client's task", why);
      manager_.Disconnect();
      disconnecting_.store(false);
    }
  }
  // Anything else is ignored without a word.
}

void IPCServer::broadcastEvents(std::stop_token st, EventQueue& events) {
  for (;;) {
    auto se = events.Take(st);
    if (!se) return;
    if (opts_.onEvent) opts_.onEvent(*se);
    ipc::Event evt{.Event = std::string(ipc::EventState), .State = se->State, .Server = se->Server,
                   .SessionID = se->SessionID};
    if (!se->Error.empty()) {
      evt.Event = std::string(ipc::EventError);
      evt.Message = se->Error;
    }
    std::vector<std::shared_ptr<Client>> targets;
    {
      std::lock_guard lock(clientsMu_);
      targets.reserve(clients_.size());
      for (auto& [_, c] : clients_) targets.push_back(c);
    }
    for (auto& c : targets) sendEvent(*c, evt);
  }
}

void IPCServer::sendEvent(Client& c, const ipc::Event& evt) {
  std::string line = ipc::EncodeEvent(evt);
  line.push_back('\n');
  // Whoever holds the lock is in one write, which gives up within the
  // write limit, so this wait is bounded too; after a drop nothing waits.
  std::lock_guard lock(c.writeMu);
  writeLine(c, line);
}

// The state is read under the client's send lock: a state read before a
// change whose broadcast is written first would otherwise follow that
// broadcast and leave the client on the older state. Every change is
// made before its event is queued, so any broadcast that follows this
// line is of this state or a newer one.
void IPCServer::sendState(Client& c, std::string_view event) {
  std::lock_guard lock(c.writeMu);
  std::string line = ipc::EncodeEvent(ipc::Event{.Event = std::string(event), .State = manager_.State()});
  line.push_back('\n');
  if (opts_.beforeStateLine) opts_.beforeStateLine();
  writeLine(c, line);
}

// Called with c.writeMu held.
void IPCServer::writeLine(Client& c, const std::string& line) {
  if (c.closed || c.dropped) return;
  auto st = c.conn->Write(base::ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  // Other write failures mean the client has gone; its task notices the
  // end of its stream and removes it.
  if (!st && st.error().Is(base::ErrTimeout())) drop(c);
}

// Called with c.writeMu held and c open.
void IPCServer::drop(Client& c) {
  if (c.dropped) return;
  c.dropped = true;
  base::Logf("[vantelsvc] ipc: dropping a client that has not read for {} ms", opts_.writeLimit.count());
  // Its task sees the end of its stream, removes it and closes it.
  c.conn->Shutdown();
}

}  // namespace service
