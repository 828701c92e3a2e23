// The program's life as a system service: what the service manager drives
// while it runs (dispatcher, control requests, status reports), the
// administrative operations behind the command-line verbs, and the system
// event log. On Linux the service manager is systemd and the event log is
// syslog.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

inline constexpr std::string_view kServiceName = "vantelsvc";
inline constexpr std::string_view kServiceDisplayName = "VANTEL VPN Service";
inline constexpr std::string_view kServiceDescription = "Manages the VANTEL VPN tunnel and exposes IPC for the UI.";

enum class SvcState { StartPending, Running, StopPending, Stopped };

// Control codes as the service manager numbers them.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

struct ServiceStatus {
  SvcState State = SvcState::StartPending;
  bool AcceptsStopShutdown = false;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
  uint32_t ExitCode = 0;
  // ExitCode is the service's own code, not a system error code.
  bool ServiceSpecific = false;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ChangeRequest {
  uint32_t Cmd = 0;
  ServiceStatus CurrentStatus;
};

// The stream of control requests; Next waits for one and gives nullopt
// once the stream has ended.
class ControlRequests {
 public:
  virtual ~ControlRequests() = default;
  virtual std::optional<ChangeRequest> Next() = 0;
};

using StatusSink = std::function<void(const ServiceStatus&)>;

struct ExecuteResult {
  bool hasServiceExitCode = false;
  uint32_t exitCode = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual ExecuteResult Execute(const std::vector<std::string>& args, ControlRequests& requests,
                                const StatusSink& status) = 0;
};

// Hands the calling thread to the service manager: runs handler.Execute on
// a thread of its own with the manager's control requests and returns when
// it has returned. Fails at once when the process was not started by the
// service manager.
base::Status RunServiceDispatcher(std::string_view name, ServiceHandler& handler);

// The verbs. Each returns the failure text that the command line prints
// after the verb's name.
base::Status installService();
base::Status uninstallService();
base::Status controlService(std::string_view verb);
// Makes sure the installed service restarts after a failure; failures are
// logged, never returned.
void applyRecoveryActions();

// The system's event log under one source.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Info(uint32_t id, std::string_view text) = 0;
  virtual void Warning(uint32_t id, std::string_view text) = 0;
  virtual void Error(uint32_t id, std::string_view text) = 0;
};
base::Result<std::unique_ptr<EventLog>> OpenEventLog(std::string_view source);

// A write to a connection that the peer has reset (the server's TLS socket,
// a pipe client) fails as an error instead of ending the process with the
// machine's routes changed. Call before any thread starts.
void IgnoreBrokenPipe();

// SIGINT and SIGTERM (the service manager's stop) taken as requests: Block
// must run before any thread starts, so that no thread gets them as
// signals; a StopSignals object then waits for them.
class StopSignals {
 public:
  static void Block();
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // The name of the signal that came ("SIGTERM"), or nullopt after Cancel.
  std::optional<std::string> Wait();
  void Cancel();

 private:
  int sigFd_ = -1;
  int wakeFd_ = -1;
};

}  // namespace platform
