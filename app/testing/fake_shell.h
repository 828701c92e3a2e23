// Test support: a shell that records what the app asks of it: the window's
// show/focus/restore/hide calls, events to the page, the tray's icon,
// tooltip and items, and the exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/shell.h"

namespace app::testing {

// Each override below records a word through Note and reports success, so a test sees the exact
// order of the app's calls. Showing a window leaves "show" in the list even if it was never
// hidden; no visible or focused state is modelled.
class FakeWindow final : public shell::Window {
 public:
  base::Status Show() override { return Note("show"); }
  base::Status SetFocus() override { return Note("focus"); }
  base::Status Unminimize() override { return Note("unminimize"); }
  base::Status Hide() override { return Note("hide"); }
  // A later handler replaces the earlier one, and an empty one removes it.
  void OnCloseRequested(std::function<bool()> h) override {
    std::lock_guard lock(mu);
    close_handler = std::move(h);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return calls_;
  }
  // What a click on the close button does: true when the close was cancelled.
  bool RequestClose() {
    // The handler is copied out and called after the lock is released. A handler that hides this
    // window enters Note, which takes mu again; calling it under the lock would deadlock, as
    // std::mutex is not recursive.
    std::function<bool()> h;
    {
      std::lock_guard lock(mu);
      h = close_handler;
    }
    // With no handler installed nothing cancels the close, hence false.
    return h ? h() : false;
  }

  std::mutex mu;
  std::function<bool()> close_handler;  // guarded by mu

 private:
  base::Status Note(const char* what) {
    std::lock_guard lock(mu);
    calls_.push_back(what);
    return {};
  }
  std::vector<std::string> calls_;  // guarded by mu
};

class FakeMenuItem final : public shell::MenuItem {
 public:
  FakeMenuItem(std::string id, std::string text, bool enabled) : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  // No lock is needed, and a reference may be returned, because id_ is const.
  const std::string& id() const override { return id_; }
  base::Status SetText(std::string_view t) override {
    std::lock_guard lock(mu_);
    text_ = t;
    return {};
  }
  base::Status SetEnabled(bool e) override {
    std::lock_guard lock(mu_);
    enabled_ = e;
    return {};
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool enabled() {
    std::lock_guard lock(mu_);
    return enabled_;
  }

 private:
  const std::string id_;
  std::mutex mu_;
  std::string text_;  // guarded by mu_
  bool enabled_;      // guarded by mu_
};

class FakeMenu final : public shell::Menu {
 public:
  explicit FakeMenu(std::vector<std::shared_ptr<shell::MenuItem>> items) : items(std::move(items)) {}
  // In the order the app passed them. Unguarded, as nothing here changes the list after
  // construction.
  std::vector<std::shared_ptr<shell::MenuItem>> items;
};

class FakeTray final : public shell::TrayIcon {
 public:
  // The parameter is moved from first, so icon_ and tooltip_ are copied from the options member
  // instead. This relies on options being declared before them, since members are initialised in
  // declaration order.
  explicit FakeTray(shell::TrayOptions o) : options(std::move(o)), icon_(options.icon), tooltip_(options.tooltip) {}
  base::Status SetIcon(const shell::Icon& i) override {
    std::lock_guard lock(mu_);
    icon_ = i;
    // Counts calls, not changes: setting the same icon twice adds two. The icon given at creation
    // is not counted, so a new tray starts at 0.
    ++icon_sets_;
    return {};
  }
  base::Status SetTooltip(std::string_view t) override {
    std::lock_guard lock(mu_);
    tooltip_ = t;
    return {};
  }
  base::Status SetVisible(bool v) override {
    std::lock_guard lock(mu_);
    visible_ = v;
    return {};
  }
  bool visible() {
    std::lock_guard lock(mu_);
    return visible_;
  }
  shell::Icon icon() {
    std::lock_guard lock(mu_);
    return icon_;
  }
  std::string tooltip() {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  int icon_sets() {
    std::lock_guard lock(mu_);
    return icon_sets_;
  }

  // The values the tray was created with; the setters change icon_ and tooltip_ and leave these
  // alone. Being const, they can be read without mu_, as GetTray does with the id.
  const shell::TrayOptions options;

 private:
  std::mutex mu_;
  shell::Icon icon_;     // guarded by mu_
  std::string tooltip_;  // guarded by mu_
  int icon_sets_ = 0;    // guarded by mu_
  bool visible_ = true;  // guarded by mu_
};

struct EmittedEvent {
  std::string name;
  nlohmann::json payload;
};

// The app gets base-class pointers from the Create calls, while the inspection methods hand tests
// the same objects under their fake types, so a test can read back what the app set. One mutex
// guards the records, and cv_ wakes the two Wait methods.
class FakeShell final : public shell::Shell {
 public:
  FakeShell() : window(std::make_shared<FakeWindow>()) {}

