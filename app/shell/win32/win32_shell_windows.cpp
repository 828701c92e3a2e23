/*
 * Runs one top-level window with a web view in it, tray icons and their menus, all tied together
 * by a shared Core. Work from other threads goes through Core: Post queues a function and wakes
 * the window with a message, Call also waits for the result, and WndProc runs the queue on the
 * window's thread. State kept to that thread needs no lock. Page messages go through OnPageMessage
 * to page_call, and the answers return as scripts through the same queue. Window, item and tray
 * objects hold Core weakly and fail once it is gone.
 */
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/log.h"
#include "app/shell/page_message.h"
#include "app/shell/win32/webview.h"
#include "app/shell/win32/win32_shell.h"
#include "base/gotext.h"
#include "platform/windows/win_text.h"

namespace app::shell {
namespace {

using platform::win::Widen;

constexpr wchar_t kMainClass[] = L"VantelUiMain";
constexpr UINT kCallMessage = WM_APP + 1;  // run the queued calls
constexpr UINT kTrayMessage = WM_APP + 2;  // the notification-area icon's events
// Menu commands count up from here: the item at index 2 gets id 102, and WM_COMMAND subtracts 100
// to find it again. Lower ids are left to DefWindowProcW.
constexpr UINT kFirstMenuCommand = 100;
constexpr int kLogicalWidth = 420;
constexpr int kLogicalHeight = 720;
// PlaceMain measures the frame with this same style; if the window were created with another, its
// client area would miss the wanted size.
constexpr DWORD kMainStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;

// An icon made from an .ico file's bytes: the image nearest to size.
HICON IconFromIco(const std::vector<uint8_t>& ico, int size) {
  // The image count is at offset 4 and 16-byte entries follow from offset 6. The caller owns the
  // icon returned and must destroy it. Null means that no entry was usable or that Windows refused
  // the bytes.
  if (ico.size() < 6) return nullptr;
  const auto u16 = [&](size_t o) { return static_cast<unsigned>(ico[o] | (ico[o + 1] << 8)); };
  const auto u32 = [&](size_t o) { return u16(o) | (u16(o + 2) << 16); };
  const unsigned count = u16(4);
  // best is the byte offset of the chosen entry, not its index. For size 20 and images of 16, 32
  // and 48, 16 is taken first, 32 replaces it as big enough, and 48 loses to the smaller 32. For
  // size 64 each bigger image wins and 48 remains.
  int best = -1, best_w = 0;
  // The second test stops at the end of the data when count promises more entries than are there:
  // in 40 bytes, two entries end at 22 and 38, and a third would end at 54.
  for (unsigned i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    const size_t e = 6 + 16 * i;
    // The width is a single byte, so 256 is stored as 0.
    const int w = ico[e] == 0 ? 256 : ico[e];
    const uint32_t len = u32(e + 8), off = u32(e + 12);
    // Comparing len with what is left after off avoids the sum off + len, which could wrap in 32
    // bits. In 1000 bytes, offset 900 with length 200 is skipped, as only 100 are left.
    if (off > ico.size() || len > ico.size() - off) continue;
    // The smallest image at least as big as wanted, else the biggest.
    const bool better = best < 0 || (w >= size && (best_w < size || w < best_w)) || (best_w < size && w > best_w);
    if (better) {
      best = static_cast<int>(e);
      best_w = w;
    }
  }
  if (best < 0) return nullptr;
  const uint32_t len = u32(best + 8), off = u32(best + 12);
  return ::CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + off), len, TRUE, 0x00030000, size, size,
                                    LR_DEFAULTCOLOR);
}

class Win32MenuItem;
class Win32Tray;

}  // namespace

