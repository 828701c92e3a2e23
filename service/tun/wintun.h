// Loading the wintun library and the few system facilities the adapter
// needs around it. One implementation per platform (wintun_posix.cpp here).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "service/tun/wintun_api.h"

namespace tun {

// The library's file name ("libwintun.so" here, "wintun.dll" on Windows).
const char* WintunLibraryName();

// The program's own folder, then the system folder; nowhere else.
std::vector<std::string> DefaultLibraryFolders();

// Loads the library from the first folder that has it and checks that it
// exports every function of the table. Errors: "Error loading %v DLL: %w"
// around "Unable to load library: %w"; "Error getting %v address: %w".
base::Result<std::shared_ptr<const WintunFunctions>> LoadWintunFrom(const std::vector<std::string>& folders);

// The process-wide table: loaded at first use from DefaultLibraryFolders(),
// with the driver's log routed to the service log. A failed load is tried
// again on the next call.
base::Result<std::shared_ptr<const WintunFunctions>> DefaultWintun();

// The interface index of the adapter with this LUID (the shim's LUID is
// its device's index).
base::Result<uint32_t> InterfaceIndexOf(uint64_t luid);
// Sets the largest IPv4 packet the system sends through the adapter with
// this interface index (on Windows with netsh, for the active session only).
// The Linux stand-in keeps its device's own.
base::Status SetAdapterMtu(base::ProcessRunner& runner, uint32_t index, uint32_t mtu);

// The calling thread's last system error, and an error value for a code.
uint32_t LastSystemError();
base::Error SystemError(uint32_t code);

// An event the adapter signals to wake its own reader when it closes.
class WakeEvent {
 public:
  static base::Result<std::unique_ptr<WakeEvent>> Create();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  void Signal();

  // Waits without time limit until the driver's read-wait event or this
  // event is signalled. True: this event (the adapter is closing).
  base::Result<bool> WaitWith(void* readWaitEvent);

 private:
  explicit WakeEvent(intptr_t h) : handle_(h) {}
  intptr_t handle_;
};

}  // namespace tun
