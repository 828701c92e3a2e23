#include "app/shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/icon.h"
#include "app/json_read.h"
#include "app/log.h"
#include "app/shell/assets.h"
#include "app/shell/page_message.h"
#include "app/shell/page_rules.h"
#include "base/gotext.h"

#ifndef VANTEL_FLAG_BASE_URL
#error "the build sets VANTEL_FLAG_BASE_URL"
#endif

namespace app::shell {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kScheme = "vantel";
constexpr const char* kPageOrigin = "vantel://app/";
constexpr const char* kPageUrl = "vantel://app/index.html";
constexpr int kWidth = 420;
constexpr int kHeight = 720;
// The request guard's file in its folder (see page_guard.cpp).
constexpr const char* kGuardModule = "vantelui-page-guard.so";

const auto kProcessStart = std::chrono::steady_clock::now();

// Decodes an .ico through GdkPixbuf; the caller owns the answer.
GdkPixbuf* PixbufFromIco(const std::vector<uint8_t>& ico, std::string* error) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", &err);
  if (!loader) {
    *error = err ? err->message : "no ico loader";
    g_clear_error(&err);
    return nullptr;
  }
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, ico.data(), ico.size(), &err) && gdk_pixbuf_loader_close(loader, &err)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (!pixbuf) *error = err ? err->message : "the icon did not decode";
  g_clear_error(&err);
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

// Everything the GTK side holds. The widgets are touched on the window
// thread only; `closed` turns true there when the shell is torn down, and
// every closure that reaches the window thread later checks it first.
struct GtkShell::Core : std::enable_shared_from_this<GtkShell::Core> {
  GtkShellOptions options;
  std::thread::id window_thread;
  GtkApplication* application = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkStatusIcon* tray = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<GtkWidget*> items;  // every menu item made, each holding a reference
  std::string tray_icon_name;
  std::function<bool()> on_close;
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
  bool page_loaded = false;
  PageCall page_call;

  std::atomic<bool> closed{false};
  bool torn_down = false;  // window thread only
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<int> exit_code;  // guarded by mu

  // The handles given out; they point back at the core, so the shell's
  // teardown drops them. Tasks read them while the window thread sets and
  // drops them: every access holds mu.
  std::shared_ptr<Window> main_window;    // guarded by mu; set once the window exists
  std::string tray_id;                    // guarded by mu
  std::shared_ptr<TrayIcon> tray_handle;  // guarded by mu; set by CreateTray
  // Stopped when the page that made the calls is gone (a reload, a crashed
  // page process): nothing waits for their answers any more.
  std::stop_source page_calls;  // guarded by mu

  bool OnWindowThread() const { return std::this_thread::get_id() == window_thread; }
};

