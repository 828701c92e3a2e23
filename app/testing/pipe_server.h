// Test support: a Unix-socket server that plays the service on the control
// pipe. Each new client first gets the greeting (unless the server is told
// to hang), command lines are recorded, and raw lines can be broadcast.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace app::testing {

class FakeService {
 public:
  explicit FakeService(std::string path);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  const std::string& path() const { return path_; }
  // The bytes written to each new client first; nullopt: write nothing.
  void SetGreeting(std::optional<std::string> bytes);
  // Runs for every command line received (on the client's thread).
  void OnCommand(std::function<void(const std::string& line)> f);
  // Writes bytes to every connected client.
  void Broadcast(const std::string& bytes);
  // Ends every open connection.
  void CloseAll();

  std::vector<std::string> commands();
  int connections();
  bool WaitForCommands(size_t n, std::chrono::milliseconds limit);
  bool WaitForConnections(int n, std::chrono::milliseconds limit);

 private:
  void Serve(int fd);

  std::string path_;
  int listen_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> greeting_ = std::string("{\"event\":\"state\",\"state\":\"disconnected\"}\n");  // guarded by mu_
  std::function<void(const std::string&)> on_command_;  // guarded by mu_
  std::vector<std::string> commands_;                    // guarded by mu_
  std::vector<int> clients_;                             // guarded by mu_
  int connections_ = 0;                                  // guarded by mu_
  bool stopping_ = false;                                // guarded by mu_
  std::vector<std::thread> workers_;                     // guarded by mu_
  std::thread acceptor_;
};

}  // namespace app::testing