// Must be owned by a shared_ptr, since shared_from_this is used. Other threads reach the
// window-thread fields through Call. mu covers only the queue and closed, and is not held while a
// queued function runs.
struct Win32Shell::Core : std::enable_shared_from_this<Win32Shell::Core> {
  Win32ShellOptions opts;
  HWND main = nullptr;
  DWORD thread = 0;
  UINT taskbar_created = 0;
  std::unique_ptr<WebView> web_view;
  std::optional<base::Status> web_view_ready;
  PageCall page_call;
  std::stop_source page_calls;
  std::function<bool()> on_close;  // window thread only
  std::shared_ptr<Window> window;
  std::vector<std::shared_ptr<Win32Tray>> trays;  // window thread only
  std::optional<int> exit_code;                    // window thread only
  bool tray_v4 = true;                             // window thread only: the host speaks version 4

  std::mutex mu;
  std::deque<std::function<void()>> calls;  // guarded by mu
  bool closed = false;                      // guarded by mu

  bool OnWindowThread() const { return ::GetCurrentThreadId() == thread; }

  // Queues fn for the window thread; false once the shell is closed.
  bool Post(std::function<void()> fn) {
    {
      // closed is tested and fn queued under one lock, so once Close has set the flag no call can
      // slip in behind its last RunCalls.
      std::lock_guard lock(mu);
      if (closed) return false;
      calls.push_back(std::move(fn));
    }
    ::PostMessageW(main, kCallMessage, 0, 0);
    return true;
  }

  // Runs fn on the window thread and waits for it.
  base::Status Call(std::function<base::Status()> fn) {
    // The window thread would wait for itself for ever, so there fn runs at once, ahead of calls
    // already queued and even after Close.
    if (OnWindowThread()) return fn();
    // std::function must be copyable and a promise is not, hence the shared_ptr. Call returns only
    // after fn has run, so callers may pass lambdas that capture their locals by reference.
    auto done = std::make_shared<std::promise<base::Status>>();
    auto result = done->get_future();
    if (!Post([fn = std::move(fn), done] { done->set_value(fn()); })) return base::Fail("the window is closed");
    return result.get();
  }

  void RunCalls() {
    for (;;) {
      std::function<void()> fn;
      {
        // The lock is dropped before fn runs, so fn may Post more work, which this same loop picks
        // up. One message can empty the queue, and later ones then find nothing to do.
        std::lock_guard lock(mu);
        if (calls.empty()) return;
        fn = std::move(calls.front());
        calls.pop_front();
      }
      fn();
    }
  }

  // Queues even on the window thread, so the script does not run inside the handler that asked for
  // it. After Close it is dropped.
  void RunScript(std::string script) {
    Post([self = shared_from_this(), script = std::move(script)] {
      if (self->web_view) self->web_view->ExecuteScript(script);
    });
  }

  void OnPageMessage(const std::string& text);
  void OnTray(UINT event, size_t which);
  LRESULT WndProc(HWND h, UINT msg, WPARAM w, LPARAM l);
};

namespace {

// Core owns this object, so the way back is a weak pointer; a shared one would keep both alive for
// ever.
class MainWindow final : public Window {
 public:
  explicit MainWindow(std::weak_ptr<Win32Shell::Core> core) : core_(std::move(core)) {}
  base::Status Show() override {
    return Do([](HWND h) { ::ShowWindow(h, SW_SHOW); });
  }
  base::Status SetFocus() override {
    return Do([](HWND h) {
      ::SetForegroundWindow(h);
      ::SetFocus(h);
    });
  }
  base::Status Unminimize() override {
    return Do([](HWND h) {
      if (::IsIconic(h)) ::ShowWindow(h, SW_RESTORE);
    });
  }
  base::Status Hide() override {
    return Do([](HWND h) { ::ShowWindow(h, SW_HIDE); });
  }
  void OnCloseRequested(std::function<bool()> handler) override {
    auto c = core_.lock();
    if (!c) return;
    (void)c->Call([&]() -> base::Status {
      c->on_close = std::move(handler);
      return {};
    });
  }