namespace {

using Core = GtkShell::Core;

// Runs fn on the window thread, later; dropped once the shell is closed.
void Post(const std::shared_ptr<Core>& core, std::function<void()> fn) {
  if (core->closed) return;
  struct Job {
    std::shared_ptr<Core> core;
    std::function<void()> fn;
  };
  auto* job = new Job{core, std::move(fn)};
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        if (!j->core->closed) j->fn();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
}

// Runs fn on the window thread and waits for its answer. From the window
// thread itself it runs at once. Once the shell closes, waiting ends with
// an error instead of hanging a task.
base::Status Call(const std::shared_ptr<Core>& core, std::function<base::Status()> fn) {
  if (core->closed) return base::Fail("the window is closed");
  if (core->OnWindowThread()) return fn();
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Status result;
  };
  auto w = std::make_shared<Waiter>();
  Post(core, [w, fn = std::move(fn)] {
    base::Status st = fn();
    std::lock_guard lock(w->mu);
    w->result = std::move(st);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  while (!w->done) {
    if (core->closed) return base::Fail("the window is closed");
    w->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return w->result;
}

void TraceMenu(Core& c) {
  if (!c.options.tray_trace || !c.menu) return;
  std::string line = "tray: menu";
  GList* children = gtk_container_get_children(GTK_CONTAINER(c.menu));
  const char* sep = " ";
  for (GList* l = children; l; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    line += sep + base::Quote(label ? label : "") + (gtk_widget_get_sensitive(item) ? " on" : " off");
    sep = ", ";
  }
  g_list_free(children);
  Log(line);
}

void TraceTray(Core& c, bool tooltip, bool icon) {
  if (!c.options.tray_trace || !c.tray) return;
  if (icon) Log("tray: icon " + base::Quote(c.tray_icon_name));
  if (tooltip) {
    gchar* t = gtk_status_icon_get_tooltip_text(c.tray);
    Log("tray: tooltip " + base::Quote(t ? t : ""));
    g_free(t);
  }
}

class GtkWindowHandle final : public Window {
 public:
  explicit GtkWindowHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  base::Status Show() override {
    return Call(core_, [c = core_.get()]() -> base::Status {
      gtk_widget_show(c->window);
      return {};
    });
  }
  base::Status SetFocus() override {
    return Call(core_, [c = core_.get()]() -> base::Status {
      GdkWindow* gw = gtk_widget_get_window(c->window);
      if (!gw || !gtk_widget_get_visible(c->window)) return base::Fail("the window is not shown");
      // On X a minimised window takes the focus only by being restored,
      // and focusing must not restore it: it stays as it is.
      if (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) return base::Fail("the window is minimised");
      gtk_window_present_with_time(GTK_WINDOW(c->window), gtk_get_current_event_time());
      return {};
    });
  }
  base::Status Unminimize() override {
    return Call(core_, [c = core_.get()]() -> base::Status {
      gtk_window_deiconify(GTK_WINDOW(c->window));
      return {};
    });
  }
  base::Status Hide() override {
    return Call(core_, [c = core_.get()]() -> base::Status {
      gtk_widget_hide(c->window);
      return {};
    });
  }
  void OnCloseRequested(std::function<bool()> handler) override {
    (void)Call(core_, [c = core_.get(), handler = std::move(handler)]() mutable -> base::Status {
      c->on_close = std::move(handler);
      return {};
    });
  }

 private:
  std::shared_ptr<Core> core_;
};

class GtkMenuItemHandle final : public MenuItem {
 public:
  GtkMenuItemHandle(std::shared_ptr<Core> core, std::string id, GtkWidget* item)
      : core_(std::move(core)), id_(std::move(id)), item_(item) {}
  const std::string& id() const override { return id_; }
  GtkWidget* widget() const { return item_; }
  base::Status SetText(std::string_view text) override {
    return Call(core_, [c = core_.get(), item = item_, text = std::string(text)]() -> base::Status {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
      TraceMenu(*c);
      return {};
    });
  }
  base::Status SetEnabled(bool enabled) override {
    return Call(core_, [c = core_.get(), item = item_, enabled]() -> base::Status {
      gtk_widget_set_sensitive(item, enabled);
      TraceMenu(*c);
      return {};
    });
  }

 private:
  std::shared_ptr<Core> core_;
  const std::string id_;
  GtkWidget* const item_;  // owned by Core::items
};

class GtkMenuHandle final : public Menu {};

class GtkTrayHandle final : public TrayIcon {
 public:
  explicit GtkTrayHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  base::Status SetIcon(const Icon& icon) override {
    return Call(core_, [c = core_.get(), icon]() -> base::Status {
      if (!c->tray) return base::Fail("no tray icon");
      std::string err;
      GdkPixbuf* pixbuf = PixbufFromIco(icon.ico, &err);
      if (!pixbuf) return base::Fail("tray icon: " + err);
      gtk_status_icon_set_from_pixbuf(c->tray, pixbuf);
      g_object_unref(pixbuf);
      c->tray_icon_name = icon.name;
      TraceTray(*c, false, true);
      return {};
    });
  }
  base::Status SetTooltip(std::string_view text) override {
    return Call(core_, [c = core_.get(), text = std::string(text)]() -> base::Status {
      if (!c->tray) return base::Fail("no tray icon");
      gtk_status_icon_set_tooltip_text(c->tray, text.c_str());
      TraceTray(*c, true, false);
      return {};
    });
  }
  base::Status SetVisible(bool visible) override {
    return Call(core_, [c = core_.get(), visible]() -> base::Status {
      if (!c->tray) return base::Fail("no tray icon");
      gtk_status_icon_set_visible(c->tray, visible);
      if (c->options.tray_trace) Log(std::string("tray: ") + (visible ? "shown" : "hidden"));
      return {};
    });
  }

 private:
  std::shared_ptr<Core> core_;
};

// --- the page ---------------------------------------------------------

void RunScript(Core& c, const std::string& script) {
  if (!c.view) return;
  webkit_web_view_evaluate_javascript(c.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void Resolve(const std::shared_ptr<Core>& core, int64_t id, bool ok, const ordered_json& value) {
  std::string script = ResolveScript(id, ok, value);
  Post(core, [c = core.get(), script = std::move(script)] { RunScript(*c, script); });
}

// One message from the page: {"id":N,"cmd":"name","args":{...}}. Whatever
// else arrives is answered with an error when it names an id, and logged
// when it does not; nothing a page sends stops the window.
void OnPageMessage(const std::shared_ptr<Core>& core, const std::string& text) {
  auto msg = ReadPageMessage(text);
  if (!msg) {
    if (msg.error().id) return Resolve(core, *msg.error().id, false, msg.error().why);
    const std::string shown = text.size() > 200 ? text.substr(0, 200) + "..." : text;
    Log("bad page message: " + msg.error().why + ": " + base::Quote(shown));
    return;
  }
  const int64_t id = msg->id;
  if (!core->page_call) return Resolve(core, id, false, "the app is not ready");
  std::stop_token cancel;
  {
    std::lock_guard lock(core->mu);
    cancel = core->page_calls.get_token();
  }
  std::weak_ptr<Core> weak = core;
  core->page_call(
      std::move(msg->cmd), std::move(msg->args),
      [weak, id](bool ok, const ordered_json& value) {
        if (auto c = weak.lock()) Resolve(c, id, ok, value);
      },
      cancel);
}

// The page that made the running calls is gone: they end.
void CancelPageCalls(Core& c) {
  std::lock_guard lock(c.mu);
  c.page_calls.request_stop();
  c.page_calls = std::stop_source();
}

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto core = static_cast<Core*>(data)->shared_from_this();
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    Log("bad page message: not a text");
    return;
  }
  gchar* s = jsc_value_to_string(value);
  std::string text = s ? s : "";
  g_free(s);
  OnPageMessage(core, text);
}

// The embedded page, served from memory. Only vantel://app/ exists.
void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  const PageAsset* asset = uri.starts_with(kPageOrigin) ? FindPageAsset(path) : nullptr;
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(),
                                                             static_cast<gssize>(asset->data.size()), nullptr);
  const std::string mime(asset->mime);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // The second line of defence beside the request guard, enforced by the
  // web engine itself: it also covers what the guard never sees
  // (WebSocket, beacons).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  static const std::string csp = PageContentSecurityPolicy(VANTEL_FLAG_BASE_URL);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The page stays the page: no navigation away from it and no new windows.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !std::string_view(uri).starts_with(kPageOrigin)) {
      Log("page navigation refused: " + base::Quote(uri ? uri : ""));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* c = static_cast<Core*>(data);
  if (event == WEBKIT_LOAD_STARTED) CancelPageCalls(*c);  // a new page: the old one waits for nothing
  if (event != WEBKIT_LOAD_FINISHED || c->page_loaded) return;
  c->page_loaded = true;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kProcessStart);
  Logf("page loaded {} ms after start", ms.count());
}