  std::shared_ptr<shell::Window> GetWindow(std::string_view label) override {
    // Any label but "main" gives null, and so does "main" once a test clears has_window.
    return label == "main" && has_window ? window : nullptr;
  }
  base::Status Emit(std::string_view event, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), payload});
    }
    // Notified after the lock is released, so a woken waiter does not at once block on mu_.
    cv_.notify_all();
    return {};
  }
  base::Result<std::shared_ptr<shell::MenuItem>> CreateMenuItem(std::string id, std::string text, bool enabled) override {
    // Refused before anything is recorded, so the id appears in neither item_order_ nor items_.
    if (fail_menu_items) return base::Fail("menu item refused");
    auto item = std::make_shared<FakeMenuItem>(id, text, enabled);
    std::lock_guard lock(mu_);
    item_order_.push_back(id);
    // A repeated id replaces the item here but is listed again in item_order_: creating "a", "b",
    // "a" leaves two items and an order of three.
    items_[id] = item;
    return std::shared_ptr<shell::MenuItem>(item);
  }
  base::Result<std::shared_ptr<shell::Menu>> CreateMenu(std::vector<std::shared_ptr<shell::MenuItem>> items) override {
    auto m = std::make_shared<FakeMenu>(std::move(items));
    std::lock_guard lock(mu_);
    // The latest menu is the one kept for inspection.
    menu_ = m;
    return std::shared_ptr<shell::Menu>(m);
  }
  base::Result<std::shared_ptr<shell::TrayIcon>> CreateTray(shell::TrayOptions options) override {
    auto t = std::make_shared<FakeTray>(std::move(options));
    std::lock_guard lock(mu_);
    // One tray is remembered. A second creation replaces it, and GetTray then no longer finds the
    // first by its id if the ids differ.
    tray_ = t;
    return std::shared_ptr<shell::TrayIcon>(t);
  }
  std::shared_ptr<shell::TrayIcon> GetTray(std::string_view id) override {
    std::lock_guard lock(mu_);
    return tray_ && tray_->options.id == id ? tray_ : nullptr;
  }
  base::Result<std::string> ResourceDir() override {
    // An empty folder stands for a failed lookup, which is the state of a new FakeShell until a
    // test sets resource_dir.
    if (resource_dir.empty()) return base::Fail("no resource folder");
    return resource_dir;
  }
  std::optional<shell::Icon> DefaultWindowIcon() override { return default_icon; }
  void Exit(int code) override {
    {
      std::lock_guard lock(mu_);
      // The process goes on and the caller gets control back, so code after an exit request still
      // runs in a test, and repeated exits all appear in the list.
      exits_.push_back(code);
      exit_time_ = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
  }

  // Inspection.
  std::shared_ptr<FakeTray> tray() {
    std::lock_guard lock(mu_);
    return tray_;
  }
  std::shared_ptr<FakeMenu> menu() {
    std::lock_guard lock(mu_);
    return menu_;
  }
  std::shared_ptr<FakeMenuItem> item(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }
  std::vector<std::string> item_creation_order() {
    std::lock_guard lock(mu_);
    return item_order_;
  }
  std::vector<EmittedEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<int> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }
  // Waits for the first exit; its time, or nullopt when the limit passed.
  std::optional<std::chrono::steady_clock::time_point> WaitForExit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping, so an exit that came before this call is found at
    // once.
    if (!cv_.wait_for(lock, limit, [&] { return !exits_.empty(); })) return std::nullopt;
    return exit_time_;
  }
  // n is the total since the shell was made, not the number still to come. With 3 events recorded,
  // waiting for 3 returns true immediately; to wait for one more, pass 4. False means the limit
  // passed with fewer.
  bool WaitForEvents(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }

  // Set up by tests.
  std::shared_ptr<FakeWindow> window;
  // This and the other settings here are read without mu_, so set them before other threads use
  // the shell.
  bool has_window = true;
  bool fail_menu_items = false;
  std::string resource_dir;
  std::optional<shell::Icon> default_icon;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<FakeMenuItem>> items_;  // guarded by mu_
  std::vector<std::string> item_order_;                          // guarded by mu_
  std::shared_ptr<FakeMenu> menu_;                               // guarded by mu_
  std::shared_ptr<FakeTray> tray_;                               // guarded by mu_
  std::vector<EmittedEvent> events_;                             // guarded by mu_
  std::vector<int> exits_;                                       // guarded by mu_
  std::chrono::steady_clock::time_point exit_time_;              // guarded by mu_
};

}  // namespace app::testing