 private:
  base::Status Do(std::function<void(HWND)> fn) {
    auto c = core_.lock();
    if (!c) return base::Fail("the window is closed");
    return c->Call([&]() -> base::Status {
      // The shell's destructor sets main to null, but a caller may hold Core a little longer.
      if (c->main == nullptr) return base::Fail("the window is closed");
      fn(c->main);
      return {};
    });
  }
  std::weak_ptr<Win32Shell::Core> core_;
};

class Win32MenuItem final : public MenuItem {
 public:
  Win32MenuItem(std::weak_ptr<Win32Shell::Core> core, std::string id, std::string text, bool enabled)
      : core_(std::move(core)), id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}
  const std::string& id() const override { return id_; }
  // The menu is built when it opens, from what the items hold now; a change
  // still waits for the window thread, as on every backend.
  base::Status SetText(std::string_view text) override {
    return Do([&] { text_ = std::string(text); });
  }
  base::Status SetEnabled(bool enabled) override {
    return Do([&] { enabled_ = enabled; });
  }
  // Window thread only.
  const std::string& text() const { return text_; }
  bool enabled() const { return enabled_; }

 private:
  base::Status Do(std::function<void()> fn) {
    auto c = core_.lock();
    if (!c) return base::Fail("the window is closed");
    return c->Call([&]() -> base::Status {
      fn();
      return {};
    });
  }
  std::weak_ptr<Win32Shell::Core> core_;
  const std::string id_;
  std::string text_;  // window thread
  bool enabled_;      // window thread
};

class Win32Menu final : public Menu {
 public:
  explicit Win32Menu(std::vector<std::shared_ptr<MenuItem>> items) : items(std::move(items)) {}
  const std::vector<std::shared_ptr<MenuItem>> items;
};

// One notification-area icon. While added_ is false, changes are only stored and still count as
// success; the next Add sends them, because Data builds each request from the current fields.
class Win32Tray final : public TrayIcon {
 public:
  Win32Tray(std::weak_ptr<Win32Shell::Core> core, TrayOptions o, UINT uid)
      : core_(std::move(core)), opts_(std::move(o)), uid_(uid) {}
  ~Win32Tray() override {
    Remove();
    DestroyIconHandle();
  }

  base::Status SetIcon(const Icon& icon) override {
    return Do([&]() -> base::Status {
      // The new icon is made first, so bytes without a usable image leave the old one in place.
      HICON h = IconFromIco(icon.ico, ::GetSystemMetrics(SM_CXSMICON));
      if (h == nullptr) return base::Fail("the icon " + icon.name + " cannot be shown");
      if (icon_ != nullptr) ::DestroyIcon(icon_);
      icon_ = h;
      return Update(NIF_ICON);
    });
  }
  base::Status SetTooltip(std::string_view text) override {
    return Do([&]() -> base::Status {
      opts_.tooltip = std::string(text);
      return Update(NIF_TIP | NIF_SHOWTIP);
    });
  }
  base::Status SetVisible(bool visible) override {
    return Do([&]() -> base::Status {
      if (!visible) {
        Remove();
        return {};
      }
      return Add();
    });
  }