// A page whose process died comes back: the app's state lives in the
// program and the page's in its storage, so a reload loses nothing.
void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  Logf("page process ended ({}); reloading the page",
       reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  CancelPageCalls(*static_cast<Core*>(data));
  webkit_web_view_load_uri(view, kPageUrl);
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* c = static_cast<Core*>(data);
  if (c->on_close) return c->on_close() ? TRUE : FALSE;
  return FALSE;
}

WebKitWebView* OnAutomationCreateWebView(WebKitAutomationSession*, gpointer data) {
  return static_cast<Core*>(data)->view;
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  Log("automation session started");
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnAutomationCreateWebView), data);
}

// --- the tray -----------------------------------------------------------

MouseButton ButtonOf(guint b) {
  if (b == 1) return MouseButton::kLeft;
  if (b == 3) return MouseButton::kRight;
  return MouseButton::kMiddle;
}

gboolean OnTrayButton(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
  auto* c = static_cast<Core*>(data);
  if (!c->on_icon) return FALSE;
  TrayIconEvent ev;
  ev.button = ButtonOf(e->button);
  if (e->type == GDK_2BUTTON_PRESS || e->type == GDK_3BUTTON_PRESS) {
    ev.kind = TrayIconEvent::Kind::kDoubleClick;
    ev.state = ButtonState::kDown;
  } else {
    ev.kind = TrayIconEvent::Kind::kClick;
    ev.state = e->type == GDK_BUTTON_RELEASE ? ButtonState::kUp : ButtonState::kDown;
  }
  c->on_icon(ev);
  return FALSE;  // the right button still opens the menu
}

