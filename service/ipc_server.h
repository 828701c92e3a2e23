// The control pipe server: accepts local clients, reads their command
// lines, hands the commands to the connection manager, answers on the same
// connection, and sends every state event to all connected clients.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "ipc/control.h"
#include "platform/pipe.h"
#include "service/event_queue.h"
#include "service/manager.h"

namespace service {

struct IPCServerOptions {
  std::string pipePath = platform::DefaultPipePath();
  // A client that has not taken a line within this time is dropped, so
  // it cannot hold up the broadcast to the others.
  std::chrono::milliseconds writeLimit{2000};
  // Longest pause between retries of a failing accept.
  std::chrono::milliseconds maxAcceptBackoff{5000};
  // Clients served at once; a client beyond them is closed at once (each
  // costs a thread, and any local user may open connections).
  size_t maxClients = 256;
  // Clients of one local account served at once, well below maxClients,
  // so that no user can take every place and lock the others out.
  size_t maxClientsPerUser = 32;
  // Called by the broadcast task for each state event before it is sent
  // (direct mode logs them).
  std::function<void(const StateEvent&)> onEvent;
  // For tests: runs between reading the state for a client's state line and
  // writing that line, where a change of state must not overtake the line.
  std::function<void()> beforeStateLine;
};

// Created once per process; the manager is shared, not owned. Run serves
// on the caller's thread; Close may come from any thread.
class IPCServer {
 public:
  explicit IPCServer(Manager& manager, IPCServerOptions opts = {});
  // Closes, ends every client and task, and waits for them.
  ~IPCServer();
  IPCServer(const IPCServer&) = delete;
  IPCServer& operator=(const IPCServer&) = delete;

  // Creates the pipe now, so a start can fail on a name that is taken
  // instead of serving nobody. Run creates it on its own when not yet done.
  base::Status Listen();
  // Serves until Close. events is the manager's queue; the broadcast task
  // keeps delivering it after Run returns, until destruction.
  void Run(EventQueue& events);
  // Stops accepting: a pending wait for a client fails and Run returns.
  // Connected clients and the broadcast stay until the process ends.
  void Close();

 private:
  struct Client {
    std::unique_ptr<platform::PipeConn> conn;
    std::mutex writeMu;    // serializes sends; held across one line's write (taken before the manager's lock)
    bool closed = false;   // guarded by writeMu: conn closed by its task
    bool dropped = false;  // guarded by writeMu: stopped reading, shut down once
  };
  // A thread of the server (client or disconnect task) and whether it has
  // ended, so finished ones are joined as new ones start.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  base::Status listenLocked();  // mu_ held
  base::Result<std::unique_ptr<platform::PipeConn>> accept();
  void handleClient(const std::shared_ptr<Client>& c);
  void handleLine(const std::shared_ptr<Client>& c, std::string_view line);
  void dispatch(const std::shared_ptr<Client>& c, const ipc::Command& cmd);
  void broadcastEvents(std::stop_token st, EventQueue& events);
  void sendEvent(Client& c, const ipc::Event& evt);
  // An event that carries the manager's state ("state" or "status").
  void sendState(Client& c, std::string_view event);
  void writeLine(Client& c, const std::string& line);
  void drop(Client& c);
  // False (and fn dropped) when no thread can be started.
  bool startTask(std::function<void()> fn, std::string* why = nullptr);
  bool startBroadcast(EventQueue& events);
  // A client turned away: logged at most once a second, with the count.
  void refuse(std::string_view why);
  // Takes one of the user's places; false when all are taken.
  bool claimUserPlace(const std::string& user);
  void releaseUserPlace(const std::string& user);

  Manager& manager_;
  const IPCServerOptions opts_;

  std::mutex mu_;
  std::condition_variable quitCv_;
  bool quit_ = false;                                   // guarded by mu_; set once by Close
  std::unique_ptr<platform::PipeListener> listener_;    // guarded by mu_ (creation); made by accept

  std::mutex clientsMu_;
  std::map<Client*, std::shared_ptr<Client>> clients_;  // guarded by clientsMu_: the registry

  std::mutex tasksMu_;
  std::list<Task> tasks_;  // guarded by tasksMu_
  std::jthread broadcast_;  // started by Run

  std::atomic<size_t> served_{0};         // client tasks started and not yet ended
  std::mutex usersMu_;
  std::map<std::string, size_t> perUser_;  // guarded by usersMu_: clients served, by account
  std::atomic<bool> disconnecting_{false};  // a disconnect task is in flight
  // Used by the accept loop only.
  size_t refusedSinceLog_ = 0;
  std::chrono::steady_clock::time_point lastRefusalLog_{};
};

}  // namespace service