  // Window thread only, from here on.
  base::Status Add() {
    NOTIFYICONDATAW d = Data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    if (!::Shell_NotifyIconW(NIM_ADD, &d)) return base::Fail("the notification-area icon cannot be added");
    // The version can be set only once the icon exists. The answer is kept in Core because WndProc
    // must know how to split a tray message before it knows which tray it is for. A refusal is no
    // error: the older message form is then used.
    d.uVersion = NOTIFYICON_VERSION_4;
    const bool v4 = ::Shell_NotifyIconW(NIM_SETVERSION, &d);
    if (auto c = core_.lock()) c->tray_v4 = v4;
    added_ = true;
    return {};
  }
  void Remove() {
    if (!added_) return;
    NOTIFYICONDATAW d = Data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &d);
    added_ = false;
  }
  // Explorer started again: its notification area is new and empty.
  void Readd() {
    // Cleared first, so that a failed Add leaves the tray marked as absent and later changes are
    // not sent to an icon that is not there.
    added_ = false;
    (void)Add();
  }
  void InitIcon(const Icon& icon) { icon_ = IconFromIco(icon.ico, ::GetSystemMetrics(SM_CXSMICON)); }
  const TrayOptions& options() const { return opts_; }
  UINT uid() const { return uid_; }
  void DestroyIconHandle() {
    if (icon_ != nullptr) ::DestroyIcon(icon_);
    icon_ = nullptr;
  }

 private:
  NOTIFYICONDATAW Data(UINT flags) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    auto c = core_.lock();
    d.hWnd = c ? c->main : nullptr;
    d.uID = uid_;
    d.uFlags = flags;
    d.uCallbackMessage = kTrayMessage;
    d.hIcon = icon_;
    const std::wstring tip = Widen(opts_.tooltip);
    // A tip too long for szTip is cut to 127 characters and the ending zero.
    wcsncpy_s(d.szTip, tip.c_str(), _TRUNCATE);
    return d;
  }
  base::Status Update(UINT flags) {
    if (!added_) return {};
    NOTIFYICONDATAW d = Data(flags);
    if (!::Shell_NotifyIconW(NIM_MODIFY, &d)) return base::Fail("the notification-area icon cannot be changed");
    return {};
  }
  base::Status Do(std::function<base::Status()> fn) {
    auto c = core_.lock();
    if (!c) return base::Fail("the window is closed");
    return c->Call(std::move(fn));
  }

  std::weak_ptr<Win32Shell::Core> core_;
  TrayOptions opts_;  // window thread
  const UINT uid_;
  HICON icon_ = nullptr;  // window thread
  bool added_ = false;    // window thread
};

LRESULT CALLBACK MainProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  auto* core = reinterpret_cast<Win32Shell::Core*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
    ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  // Messages that come before WM_NCCREATE has stored the pointer get the default handling, and so
  // does WM_NCCREATE itself, since core was read first. Later ones reach WndProc even while
  // CreateWindowExW is still running and Core's main is null.
  if (core == nullptr) return ::DefWindowProcW(h, msg, w, l);
  return core->WndProc(h, msg, w, l);
}