void OnTrayPopup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  auto* c = static_cast<Core*>(data);
  if (!c->menu) return;
  gtk_menu_popup(GTK_MENU(c->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

void OnMenuItem(GtkMenuItem* item, gpointer data) {
  auto* c = static_cast<Core*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vantel-id"));
  if (c->on_menu && id) c->on_menu(id);
}

}  // namespace

base::Result<std::unique_ptr<GtkShell>> GtkShell::Create(void* application, GtkShellOptions options) {
  auto core = std::make_shared<Core>();
  core->options = std::move(options);
  core->window_thread = std::this_thread::get_id();
  core->application = GTK_APPLICATION(application);

  // The application icon doubles as every window's icon.
  std::string err;
  std::span<const unsigned char> icon_file = AppIconFile();
  if (GdkPixbuf* pixbuf = PixbufFromIco(std::vector<uint8_t>(icon_file.begin(), icon_file.end()), &err)) {
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", core->options.data_dir.c_str(), "base-cache-directory", core->options.cache_dir.c_str(),
      nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!context) return base::Fail("cannot create the web view's context");
  // One small page from memory: no page cache or memory cache worth their
  // keep.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, OnSchemeRequest, nullptr, nullptr);
  // A secure origin of its own: the page's local storage works and stays
  // apart from anything else.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // The page speaks the system's language: it reads navigator.language.
  // Taken from the environment as GLib sees it, so that it holds even when
  // the C library has no such locale installed.
  std::vector<std::string> langs;
  for (const gchar* const* n = g_get_language_names(); n && *n; ++n) {
    std::string l = *n;
    if (l == "C" || l == "POSIX" || l.find_first_of(".@") != std::string::npos) continue;
    std::replace(l.begin(), l.end(), '_', '-');
    langs.push_back(std::move(l));
  }
  if (!langs.empty()) {
    std::vector<const gchar*> list;
    for (const auto& l : langs) list.push_back(l.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
  }
  // The guard that keeps the page off the network (an outside flag service aside, when one is built in).
  // WebKit skips a missing extension without a word, and the page would
  // then reach anything: without it the program does not start.
  const std::string guard = core->options.guard_dir + "/" + kGuardModule;
  struct stat st{};
  if (::stat(guard.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    g_object_unref(context);
    return base::Fail("the page's request guard is missing: " + base::Quote(guard));
  }
  webkit_web_context_set_web_extensions_directory(context, core->options.guard_dir.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(VANTEL_FLAG_BASE_URL));
  if (core->options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), core.get());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::vantel", G_CALLBACK(OnScriptMessage), core.get());
  if (!webkit_user_content_manager_register_script_message_handler(content, "vantel")) {
    g_object_unref(content);
    g_object_unref(context);
    return base::Fail("cannot register the page's message handler");
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation",
                                            core->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  if (!view) return base::Fail("cannot create the web view");
  core->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(core->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // One small fixed-size page: drawing it without the compositor keeps the
  // page's process about a third smaller (measured: 166 MB PSS with it,
  // 102 MB without) and looks the same.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(OnPermissionRequest), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), core.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), core.get());

  GtkWidget* window = gtk_application_window_new(core->application);
  core->window = window;
  gtk_window_set_title(GTK_WINDOW(window), "VANTEL VPN");
  gtk_window_set_wmclass(GTK_WINDOW(window), "vantelui", "VANTEL VPN");
  gtk_widget_set_size_request(view, kWidth, kHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), core.get());

  {
    std::lock_guard lock(core->mu);
    core->main_window = std::make_shared<GtkWindowHandle>(core);
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(core)));
}

GtkShell::~GtkShell() { Teardown(); }

void GtkShell::Teardown() {
  Core& c = *core_;
  c.closed = true;
  if (c.torn_down) return;
  c.torn_down = true;
  {
    std::lock_guard lock(c.mu);
    c.main_window.reset();
    c.tray_handle.reset();
    c.tray_id.clear();
    c.page_calls.request_stop();
  }
  if (c.tray) {
    gtk_status_icon_set_visible(c.tray, FALSE);
    g_signal_handlers_disconnect_by_data(c.tray, &c);
    g_object_unref(c.tray);
    c.tray = nullptr;
  }
  if (c.menu) {
    gtk_widget_destroy(c.menu);
    g_object_unref(c.menu);
    c.menu = nullptr;
  }
  for (GtkWidget* item : c.items) g_object_unref(item);
  c.items.clear();
  if (c.window) {
    g_signal_handlers_disconnect_by_data(c.window, &c);
    if (c.view) {
      g_signal_handlers_disconnect_by_data(c.view, &c);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(c.view), &c);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(c.view), &c);
    }
    gtk_widget_destroy(c.window);
    c.window = nullptr;
    c.view = nullptr;
  }
  // Gone from the screen now, not whenever the display next hears from us.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

void GtkShell::Close() { core_->closed = true; }

void GtkShell::SetPageCall(PageCall call) { core_->page_call = std::move(call); }

void GtkShell::Start() {
  webkit_web_view_load_uri(core_->view, kPageUrl);
  gtk_window_present(GTK_WINDOW(core_->window));
}

std::optional<int> GtkShell::exit_code() const {
  std::lock_guard lock(core_->mu);
  return core_->exit_code;
}

std::shared_ptr<Window> GtkShell::GetWindow(std::string_view label) {
  if (label != "main" || core_->closed) return nullptr;
  std::lock_guard lock(core_->mu);
  return core_->main_window;
}

base::Status GtkShell::Emit(std::string_view event, const json& payload) {
  if (core_->closed) return base::Fail("the window is closed");
  std::string script = EmitScript(event, payload);
  Post(core_, [c = core_.get(), script = std::move(script)] { RunScript(*c, script); });
  return {};
}

base::Result<std::shared_ptr<MenuItem>> GtkShell::CreateMenuItem(std::string id, std::string text, bool enabled) {
  GtkWidget* item = nullptr;
  auto st = Call(core_, [&]() -> base::Status {
    item = gtk_menu_item_new_with_label(text.c_str());
    if (!item) return base::Fail("cannot create the menu item " + base::Quote(id));
    g_object_ref_sink(item);
    gtk_widget_set_sensitive(item, enabled);
    g_object_set_data_full(G_OBJECT(item), "vantel-id", g_strdup(id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(OnMenuItem), core_.get());
    gtk_widget_show(item);
    core_->items.push_back(item);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return std::shared_ptr<MenuItem>(std::make_shared<GtkMenuItemHandle>(core_, std::move(id), item));
}

base::Result<std::shared_ptr<Menu>> GtkShell::CreateMenu(std::vector<std::shared_ptr<MenuItem>> items) {
  auto st = Call(core_, [&]() -> base::Status {
    if (core_->menu) return base::Fail("the tray has its menu already");
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return base::Fail("cannot create the menu");
    g_object_ref_sink(menu);
    for (const auto& i : items) {
      auto* handle = dynamic_cast<GtkMenuItemHandle*>(i.get());
      GtkWidget* widget = handle ? handle->widget() : nullptr;
      if (!widget || gtk_widget_get_parent(widget)) {
        g_object_unref(menu);
        return base::Fail("the menu item " + base::Quote(i ? i->id() : "") + " is not this shell's");
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    core_->menu = menu;
    return {};
  });
  if (!st) return base::Fail(st.error());
  return std::shared_ptr<Menu>(std::make_shared<GtkMenuHandle>());
}

base::Result<std::shared_ptr<TrayIcon>> GtkShell::CreateTray(TrayOptions options) {
  auto st = Call(core_, [&]() -> base::Status {
    Core& c = *core_;
    if (c.tray) return base::Fail("the tray icon exists already");
    std::string err;
    GdkPixbuf* pixbuf = PixbufFromIco(options.icon.ico, &err);
    if (!pixbuf) return base::Fail("tray icon: " + err);
    c.tray = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    if (!c.tray) return base::Fail("cannot create the tray icon");
    c.tray_icon_name = options.icon.name;
    c.on_menu = std::move(options.on_menu);
    c.on_icon = std::move(options.on_icon);
    // No gtk_status_icon_set_name: on an icon that is already embedded it
    // re-realizes the tray's window, and GDK warns on standard error.
    gtk_status_icon_set_title(c.tray, "VANTEL VPN");
    gtk_status_icon_set_tooltip_text(c.tray, options.tooltip.c_str());
    g_signal_connect(c.tray, "button-press-event", G_CALLBACK(OnTrayButton), &c);
    g_signal_connect(c.tray, "button-release-event", G_CALLBACK(OnTrayButton), &c);
    // The menu opens on the right button only; a left click is the icon
    // handler's alone.
    if (options.menu) g_signal_connect(c.tray, "popup-menu", G_CALLBACK(OnTrayPopup), &c);
    gtk_status_icon_set_visible(c.tray, TRUE);
    {
      std::lock_guard lock(c.mu);
      c.tray_id = options.id;
      c.tray_handle = std::make_shared<GtkTrayHandle>(core_);
    }
    TraceTray(c, true, true);
    TraceMenu(c);
    return {};
  });
  if (!st) return base::Fail(st.error());
  std::lock_guard lock(core_->mu);
  return core_->tray_handle;
}

std::shared_ptr<TrayIcon> GtkShell::GetTray(std::string_view id) {
  if (core_->closed) return nullptr;
  std::lock_guard lock(core_->mu);
  if (id != core_->tray_id) return nullptr;
  return core_->tray_handle;
}

base::Result<std::string> GtkShell::ResourceDir() {
  if (core_->options.resource_dir.empty()) return base::Fail("no resource folder");
  return core_->options.resource_dir;
}

std::optional<Icon> GtkShell::DefaultWindowIcon() {
  std::span<const unsigned char> file = AppIconFile();
  auto icon = DecodeIco(std::span<const uint8_t>(file.data(), file.size()));
  if (!icon) return std::nullopt;
  icon->name = "application icon";
  return *icon;
}

void GtkShell::Exit(int code) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->exit_code) return;
    core_->exit_code = code;
  }
  Post(core_, [c = core_.get()] { g_application_quit(G_APPLICATION(c->application)); });
}

}  // namespace app::shell
