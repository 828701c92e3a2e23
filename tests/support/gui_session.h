// Test support for the window's tests: a private X display (Xvfb), a private
// session bus, a window manager and a tray host, and the programs a test
// starts inside them. Every process started here carries a marker in its
// environment, so that whatever it starts in turn (the app's WebKit
// processes, services the bus activates) can be found by a process listing
// and nothing outlives the session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace testsupport {

using Env = std::map<std::string, std::string>;

// A program started with an environment of its own; its standard output and
// error go to one log file. Killed and reaped on destruction.
class Proc {
 public:
  // pass_fd, when given, becomes the program's descriptor 3.
  static base::Result<std::unique_ptr<Proc>> Start(std::string name, const std::vector<std::string>& argv,
                                                   const Env& env, const std::string& log_path, int pass_fd = -1);
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  const std::string& log_path() const { return log_path_; }

  // The exit status once the program has ended (128 + N for signal N);
  // nullopt while it runs after the time limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool Running();
  void Signal(int sig);
  // SIGTERM, up to grace for the end, then SIGKILL; answers the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

  // The lines of the log so far.
  std::vector<std::string> LogLines() const;
  // Waits until a log line at index >= from contains text; answers its index.
  std::optional<size_t> WaitForLog(const std::string& text, std::chrono::milliseconds limit, size_t from = 0) const;

 private:
  Proc(std::string name, pid_t pid, std::string log_path)
      : name_(std::move(name)), pid_(pid), log_path_(std::move(log_path)) {}
  std::string name_;
  pid_t pid_;
  std::string log_path_;
  std::optional<int> status_;
};

// What a short helper program printed, and how it ended.
struct RunOutput {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv with env to its end, at most limit long (then killed: error).
base::Result<RunOutput> RunCapture(const std::vector<std::string>& argv, const Env& env,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// A process found by the process listing.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string name;  // the first 15 bytes of the program's name, as the kernel keeps it
  std::string cmdline;
};

// Every live (non-zombie) process whose environment holds name=value.
std::vector<ProcInfo> ProcessesWithEnv(const std::string& name, const std::string& value);
// The live children of pid.
std::vector<ProcInfo> ChildrenOf(pid_t pid);

// Resident and proportional set size of one process, in KiB, from
// /proc/PID/smaps_rollup.
struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
};
base::Result<Memory> MemoryOf(pid_t pid);

struct Geometry {
  int x = 0;  // the window's inner area on the screen
  int y = 0;
  int width = 0;
  int height = 0;
  std::string map_state;  // "IsViewable", "IsUnmapped" or "IsUnviewable"
  bool viewable() const { return map_state == "IsViewable"; }
};

struct SizeHints {
  std::optional<std::pair<int, int>> min;
  std::optional<std::pair<int, int>> max;
};

using WindowId = unsigned long;

struct GuiSessionOptions {
  bool window_manager = true;  // openbox: close, minimise and focus as users see them
  bool tray = true;            // trayer, the tray host, in the top right corner
};

class GuiSession {
 public:
  // Where the tray host sits: its panel spans [tray_x, tray_x + tray_width)
  // at the top of the screen, tray_height high.
  static constexpr int kScreenWidth = 1280;
  static constexpr int kScreenHeight = 1024;
  static constexpr int kTrayWidth = 96;
  static constexpr int kTrayHeight = 32;
  static constexpr int kTrayX = kScreenWidth - kTrayWidth;

  static base::Result<std::unique_ptr<GuiSession>> Start(GuiSessionOptions options = {});
  ~GuiSession();
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  // A private folder of this session, removed with it.
  const std::string& dir() const { return dir_; }

  // The environment of a program in the session: the test's own, with
  // DISPLAY, the bus, the marker and extra on top.
  Env ChildEnv(const Env& extra = {}) const;
  // Starts a program in the session; the session stops it at the latest.
  // Its output goes to <dir>/<name>.log.
  base::Result<Proc*> Spawn(const std::string& name, const std::vector<std::string>& argv, const Env& extra = {});
  // Runs a helper (xdotool, xwininfo, ...) in the session to its end.
  base::Result<RunOutput> Run(const std::vector<std::string>& argv,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Stops every program of the session, in reverse order of start, then
  // looks for processes that still carry the marker, kills them and answers
  // them (empty: nothing stayed). The destructor calls it when a test did
  // not.
  std::vector<ProcInfo> Stop();
  // Processes that carry the session's marker now.
  std::vector<ProcInfo> Processes() const;

  // --- windows ---
  // Windows by exact name and class (an empty text matches any); visible
  // ones only when asked. Windows embedded in the tray host are left out.
  std::vector<WindowId> FindWindows(const std::string& name, const std::string& wm_class, bool only_visible) const;
  // Waits until exactly one window matches; answers it.
  base::Result<WindowId> WaitForWindow(const std::string& name, const std::string& wm_class, bool only_visible,
                                       std::chrono::milliseconds limit) const;
  base::Result<Geometry> GetGeometry(WindowId w) const;
  base::Result<SizeHints> NormalHints(WindowId w) const;
  // The ICCCM WM_STATE of a managed window: "Normal", "Iconic" or "Withdrawn".
  base::Result<std::string> WmState(WindowId w) const;
  // The window that holds the keyboard focus (a top-level's child included).
  base::Result<WindowId> FocusWindow() const;
  // True when the focus is on w or inside it.
  bool HasFocus(WindowId w) const;
  // trayer's panel, which holds the tray icons.
  std::optional<WindowId> FindTrayPanel() const;
  // The windows the tray host embeds (one per tray icon).
  std::vector<WindowId> TrayIcons() const;
  // Pop-up menus on the screen now (mapped override-redirect windows of
  // the popup or drop-down menu type).
  std::vector<std::pair<WindowId, Geometry>> Menus() const;

  // --- input ---
  base::Status Click(int x, int y, int button = 1) const;
  // Keys (xdotool's names, e.g. "alt+F4") as if typed: to the window with
  // the focus, and seen by the window manager first.
  base::Status KeyToFocus(const std::string& keys) const;
  base::Status Minimize(WindowId w) const;
  base::Status Activate(WindowId w) const;

  // --- pictures ---
  // A PNG of the whole screen, or of the area given, into the artefact
  // folder; answers its path.
  base::Result<std::string> Screenshot(const std::string& name, std::optional<Geometry> area = std::nullopt) const;
  // How many pixels of two pictures of one size differ by more than a few
  // per cent of colour (ImageMagick's compare).
  base::Result<long> DifferingPixels(const std::string& a, const std::string& b) const;

 private:
  GuiSession() = default;
  base::Status Boot(const GuiSessionOptions& options);

  std::string marker_;
  std::string dir_;
  std::string display_;
  std::string bus_address_;
  std::vector<std::unique_ptr<Proc>> procs_;
  bool stopped_ = false;
};

// The folder for the window tests' pictures (VANTEL_ARTEFACT_DIR overrides
// the build's <build>/test-artefacts/gui); made when missing.
std::string ArtefactDir();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Polls cond every 50 ms until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit);

}  // namespace testsupport