// The outer size for a client area of 420x720 logical pixels at dpi, centred
// on the work area of the window's monitor.
void PlaceMain(HWND h) {
  // The window must exist already, as its dpi and monitor are asked for; a dpi of 0 falls back to
  // 96. At 144 dpi the client area is 420 * 144 / 96 = 630 by 1080 pixels, and the frame is added
  // to that.
  const UINT dpi = ::GetDpiForWindow(h) ? ::GetDpiForWindow(h) : 96;
  RECT r{0, 0, MulDiv(kLogicalWidth, static_cast<int>(dpi), 96), MulDiv(kLogicalHeight, static_cast<int>(dpi), 96)};
  ::AdjustWindowRectExForDpi(&r, kMainStyle, FALSE, 0, dpi);
  const int width = r.right - r.left, height = r.bottom - r.top;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  ::GetMonitorInfoW(::MonitorFromWindow(h, MONITOR_DEFAULTTOPRIMARY), &mi);
  const RECT& wa = mi.rcWork;
  // In a work area 1920 wide that starts at 0, a window 640 wide lands at x = 640.
  const int x = wa.left + ((wa.right - wa.left) - width) / 2;
  const int y = wa.top + ((wa.bottom - wa.top) - height) / 2;
  ::SetWindowPos(h, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

LRESULT Win32Shell::Core::WndProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // taskbar_created is 0 until it is registered, and so is WM_NULL; the second test keeps that
  // message from adding the icons again.
  if (msg == taskbar_created && taskbar_created != 0) {
    for (auto& t : trays) t->Readd();
    return 0;
  }
  switch (msg) {
    case kCallMessage:
      RunCalls();
      return 0;
    // With a handler, true leaves the window as it is and false hides it. No branch passes the
    // message on, because DefWindowProcW would destroy the window.
    case WM_CLOSE:
      // The app decides; without a handler the window only hides.
      if (!on_close || on_close()) {
        if (!on_close) ::ShowWindow(h, SW_HIDE);
        return 0;
      }
      ::ShowWindow(h, SW_HIDE);
      return 0;
    case WM_SIZE:
      if (web_view) web_view->Resize(LOWORD(l), HIWORD(l));
      return 0;
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(l);
      ::SetWindowPos(h, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case kTrayMessage:
      // Version 4 of the notification area: the event and the icon in
      // lParam; before it (a host that refused version 4): the mouse
      // message in lParam and the icon in wParam.
      if (tray_v4) {
        OnTray(LOWORD(l), HIWORD(l));
      } else {
        // OnTray knows a right click only as WM_CONTEXTMENU, so the older form's WM_RBUTTONUP is
        // translated.
        OnTray(static_cast<UINT>(l) == WM_RBUTTONUP ? WM_CONTEXTMENU : static_cast<UINT>(l), static_cast<size_t>(w));
      }
      return 0;
    case WM_COMMAND: {
      const UINT cmd = LOWORD(w);
      if (cmd < kFirstMenuCommand) break;
      for (auto& t : trays) {
        auto* menu = dynamic_cast<Win32Menu*>(t->options().menu.get());
        const size_t i = cmd - kFirstMenuCommand;
        if (menu && i < menu->items.size() && t->options().on_menu) {
          t->options().on_menu(menu->items[i]->id());
          return 0;
        }
      }
      return 0;
    }
    default:
      break;
  }
  return ::DefWindowProcW(h, msg, w, l);
}

void Win32Shell::Core::OnTray(UINT event, size_t uid) {
  // This copy keeps the tray, and with it the options read below, alive while on_icon or the
  // menu's own message loop runs other code.
  std::shared_ptr<Win32Tray> tray;
  for (auto& t : trays) {
    if (t->uid() == uid) tray = t;
  }
  if (!tray) return;
  const TrayOptions& o = tray->options();
  auto* menu = dynamic_cast<Win32Menu*>(o.menu.get());
  const bool left = event == WM_LBUTTONUP || event == NIN_SELECT || event == NIN_KEYSELECT;
  if (left && o.on_icon && !o.menu_on_left_click) {
    // NIN_SELECT follows WM_LBUTTONUP for the same click: one event.
    if (event == WM_LBUTTONUP) {
      TrayIconEvent e;
      e.kind = TrayIconEvent::Kind::kClick;
      e.button = MouseButton::kLeft;
      e.state = ButtonState::kUp;
      o.on_icon(e);
    }
    return;
  }
  if ((event == WM_CONTEXTMENU || (left && o.menu_on_left_click)) && menu) {
    // The popup lives for one opening. The user's pick is not returned here but arrives as
    // WM_COMMAND, where the item is looked up again by its id.
    HMENU popup = ::CreatePopupMenu();
    for (size_t i = 0; i < menu->items.size(); ++i) {
      auto* item = static_cast<Win32MenuItem*>(menu->items[i].get());
      ::AppendMenuW(popup, MF_STRING | (item->enabled() ? 0 : MF_GRAYED),
                    kFirstMenuCommand + static_cast<UINT>(i), Widen(item->text()).c_str());
    }
    POINT pt{};
    ::GetCursorPos(&pt);
    // The menu closes when the user clicks elsewhere only if the window is
    // in front while it shows.
    ::SetForegroundWindow(main);
    ::TrackPopupMenu(popup, TPM_RIGHTBUTTON, pt.x, pt.y, 0, main, nullptr);
    ::PostMessageW(main, WM_NULL, 0, 0);
    ::DestroyMenu(popup);
  }
}

void Win32Shell::Core::OnPageMessage(const std::string& text) {
  auto resolve = [self = shared_from_this()](int64_t id, bool ok, const nlohmann::ordered_json& v) {
    self->RunScript(ResolveScript(id, ok, v));
  };
  auto msg = ReadPageMessage(text);
  if (!msg) {
    // A message that cannot be read but carries an id is still answered, with a failure. Without
    // an id there is nothing to answer, so at most the first 200 bytes go to the log.
    if (msg.error().id) return resolve(*msg.error().id, false, msg.error().why);
    const std::string shown = text.size() > 200 ? text.substr(0, 200) + "..." : text;
    Log("bad page message: " + msg.error().why + ": " + base::Quote(shown));
    return;
  }
  const int64_t id = msg->id;
  if (!page_call) return resolve(id, false, "the app is not ready");
  // The answer may come after the shell is gone; the weak pointer lets Core go first, and the
  // answer is then dropped. The token asks running commands to stop once Close is called.
  std::weak_ptr<Core> weak = shared_from_this();
  page_call(
      std::move(msg->cmd), std::move(msg->args),
      [weak, id](bool ok, const nlohmann::ordered_json& value) {
        if (auto c = weak.lock()) c->RunScript(ResolveScript(id, ok, value));
      },
      page_calls.get_token());
}

base::Result<std::unique_ptr<Win32Shell>> Win32Shell::Create(Win32ShellOptions options) {
  auto core = std::make_shared<Core>();
  core->opts = std::move(options);
  // OnWindowThread compares against this id, so Create must run on the thread that will run the
  // message loop.
  core->thread = ::GetCurrentThreadId();
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = MainProc;
  wc.hInstance = inst;
  wc.hIcon = ::LoadIconW(inst, MAKEINTRESOURCEW(1));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kMainClass;
  // A class already registered in this process is used again, not treated as a failure.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return base::Fail(base::Error::Wrap("the window class cannot be registered", platform::win::LastError()));
  }
  // The window gets a bare pointer to Core and does not own it, so it has to be destroyed before
  // Core goes, as the failure path below and the destructor do.
  core->main = ::CreateWindowExW(0, kMainClass, L"VANTEL VPN", kMainStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, inst, core.get());
  if (core->main == nullptr) {
    return base::Fail(base::Error::Wrap("the window \"main\" cannot be created", platform::win::LastError()));
  }
  PlaceMain(core->main);
  core->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  // Explorer runs without elevation; a copy started elevated (by the
  // installer) would otherwise never hear that the taskbar came back, and
  // its icon would stay lost after Explorer restarts.
  if (core->taskbar_created != 0) {
    ::ChangeWindowMessageFilterEx(core->main, core->taskbar_created, MSGFLT_ALLOW, nullptr);
  }
  core->window = std::make_shared<MainWindow>(core);
  if (!core->opts.without_web_view) {
    WebViewOptions wo;
    wo.parent = core->main;
    wo.user_data_dir = core->opts.data_dir;
    wo.flag_base = core->opts.flag_base;
    wo.dev_tools = core->opts.dev_tools;
    // Core owns the web view, which owns these functions; capturing Core by shared_ptr would close
    // a ring that is never freed.
    std::weak_ptr<Core> weak = core;
    wo.on_message = [weak](std::string text) {
      if (auto c = weak.lock()) c->OnPageMessage(text);
    };
    wo.on_ready = [weak](base::Status st) {
      if (auto c = weak.lock()) c->web_view_ready = std::move(st);
    };
    auto view = CreateWebView(std::move(wo));
    if (!view) {
      ::DestroyWindow(core->main);
      return base::Fail(view.error());
    }
    core->web_view = std::move(*view);
  } else {
    // With no web view there is nothing to wait for, so WaitForWebView succeeds at once.
    core->web_view_ready = base::Status{};
  }
  return std::unique_ptr<Win32Shell>(new Win32Shell(std::move(core)));
}

// Close first answers the threads that still wait. The trays go while main exists, since removing
// an icon names its window, and the web view closes before its parent window is destroyed.
Win32Shell::~Win32Shell() {
  Close();
  core_->trays.clear();
  if (core_->web_view) core_->web_view->Close();
  core_->web_view.reset();
  if (core_->main != nullptr) ::DestroyWindow(core_->main);
  core_->main = nullptr;
}

void Win32Shell::SetPageCall(PageCall call) { core_->page_call = std::move(call); }

base::Status Win32Shell::WaitForWebView() {
  MSG m;
  // web_view_ready is set from a callback while messages are dispatched, so it is tested again
  // after each one. The comparison with 0 ends the loop on WM_QUIT, which gives 0, and on an
  // error, which gives -1.
  while (!core_->web_view_ready && ::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  if (!core_->web_view_ready) return base::Fail("the window's message loop ended");
  return *core_->web_view_ready;
}

int Win32Shell::Run() {
  ::ShowWindow(core_->main, SW_SHOWNORMAL);
  ::SetForegroundWindow(core_->main);
  MSG m;
  while (!core_->exit_code && ::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  // A loop that ended without Exit answers 0.
  return core_->exit_code.value_or(0);
}

void Win32Shell::Close() {
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
  }
  core_->page_calls.request_stop();
  // Callers that wait for the window thread get their answer.
  core_->RunCalls();
}

std::shared_ptr<Window> Win32Shell::GetWindow(std::string_view label) {
  return label == "main" ? core_->window : nullptr;
}

base::Status Win32Shell::Emit(std::string_view event, const nlohmann::json& payload) {
  {
    // RunScript ignores what Post answers, so a closed shell is reported from here. Success means
    // that the script was queued, not that the page has received it.
    std::lock_guard lock(core_->mu);
    if (core_->closed) return base::Fail("the window is closed");
  }
  core_->RunScript(EmitScript(event, payload));
  return {};
}

base::Result<std::shared_ptr<MenuItem>> Win32Shell::CreateMenuItem(std::string id, std::string text, bool enabled) {
  return std::shared_ptr<MenuItem>(std::make_shared<Win32MenuItem>(core_, std::move(id), std::move(text), enabled));
}

base::Result<std::shared_ptr<Menu>> Win32Shell::CreateMenu(std::vector<std::shared_ptr<MenuItem>> items) {
  for (auto& i : items) {
    // OnTray uses static_cast on these items, so an item of another type has to be refused here.
    if (!dynamic_cast<Win32MenuItem*>(i.get())) return base::Fail("a menu item of another shell");
  }
  return std::shared_ptr<Menu>(std::make_shared<Win32Menu>(std::move(items)));
}

base::Result<std::shared_ptr<TrayIcon>> Win32Shell::CreateTray(TrayOptions options) {
  std::shared_ptr<Win32Tray> tray;
  auto st = core_->Call([&]() -> base::Status {
    // Ids run from 1 and stay unique, because trays only grows until the destructor clears it.
    const UINT uid = static_cast<UINT>(core_->trays.size() + 1);
    // Copied before options is moved into the tray on the next line.
    const Icon icon = options.icon;
    tray = std::make_shared<Win32Tray>(core_, std::move(options), uid);
    tray->InitIcon(icon);
    if (auto added = tray->Add(); !added) return added;
    core_->trays.push_back(tray);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return std::shared_ptr<TrayIcon>(tray);
}

std::shared_ptr<TrayIcon> Win32Shell::GetTray(std::string_view id) {
  std::shared_ptr<TrayIcon> found;
  (void)core_->Call([&]() -> base::Status {
    for (auto& t : core_->trays) {
      // The search runs to the end, so of two trays with the same id the later one is found.
      if (t->options().id == id) found = t;
    }
    return {};
  });
  return found;
}

base::Result<std::string> Win32Shell::ResourceDir() { return core_->opts.resource_dir; }

std::optional<Icon> Win32Shell::DefaultWindowIcon() { return std::nullopt; }

void Win32Shell::Exit(int code) {
  // The bare pointer is enough because the queue that holds this function belongs to the same
  // Core.
  core_->Post([c = core_.get(), code] {
    // The first code is the one Run answers. The quit message is needed as well: WaitForWebView
    // does not look at exit_code, and WM_QUIT is what ends its loop.
    if (!c->exit_code) c->exit_code = code;
    ::PostQuitMessage(code);
  });
}

}  // namespace app::shell
