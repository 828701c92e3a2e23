// The real vantelui window under Xvfb: a private display, session bus,
// window manager (openbox) and tray host (trayer) per test, a fake service
// on a temporary control pipe, and the page driven through WebKitWebDriver.
// Pictures of every screen and of the tray menu land in the artefact folder
// (build/test-artefacts/gui).
#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/http_server.h"
#include "app/testing/pipe_server.h"
#include "base/base64.h"
#include "tests/support/child.h"
#include "tests/support/gui_session.h"
#include "tests/support/webdriver.h"

namespace {

using namespace std::chrono_literals;
using app::testing::FakeService;
using nlohmann::json;
using testsupport::Env;
using testsupport::Geometry;
using testsupport::GuiSession;
using testsupport::Proc;
using testsupport::WaitUntil;
using testsupport::WebDriver;
using testsupport::WindowId;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "VANTEL VPN";
constexpr const char* kInstance = "vantelui";
constexpr int kWidth = 420;
constexpr int kHeight = 720;

// Generous limits for a loaded two-core machine; nothing here is a speed
// target.
constexpr auto kStartLimit = 60s;
constexpr auto kUiLimit = 10s;

std::string StateEvent(const std::string& state) { return json{{"event", "state"}, {"state", state}}.dump() + "\n"; }

std::string TrayMenuLine(const std::string& open, const std::string& disconnect, const std::string& quit,
                         bool disconnect_on) {
  return "[vantelui] tray: menu \"" + open + "\" on, \"" + disconnect + "\" " + (disconnect_on ? "on" : "off") +
         ", \"" + quit + "\" on";
}

std::string Base64Url(const std::string& text) {
  return base::EncodeRawURLBase64(base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The width and height in a PNG file's header.
std::pair<int, int> PngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[24] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  auto be = [&](int at) { return (h[at] << 24) | (h[at + 1] << 16) | (h[at + 2] << 8) | h[at + 3]; };
  return {be(16), be(20)};
}

// A voucher whose payload lists its one server itself (no resolver, so
// nothing leaves the machine).
struct TestVoucher {
  std::string token;
  std::string endpoint = "198.51.100.7:443";
  std::string public_key = "bW9jay1zZXJ2ZXIta2V5LTMyLWJ5dGVzLWxvbmchISE=";
  std::string server_id = "test-server-1";
  std::string name = "Office voucher";
};

TestVoucher MakeVoucher() {
  TestVoucher v;
  json payload = {{"name", v.name},
                  {"voucherId", "gui-test-voucher"},
                  {"servers", json::array({{{"id", v.server_id}, {"endpoint", v.endpoint}, {"public_key", v.public_key}}})}};
  v.token = Base64Url(R"({"alg":"EdDSA","typ":"JWT"})") + "." + Base64Url(payload.dump()) + "." + Base64Url("sig");
  return v;
}

// Records every answer the shell gives the page, then posts one raw
// message to the native handler exactly as given (a text or any other
// value).
constexpr const char* kPostRaw = R"js(
  if (!window.__answers) {
    window.__answers = {};
    const resolve = window.__vantel.resolve;
    window.__vantel.resolve = (id, ok, value) => {
      window.__answers[id] = {ok: ok, value: value};
      return resolve(id, ok, value);
    };
  }
  window.webkit.messageHandlers.vantel.postMessage(arguments[0]);
  return true;
)js";

constexpr const char* kAnswerOf = "return (window.__answers && window.__answers[arguments[0]]) || null;";

class AppGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = GuiSession::Start();
    ASSERT_TRUE(s) << s.error().message();
    session_ = std::move(*s);
    ASSERT_FALSE(home_.path().empty());
    service_ = std::make_unique<FakeService>(home_.path() + "/vantelsvc.sock");
  }

  void TearDown() override {
    drivers_.clear();
    if (!session_) return;  // it did not start: nothing to stop
    std::vector<std::string> logs;
    for (Proc* p : apps_) {
      if (HasFailure()) logs.push_back(p->name() + ":\n" + Join(p->LogLines()));
    }
    const auto left = session_->Stop();
    std::string names;
    for (const auto& p : left) names += " " + std::to_string(p.pid) + " " + p.cmdline + ";";
    EXPECT_TRUE(left.empty()) << "processes outlived the session:" << names;
    for (const auto& l : logs) std::cerr << l << "\n";
    service_.reset();
  }

  static std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  Env AppEnv(const Env& extra) {
    Env env = {{"VANTEL_PIPE", service_->path()},
               {"HOME", home_.path()},
               {"XDG_DATA_HOME", home_.path() + "/data"},
               {"XDG_CACHE_HOME", home_.path() + "/cache"},
               {"XDG_CONFIG_HOME", home_.path() + "/config"},
               {"VANTEL_TRAY_TRACE", "1"},
               {"VANTEL_AUTOMATION", "1"}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // Starts vantelui and waits until its page has loaded and its window is
  // on the screen.
  Proc* StartApp(const Env& extra = {}) {
    inspector_port_ = testsupport::FreePort();
    Env env = AppEnv(extra);
    env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector_port_);
    auto p = session_->Spawn("vantelui-" + std::to_string(apps_.size() + 1), {testsupport::BinDir() + "/vantelui"},
                             env);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return nullptr;
    apps_.push_back(*p);
    auto loaded = (*p)->WaitForLog("[vantelui] page loaded ", kStartLimit);
    EXPECT_TRUE(loaded) << "the page did not load:\n" << Join((*p)->LogLines());
    auto w = session_->WaitForWindow(kTitle, kInstance, true, kUiLimit);
    EXPECT_TRUE(w) << w.error().message();
    if (w) window_ = *w;
    return *p;
  }

  // Starts a second copy with the same environment; answers its exit
  // status (nullopt when it did not end).
  std::optional<int> StartSecondCopy(Proc** out = nullptr) {
    auto p = session_->Spawn("vantelui-" + std::to_string(apps_.size() + 1), {testsupport::BinDir() + "/vantelui"},
                             AppEnv({}));
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return std::nullopt;
    apps_.push_back(*p);
    if (out) *out = *p;
    return (*p)->Wait(kStartLimit);
  }

  // The page through WebKitWebDriver, attached to the app started last.
  WebDriver& Driver() {
    auto d = testsupport::AttachWebDriver(*session_, inspector_port_);
    EXPECT_TRUE(d) << d.error().message();
    // On failure a driver without a session: every later call fails too.
    drivers_.push_back(d ? std::move(*d) : std::make_unique<WebDriver>("http://127.0.0.1:1"));
    return *drivers_.back();
  }

  // What the service reports: the first line to every new client, and an
  // event to the connected ones.
  void SetServiceState(const std::string& state) { SetServiceLine(StateEvent(state), state); }
  void SetServiceLine(const std::string& line, const std::string& state) {
    service_->SetGreeting(StateEvent(state));
    service_->Broadcast(line);
  }

  // --- the tray ---

  Geometry TrayIcon() {
    std::vector<WindowId> icons;
    WaitUntil([&] { return (icons = session_->TrayIcons()).size() == 1; }, kUiLimit);
    EXPECT_EQ(icons.size(), 1u) << "tray icons";
    if (icons.empty()) return {};
    auto g = session_->GetGeometry(icons[0]);
    EXPECT_TRUE(g) << g.error().message();
    return g.value_or(Geometry{});
  }

  void ClickTray(int button) {
    const Geometry icon = TrayIcon();
    auto st = session_->Click(icon.x + icon.width / 2, icon.y + icon.height / 2, button);
    EXPECT_TRUE(st) << st.error().message();
  }

  // Right-clicks the icon; answers where the menu opened.
  std::optional<Geometry> OpenTrayMenu() {
    ClickTray(3);
    std::vector<std::pair<WindowId, Geometry>> menus;
    WaitUntil([&] { return (menus = session_->Menus()).size() == 1; }, kUiLimit);
    EXPECT_EQ(menus.size(), 1u) << "menus open after a right click";
    if (menus.size() != 1) return std::nullopt;
    return menus[0].second;
  }

  // Items are open, disconnect, quit: three rows of one height.
  void ClickMenuItem(const Geometry& menu, int index) {
    const int y = menu.y + menu.height * (2 * index + 1) / 6;
    auto st = session_->Click(menu.x + menu.width / 2, y, 1);
    EXPECT_TRUE(st) << st.error().message();
  }

  void CloseMenus() {
    if (session_->Menus().empty()) return;
    (void)session_->KeyToFocus("Escape");
    EXPECT_TRUE(WaitUntil([&] { return session_->Menus().empty(); }, kUiLimit)) << "the menu stays open";
  }

  // The tray host and the menu below it, in one picture.
  void MenuScreenshot(const std::string& name, const Geometry& menu) {
    Geometry area;
    area.x = std::min(menu.x, GuiSession::kTrayX) - 8;
    area.y = 0;
    area.width = GuiSession::kScreenWidth - area.x;
    area.height = menu.y + menu.height + 8;
    auto shot = session_->Screenshot(name, area);
    EXPECT_TRUE(shot) << shot.error().message();
  }

  // --- the log ---

  // Waits for a line containing text after the mark; true when it came.
  bool SawLog(Proc* app, const std::string& text, size_t mark, std::chrono::milliseconds limit = kUiLimit) {
    return app->WaitForLog(text, limit, mark).has_value();
  }
  size_t Mark(Proc* app) { return app->LogLines().size(); }

  // --- the page ---

  // The rendered text of the first element that matches css, trimmed (""
  // when there is none). Read through the page's innerText: WebKitWebDriver's element
  // text answers "" for elements that clip their overflow.
  static std::string PageText(WebDriver& d, const std::string& css) {
    auto v = d.Execute("const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : null;",
                       json::array({css}));
    return v && v->is_string() ? v->get<std::string>() : "";
  }

  std::string WaitForText(WebDriver& d, const std::string& css, const std::string& want) {
    std::string last;
    WaitUntil([&] { return (last = PageText(d, css)) == want; }, kUiLimit);
    return last;
  }

  void ClickTab(WebDriver& d, int index) {
    auto tabs = d.FindElements("[role=tab]");
    ASSERT_TRUE(tabs) << tabs.error().message();
    ASSERT_EQ(tabs->size(), 4u);
    auto st = d.Click((*tabs)[static_cast<size_t>(index)]);
    ASSERT_TRUE(st) << st.error().message();
    WaitUntil(
        [&] {
          auto sel = d.Attribute((*tabs)[static_cast<size_t>(index)], "aria-selected");
          return sel && *sel == "true";
        },
        kUiLimit);
  }

  void ClickCss(WebDriver& d, const std::string& css) {
    std::optional<std::string> e;
    WaitUntil(
        [&] {
          auto r = d.FindElement(css);
          if (r) e = *r;
          return r.has_value();
        },
        kUiLimit);
    ASSERT_TRUE(e) << "no element " << css;
    auto st = d.Click(*e);
    ASSERT_TRUE(st) << css << ": " << st.error().message();
  }

  // The web view's own snapshot. WebKitWebDriver's snapshot waits for the
  // view's next frame, and a page drawn without the compositor makes none
  // while it stands still: an invisible change, due while the snapshot
  // waits, brings one.
  static base::Status ViewSnapshot(WebDriver& d, const std::string& path) {
    auto nudge = d.Execute(
        "setTimeout(() => { const s = document.documentElement.style;"
        " s.outline = s.outline ? '' : '1px solid transparent'; }, 150); return true;");
    if (!nudge) return base::Fail(nudge.error());
    return d.Screenshot(path);
  }

  // A picture of the window as X shows it, once it shows what the page
  // has rendered. Both the window and the web view's own snapshot trail a
  // change of the page by a moment (software rendering on a busy machine),
  // so the two are retaken, after the page has drawn two frames, until
  // they agree.
  void WindowScreenshot(WebDriver& d, const std::string& name) {
    const std::string view = home_.path() + "/" + name + "-view.png";
    long differ = -1;
    std::string error;
    WaitUntil(
        [&] {
          auto frames = d.Execute(
              "return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
          if (!frames) error = frames.error().message();
          if (auto st = ViewSnapshot(d, view); !st) {
            error = st.error().message();
            return false;
          }
          auto g = session_->GetGeometry(window_);
          if (!g) return false;
          auto shot = session_->Screenshot(name, *g);
          if (!shot) {
            error = shot.error().message();
            return false;
          }
          auto n = session_->DifferingPixels(*shot, view);
          if (!n) error = n.error().message();
          differ = n.value_or(-1);
          // Text drawn twice may differ at its edges; another screen or a
          // blank window differs in tens of thousands of pixels.
          return n && *n < kWidth * kHeight / 100;
        },
        kUiLimit);
    if (differ < 0 || differ >= kWidth * kHeight / 100) {
      // Keep the page's own picture beside the window's, to look at.
      std::error_code ec;
      std::filesystem::copy_file(view, testsupport::ArtefactDir() + "/" + name + "-view.png",
                                 std::filesystem::copy_options::overwrite_existing, ec);
      ADD_FAILURE() << "the window does not show the page " << name << ": " << differ << " pixels differ " << error;
    }
  }

  // Posts one raw message from the page; answers what the shell answered
  // for id (null when nothing came within the limit).
  json PostRaw(WebDriver& d, const json& message, int64_t id, std::chrono::milliseconds wait) {
    auto r = d.Execute(kPostRaw, json::array({message}));
    EXPECT_TRUE(r) << r.error().message();
    json answer;
    WaitUntil(
        [&] {
          auto a = d.Execute(kAnswerOf, json::array({id}));
          if (a && !a->is_null()) answer = *a;
          return !answer.is_null();
        },
        wait);
    return answer;
  }

  std::unique_ptr<GuiSession> session_;
  testsupport::TempDir home_;
  std::unique_ptr<FakeService> service_;
  std::vector<Proc*> apps_;
  std::vector<std::unique_ptr<WebDriver>> drivers_;
  int inspector_port_ = 0;
  WindowId window_ = 0;
};

// --- the window -------------------------------------------------------------

TEST_F(AppGuiTest, WindowOpensCentredAtItsFixedSizeAndCannotBeResized) {
  Proc* app = StartApp();
  ASSERT_NE(app, nullptr);
  ASSERT_NE(window_, 0u);

  auto g = session_->GetGeometry(window_);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE(g->viewable());
  EXPECT_EQ(g->width, kWidth);
  EXPECT_EQ(g->height, kHeight);
  // Centred: the inner area's middle is the screen's, give or take the
  // window manager's frame (its title bar pushes the inner area down).
  EXPECT_NEAR(g->x + g->width / 2, GuiSession::kScreenWidth / 2, 4);
  EXPECT_NEAR(g->y + g->height / 2, GuiSession::kScreenHeight / 2, 30);

  auto hints = session_->NormalHints(window_);
  ASSERT_TRUE(hints) << hints.error().message();
  ASSERT_TRUE(hints->min && hints->max) << "the window states no fixed size";
  EXPECT_EQ(*hints->min, std::make_pair(kWidth, kHeight));
  EXPECT_EQ(*hints->max, std::make_pair(kWidth, kHeight));

  // Asking for another size changes nothing.
  auto r = session_->Run({"xdotool", "windowsize", std::to_string(window_), "600", "900"}, 3s);
  ASSERT_TRUE(r) << r.error().message();
  std::this_thread::sleep_for(500ms);
  auto after = session_->GetGeometry(window_);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->width, kWidth);
  EXPECT_EQ(after->height, kHeight);

  // Everything the program said so far is its own, tagged line (GTK's and
  // WebKit's warnings would be neither).
  for (const auto& l : app->LogLines()) EXPECT_EQ(l.rfind("[vantelui] ", 0), 0u) << "untagged line: " << l;

  // Start-up time and memory, for the record: the figures go to the test
  // report, not into a verdict.
  auto loaded = app->WaitForLog("[vantelui] page loaded ", 1s);
  ASSERT_TRUE(loaded);
  const std::string line = app->LogLines()[*loaded];
  RecordProperty("page_loaded", line.substr(line.find("loaded ") + 7));
  std::this_thread::sleep_for(3s);  // idle: the first polls have run
  std::vector<testsupport::ProcInfo> procs = {{app->pid(), 0, "vantelui", ""}};
  for (const auto& c : testsupport::ChildrenOf(app->pid())) procs.push_back(c);
  std::vector<std::string> names;
  long rss = 0, pss = 0;
  std::string breakdown;
  for (const auto& p : procs) {
    auto m = testsupport::MemoryOf(p.pid);
    ASSERT_TRUE(m) << m.error().message();
    rss += m->rss_kib;
    pss += m->pss_kib;
    names.push_back(p.name);
    breakdown += p.name + " rss=" + std::to_string(m->rss_kib) + "KiB pss=" + std::to_string(m->pss_kib) + "KiB; ";
  }
  // The page runs in WebKit's own processes, children of the app.
  EXPECT_NE(std::find(names.begin(), names.end(), "WebKitWebProces"), names.end()) << breakdown;
  EXPECT_NE(std::find(names.begin(), names.end(), "WebKitNetworkPr"), names.end()) << breakdown;
  RecordProperty("memory_rss_kib", std::to_string(rss));
  RecordProperty("memory_pss_kib", std::to_string(pss));
  std::cout << "[ figures  ] " << line << "\n[ figures  ] idle memory: rss " << rss << " KiB, pss " << pss
            << " KiB (" << breakdown << ")\n";
}

TEST_F(AppGuiTest, ClosingHidesTheWindowAndASecondStartBringsItBackRestoredAndFocused) {
  Proc* app = StartApp();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return session_->HasFocus(window_); }, kUiLimit)) << "the window has no focus at start";
  ASSERT_EQ(session_->TrayIcons().size(), 1u);

  // Alt+F4: the window manager asks the window to close.
  ASSERT_TRUE(session_->KeyToFocus("alt+F4"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto g = session_->GetGeometry(window_);
        return g && !g->viewable();
      },
      kUiLimit))
      << "the window is still shown after alt+F4";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app->Running()) << "closing the window ended the program";
  EXPECT_EQ(session_->TrayIcons().size(), 1u) << "the tray icon went with the window";

  // A second start while hidden: it hands over and ends quietly.
  Proc* second = nullptr;
  auto status = StartSecondCopy(&second);
  ASSERT_TRUE(status) << "the second copy did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(Join(second->LogLines()), "") << "the second copy said something";
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto g = session_->GetGeometry(window_);
        return g && g->viewable() && session_->HasFocus(window_);
      },
      kUiLimit))
      << "the window did not come back focused";
  EXPECT_EQ(session_->FindWindows(kTitle, kInstance, true).size(), 1u);
  EXPECT_EQ(session_->TrayIcons().size(), 1u);

  // Minimised, then a third start: restored and focused.
  ASSERT_TRUE(session_->Minimize(window_));
  ASSERT_TRUE(WaitUntil([&] { return session_->WmState(window_).value_or("") == "Iconic"; }, kUiLimit));
  status = StartSecondCopy();
  ASSERT_TRUE(status) << "the third copy did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto g = session_->GetGeometry(window_);
        return session_->WmState(window_).value_or("") == "Normal" && g && g->viewable() &&
               session_->HasFocus(window_);
      },
      kUiLimit))
      << "the minimised window was not restored and focused; WM_STATE "
      << session_->WmState(window_).value_or("?");
  EXPECT_EQ(session_->FindWindows(kTitle, kInstance, true).size(), 1u);
  EXPECT_EQ(session_->TrayIcons().size(), 1u);
  EXPECT_TRUE(app->Running());
}

// --- the tray ---------------------------------------------------------------

TEST_F(AppGuiTest, TrayLeftClickShowsTheWindowAndRightClickOpensTheMenu) {
  Proc* app = StartApp();
  ASSERT_NE(app, nullptr);
  WebDriver& d = Driver();
  // Something of the page's own state to find again after hiding.
  ClickTab(d, 1);
  ASSERT_TRUE(session_->Activate(window_));
  ASSERT_TRUE(session_->KeyToFocus("alt+F4"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto g = session_->GetGeometry(window_);
        return g && !g->viewable();
      },
      kUiLimit));

  // Right click: the menu, and nothing else.
  auto menu = OpenTrayMenu();
  ASSERT_TRUE(menu);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(session_->GetGeometry(window_)->viewable()) << "a right click showed the window";
  CloseMenus();

  // Left click: the window, focused, with the page as it was; no menu.
  ClickTray(1);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto g = session_->GetGeometry(window_);
        return g && g->viewable() && session_->HasFocus(window_);
      },
      kUiLimit))
      << "a left click did not show and focus the window";
  EXPECT_TRUE(session_->Menus().empty()) << "a left click opened the menu";
  auto tabs = d.FindElements("[role=tab]");
  ASSERT_TRUE(tabs && tabs->size() == 4);
  EXPECT_EQ(d.Attribute((*tabs)[1], "aria-selected").value_or(json()), "true") << "the page lost its state";

  // A minimised window stays minimised on a left click (only a second start
  // restores it).
  ASSERT_TRUE(session_->Minimize(window_));
  ASSERT_TRUE(WaitUntil([&] { return session_->WmState(window_).value_or("") == "Iconic"; }, kUiLimit));
  ClickTray(1);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(session_->WmState(window_).value_or(""), "Iconic");
  EXPECT_TRUE(app->Running());
}

TEST_F(AppGuiTest, TrayMenuAndTooltipFollowTheLanguage) {
  // The tray starts in the language of the environment, before the page
  // has said anything.
  Proc* app = StartApp({{"LANG", "ru_RU.UTF-8"}});
  ASSERT_NE(app, nullptr);
  auto first = app->WaitForLog("[vantelui] tray: menu ", 1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(app->LogLines()[*first], TrayMenuLine("Открыть", "Отключиться", "Выход", true));

  WebDriver& d = Driver();
  SetServiceState("disconnected");
  ClickTab(d, 3);
  // The page starts in the same language (it tells the tray so too).
  EXPECT_EQ(d.Execute("return document.documentElement.lang").value_or(""), "ru");
  EXPECT_EQ(WaitForText(d, "[role=tab]", "Главная"), "Главная");
  struct Case {
    std::string lang;
    size_t button;
    std::string open, disconnect, quit, tooltip, tab_home;
  };
  const Case cases[] = {
      {"en", 0, "Open", "Disconnect", "Quit", "VANTEL VPN — Disconnected", "Home"},
      {"ru", 1, "Открыть", "Отключиться", "Выход", "VANTEL VPN — Не подключено", "Главная"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    const size_t mark = Mark(app);
    // The page's own language switch; the page tells the app.
    auto buttons = d.FindElements(".lang-button");
    ASSERT_TRUE(buttons && buttons->size() == 2);
    ASSERT_TRUE(d.Click((*buttons)[c.button]));
    EXPECT_TRUE(SawLog(app, TrayMenuLine(c.open, c.disconnect, c.quit, false), mark));
    EXPECT_TRUE(SawLog(app, "[vantelui] tray: tooltip \"" + c.tooltip + "\"", mark));
    EXPECT_EQ(WaitForText(d, "[role=tab]", c.tab_home), c.tab_home);

    WindowScreenshot(d, "settings-" + c.lang);
    for (int tab : {0, 1, 2}) {
      ClickTab(d, tab);
      static const char* names[] = {"home", "vouchers", "servers"};
      WindowScreenshot(d, std::string(names[tab]) + "-" + c.lang);
    }
    ClickTab(d, 3);

    auto menu = OpenTrayMenu();
    ASSERT_TRUE(menu);
    MenuScreenshot("tray-menu-" + c.lang, *menu);
    CloseMenus();
  }
}

TEST_F(AppGuiTest, TrayDisconnectIsEnabledExactlyWhileConnected) {
  Proc* app = StartApp();
  ASSERT_NE(app, nullptr);
  struct Case {
    std::string name;
    std::string line;  // what the service says
    std::string state;
    bool connected;
  };
  const Case cases[] = {
      {"disconnected", StateEvent("disconnected"), "disconnected", false},
      {"connecting", StateEvent("connecting"), "connecting", false},
      {"connected", R"({"event":"state","state":"connected","server":"198.51.100.7:443","sessionId":"s-1"})" "\n",
       "connected", true},
      {"error", R"({"event":"error","state":"disconnected","message":"x"})" "\n", "disconnected", false},
      {"connected again", StateEvent("connected"), "connected", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = Mark(app);
    SetServiceLine(c.line, c.state);
    ASSERT_TRUE(SawLog(app, TrayMenuLine("Open", "Disconnect", "Quit", c.connected), mark));
    EXPECT_TRUE(SawLog(app,
                       std::string("[vantelui] tray: tooltip \"VANTEL VPN — ") +
                           (c.connected ? "Connected" : "Disconnected") + "\"",
                       mark));
    EXPECT_TRUE(SawLog(app,
                       std::string("[vantelui] tray: icon \"tray-") + (c.connected ? "connected" : "disconnected") +
                           ".ico\"",
                       mark));

    // The real menu item: a greyed one sends nothing, an enabled one
    // exactly one disconnect.
    const size_t before = service_->commands().size();
    auto menu = OpenTrayMenu();
    ASSERT_TRUE(menu);
    ClickMenuItem(*menu, 1);
    if (c.connected) {
      ASSERT_TRUE(service_->WaitForCommands(before + 1, kUiLimit)) << "no disconnect arrived";
      std::this_thread::sleep_for(500ms);
      auto cmds = service_->commands();
      ASSERT_EQ(cmds.size(), before + 1);
      EXPECT_EQ(cmds.back(), R"({"type":"disconnect"})");
      EXPECT_TRUE(WaitUntil([&] { return session_->Menus().empty(); }, kUiLimit)) << "the menu stayed open";
    } else {
      EXPECT_FALSE(service_->WaitForCommands(before + 1, 1500ms)) << service_->commands().back();
      CloseMenus();
    }
  }
  EXPECT_TRUE(app->Running());
}

struct QuitCase {
  const char* name;
  const char* state;
  bool answer_disconnect;  // the service reports "disconnected" on a disconnect
  int commands;            // lines the service gets
  std::chrono::milliseconds at_least, at_most;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class AppGuiQuitTest : public AppGuiTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(AppGuiQuitTest, QuitFromTheTrayMenu) {
  const QuitCase& c = GetParam();
  service_->SetGreeting(StateEvent(c.state));
  if (c.answer_disconnect) {
    service_->OnCommand([this](const std::string& line) {
      if (line == R"({"type":"disconnect"})") SetServiceState("disconnected");
    });
  }
  Proc* app = StartApp();
  ASSERT_NE(app, nullptr);
  // The app has the state: the tooltip says connected, or the menu greys
  // Disconnect (both hold from creation the other way round).
  if (std::string(c.state) == "connected") {
    ASSERT_TRUE(SawLog(app, "[vantelui] tray: tooltip \"VANTEL VPN — Connected\"", 0));
  } else {
    ASSERT_TRUE(SawLog(app, TrayMenuLine("Open", "Disconnect", "Quit", false), 0));
  }
  const auto children = testsupport::ChildrenOf(app->pid());
  ASSERT_FALSE(children.empty());

  auto menu = OpenTrayMenu();
  ASSERT_TRUE(menu);
  const auto clicked = Clock::now();
  ClickMenuItem(*menu, 2);
  auto status = app->Wait(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_GE(took, c.at_least);
  EXPECT_LE(took, c.at_most);
  std::cout << "[ figures  ] quit while " << c.name << ": ended " << took.count() << " ms after the click\n";

  std::vector<std::string> cmds = service_->commands();
  ASSERT_EQ(cmds.size(), static_cast<size_t>(c.commands));
  for (const auto& line : cmds) EXPECT_EQ(line, R"({"type":"disconnect"})");
  // The tray icon and the web engine's processes go with the program.
  EXPECT_TRUE(WaitUntil([&] { return session_->TrayIcons().empty(); }, kUiLimit));
  for (const auto& child : children) {
    EXPECT_TRUE(WaitUntil([&] { return kill(child.pid, 0) != 0 || !testsupport::MemoryOf(child.pid); }, 5s))
        << child.name << " outlived the program";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppGuiQuitTest,
    ::testing::Values(QuitCase{"disconnected", "disconnected", false, 0, 0ms, 1500ms},
                      QuitCase{"connected, service answers", "connected", true, 1, 0ms, 1500ms},
                      QuitCase{"connected, service hangs", "connected", false, 1, 1900ms, 4000ms}),
    [](const ::testing::TestParamInfo<QuitCase>& i) {
      std::string n;
      for (const char* p = i.param.name; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
      }
      return n;
    });

// Whatever still runs when the user quits (here a download that barely
// moves), the window and the tray go at once and the program ends soon.
TEST_F(AppGuiTest, QuitWhileADownloadTricklesEndsWithinTwoSeconds) {
  app::testing::HttpServer server;
  server.Route("/setup.exe", app::testing::Reply::Trickle(3600, 1s));
  Proc* app = StartApp();
  ASSERT_NE(app, nullptr);
  WebDriver& d = Driver();
  auto posted = d.Execute(R"js(
    window.webkit.messageHandlers.vantel.postMessage(
        JSON.stringify({id: 4242, cmd: 'download_update', args: {url: arguments[0]}}));
    return true;
  )js",
                          json::array({server.Url("/setup.exe")}));
  ASSERT_TRUE(posted) << posted.error().message();
  ASSERT_TRUE(WaitUntil([&] { return !server.requests().empty(); }, kUiLimit)) << "the download did not start";
  std::this_thread::sleep_for(1500ms);  // a few bytes in
  drivers_.clear();

  auto menu = OpenTrayMenu();
  ASSERT_TRUE(menu);
  const auto clicked = Clock::now();
  ClickMenuItem(*menu, 2);
  EXPECT_TRUE(WaitUntil([&] { return session_->TrayIcons().empty(); }, 1s)) << "the tray icon stayed";
  auto status = app->Wait(5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked);
  ASSERT_TRUE(status) << "the program did not end:\n" << Join(app->LogLines());
  EXPECT_EQ(*status, 0);
  EXPECT_LE(took, 2000ms);
  std::cout << "[ figures  ] quit during a trickling download: ended " << took.count() << " ms after the click\n";
}

// --- the page -----------------------------------------------------------------

TEST_F(AppGuiTest, HomeScreenShowsTheServiceStateAndItsEvents) {
  service_->SetGreeting(StateEvent("connecting"));
  Proc* app = StartApp();
  ASSERT_NE(app, nullptr);
  WebDriver& d = Driver();
  EXPECT_EQ(d.Url().value_or(""), "vantel://app/index.html");
  // The start-up query.
  EXPECT_EQ(WaitForText(d, "[role=status]", "Connecting…"), "Connecting…");
  // The page's view is the window's inner size.
  const std::string shot = testsupport::ArtefactDir() + "/page-view-connecting.png";
  const base::Status snapped = ViewSnapshot(d, shot);
  ASSERT_TRUE(snapped) << snapped.error().message();
  EXPECT_EQ(PngSize(shot), std::make_pair(kWidth, kHeight));

  // Events as they come: the server name travels only in the event.
  SetServiceLine(R"({"event":"state","state":"connected","server":"vpn.example.net:443","sessionId":"s-9"})" "\n",
                 "connected");
  EXPECT_EQ(WaitForText(d, "[role=status]", "Connected"), "Connected");
  EXPECT_EQ(WaitForText(d, ".status-sub", "vpn.example.net:443"), "vpn.example.net:443");
  SetServiceState("disconnected");
  EXPECT_EQ(WaitForText(d, "[role=status]", "Disconnected"), "Disconnected");
  EXPECT_TRUE(app->Running());
}

TEST_F(AppGuiTest, ConnectFromTheScreensSendsTheExactLineAndStorageSurvivesARestart) {
  const TestVoucher v = MakeVoucher();
  Proc* app = StartApp();
  ASSERT_NE(app, nullptr);
  {
    WebDriver& d = Driver();
    // Vouchers: add one through the dialog and pick it.
    ClickTab(d, 1);
    ClickCss(d, "button.fab");
    ClickCss(d, "textarea.dialog-field");
    auto field = d.FindElement("textarea.dialog-field");
    ASSERT_TRUE(field);
    // A false start, wiped: only the token goes in.
    ASSERT_TRUE(d.SendKeys(*field, "not a voucher"));
    ASSERT_TRUE(d.Clear(*field));
    ASSERT_TRUE(d.SendKeys(*field, v.token));
    ClickCss(d, "button.dialog-add");
    EXPECT_EQ(WaitForText(d, ".voucher-label", v.name), v.name);
    ClickCss(d, "button.voucher-main");
    EXPECT_EQ(WaitForText(d, ".selected-mark", "✔ Selected"), "✔ Selected");
    WindowScreenshot(d, "vouchers-chosen-en");

    // Servers: the voucher's own server.
    ClickTab(d, 2);
    EXPECT_EQ(WaitForText(d, ".server-name", v.server_id), v.server_id);
    ClickCss(d, "button.server-item");
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto e = d.FindElement("button.server-item");
          return e && d.Attribute(*e, "aria-pressed").value_or(json()) == "true";
        },
        kUiLimit));
    WindowScreenshot(d, "servers-chosen-en");

    // Home: both chosen; the button sends the connect line.
    ClickTab(d, 0);
    EXPECT_NE(PageText(d, ".home-rows").find(v.server_id), std::string::npos);
    WindowScreenshot(d, "home-chosen-en");
    const size_t before = service_->commands().size();
    ClickCss(d, "button.connect-button");
    ASSERT_TRUE(service_->WaitForCommands(before + 1, kUiLimit)) << "no connect line arrived";
    const json expected_line = {{"serverEndpoint", v.endpoint},
                                {"serverPubKey", v.public_key},
                                {"type", "connect"},
                                {"voucherJwt", v.token}};
    EXPECT_EQ(service_->commands().back(), expected_line.dump());
    EXPECT_EQ(service_->commands().back(),
              R"({"serverEndpoint":")" + v.endpoint + R"(","serverPubKey":")" + v.public_key +
                  R"(","type":"connect","voucherJwt":")" + v.token + R"("})");
  }

  // Quit (disconnected: at once) and start again on the same data folder.
  drivers_.clear();
  auto menu = OpenTrayMenu();
  ASSERT_TRUE(menu);
  ClickMenuItem(*menu, 2);
  auto status = app->Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);

  Proc* again = StartApp();
  ASSERT_NE(again, nullptr);
  WebDriver& d = Driver();
  auto home_text = [&] { return PageText(d, ".home-rows"); };
  EXPECT_TRUE(WaitUntil([&] { return home_text().find(v.name) != std::string::npos; }, kUiLimit)) << home_text();
  EXPECT_NE(home_text().find(v.server_id), std::string::npos) << home_text();
  ClickTab(d, 1);
  EXPECT_EQ(WaitForText(d, ".voucher-label", v.name), v.name);
  auto labels = d.FindElements(".voucher-label");
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->size(), 1u);
}

TEST_F(AppGuiTest, BadMessagesFromThePageGetAnErrorOrALogLineAndTheWindowStaysResponsive) {
  Proc* app = StartApp();
  ASSERT_NE(app, nullptr);
  WebDriver& d = Driver();

  struct Case {
    std::string name;
    json message;        // posted as it is: a text, or a value that is not one
    int64_t id;          // the answer to wait for (0: none expected)
    std::string answer;  // part of the error text, or the log line's
  };
  const Case cases[] = {
      {"not JSON", "{this is not json", 0, "[vantelui] bad page message: not JSON"},
      {"not an object", "[1,2,3]", 0, "[vantelui] bad page message: not an object"},
      {"no id", R"({"cmd":"version","args":{}})", 0, "[vantelui] bad page message: no numeric id"},
      {"text id", R"({"id":"7","cmd":"version","args":{}})", 0, "[vantelui] bad page message: no numeric id"},
      {"not a text", json{{"id", 5}, {"cmd", "version"}}, 0, "[vantelui] bad page message: not a text"},
      {"no command", R"({"id":9101,"args":{}})", 9101, "\"cmd\" must be a text"},
      {"unknown command", R"({"id":9102,"cmd":"format_disk","args":{}})", 9102, "command \"format_disk\" not found"},
      {"missing argument", R"({"id":9103,"cmd":"send_command","args":{}})", 9103, "missing required key cmd"},
      {"mistyped argument", R"({"id":9104,"cmd":"set_locale","args":{"lang":5}})", 9104,
       "invalid args `lang` for command set_locale: expected a string"},
      {"arguments not an object", R"({"id":9105,"cmd":"fetch_voucher_servers","args":"x"})", 9105,
       "invalid args for command fetch_voucher_servers: expected an object"},
      {"bad voucher", R"({"id":9106,"cmd":"fetch_voucher_servers","args":{"jwt":"abc"}})", 9106, "invalid jwt"},
      // About 1 MB of nesting: read within its depth limit, never walked.
      {"deeply nested arrays", R"({"id":9107,"cmd":"send_command","args":{"cmd":)" + std::string(499950, '[') +
                                   std::string(499950, ']') + "}}",
       0, "[vantelui] bad page message: not JSON: nesting deeper than"},
      {"deeply nested objects", [] {
         std::string m = R"({"id":9109,"cmd":"send_command","args":{"cmd":)";
         for (int i = 0; i < 166000; ++i) m += R"({"a":)";
         m += "1" + std::string(166000, '}') + "}}";
         return json(m);
       }(),
       0, "[vantelui] bad page message: not JSON: nesting deeper than"},
      {"command not an object", R"({"id":9108,"cmd":"send_command","args":{"cmd":[["x"]]}})", 9108,
       "invalid args `cmd` for command send_command: expected an object, found an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = Mark(app);
    if (c.id == 0) {
      auto r = d.Execute(kPostRaw, json::array({c.message}));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(SawLog(app, c.answer, mark)) << Join(app->LogLines());
    } else {
      json answer = PostRaw(d, c.message, c.id, kUiLimit);
      ASSERT_FALSE(answer.is_null()) << "no answer";
      EXPECT_EQ(answer["ok"], false) << answer.dump();
      ASSERT_TRUE(answer["value"].is_string()) << answer.dump();
      EXPECT_NE(answer["value"].get<std::string>().find(c.answer), std::string::npos) << answer.dump();
    }
    // Still answering: the version query through the page's own bridge.
    auto version = d.Execute(R"js(
      return new Promise((resolve) => {
        const id = 1e9 + Math.floor(Math.random() * 1e6);
        const resolveCall = window.__vantel.resolve;
        window.__vantel.resolve = (i, ok, value) => {
          if (i === id) { window.__vantel.resolve = resolveCall; resolve({ok, value}); return; }
          return resolveCall(i, ok, value);
        };
        window.webkit.messageHandlers.vantel.postMessage(JSON.stringify({id, cmd: 'version', args: {}}));
      });
    )js");
    ASSERT_TRUE(version) << version.error().message();
    EXPECT_EQ(*version, (json{{"ok", true}, {"value", "1.2.0"}}));
  }

  // The page still works as a page, and shows the version.
  ClickTab(d, 3);
  EXPECT_EQ(WaitForText(d, ".about-version", "Version 1.2.0"), "Version 1.2.0");
  EXPECT_TRUE(app->Running());
}

// The page reaches nothing but its own files and the flag images: its
// responses carry a content security policy, so that even requests the
// request guard never sees (WebSocket, beacons) are refused.
TEST_F(AppGuiTest, ThePageCannotReachOutByFetchWebSocketBeaconOrImage) {
  app::testing::HttpServer outside;
  outside.Route("/img.png", app::testing::Reply::Ok("png", "image/png"));
  Proc* app = StartApp();
  ASSERT_NE(app, nullptr);
  WebDriver& d = Driver();
  auto seen = d.Execute(R"js(
    const base = 'http://127.0.0.1:' + arguments[0];
    const seen = [];
    document.addEventListener('securitypolicyviolation',
                              (e) => seen.push(e.effectiveDirective + ' ' + e.blockedURI));
    try { new WebSocket('ws://127.0.0.1:' + arguments[0] + '/ws'); } catch (e) { seen.push('ws threw'); }
    try { navigator.sendBeacon(base + '/beacon', 'x'); } catch (e) { seen.push('beacon threw'); }
    fetch(base + '/fetch').catch(() => {});
    const img = new Image();
    img.src = base + '/img.png';
    return new Promise((r) => setTimeout(() => r(seen), 2000));
  )js",
                        json::array({outside.port()}));
  ASSERT_TRUE(seen) << seen.error().message();
  const std::string text = seen->dump();
  for (const std::string want : {"connect-src ws://127.0.0.1", "connect-src http://127.0.0.1",
                                 "img-src http://127.0.0.1"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " not refused by the policy: " << text;
  }
  std::this_thread::sleep_for(500ms);
  std::string reached;
  for (const auto& r : outside.requests()) reached += " " + r.method + " " + r.target;
  EXPECT_TRUE(reached.empty()) << "requests reached the outside:" << reached;
  // The page itself still works under the policy.
  ClickTab(d, 3);
  EXPECT_EQ(WaitForText(d, ".about-version", "Version 1.2.0"), "Version 1.2.0");
  EXPECT_TRUE(app->Running());
}

// Without its request guard the page would reach the network unchecked:
// the program refuses to start.
TEST_F(AppGuiTest, AMissingRequestGuardIsAStartUpError) {
  // The program alone in a folder of its own: no webext beside it.
  const std::string bin = home_.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(testsupport::BinDir() + "/vantelui", bin + "/vantelui");
  std::filesystem::copy(testsupport::BinDir() + "/resources", bin + "/resources",
                        std::filesystem::copy_options::recursive);
  auto p = session_->Spawn("vantelui-no-guard", {bin + "/vantelui"}, AppEnv({}));
  ASSERT_TRUE(p) << p.error().message();
  apps_.push_back(*p);
  auto status = (*p)->Wait(kStartLimit);
  ASSERT_TRUE(status) << "the program started without its guard:\n" << Join((*p)->LogLines());
  EXPECT_NE(*status, 0);
  EXPECT_TRUE((*p)->WaitForLog("error while running VANTEL VPN: ", 1s)) << Join((*p)->LogLines());
  EXPECT_TRUE((*p)->WaitForLog("request guard", 1s)) << Join((*p)->LogLines());
  EXPECT_TRUE(session_->TrayIcons().empty());
}

TEST_F(AppGuiTest, GarbageFromTheServiceIsLoggedAndTheAppKeepsWorking) {
  Proc* app = StartApp();
  ASSERT_NE(app, nullptr);
  WebDriver& d = Driver();
  ASSERT_EQ(WaitForText(d, "[role=status]", "Disconnected"), "Disconnected");
  ASSERT_TRUE(service_->WaitForConnections(1, kUiLimit));

  struct Case {
    std::string name;
    std::string bytes;
    std::string log;  // the line the app writes, and what it quotes
    std::string quoted;
  };
  const Case cases[] = {
      {"a word", "hello\n", "[vantelui] bad event JSON: ", ": hello"},
      {"cut JSON", "{\"event\":\"state\",\"state\":\n", "[vantelui] bad event JSON: ", ": {\"event\":\"state\",\"state\":"},
      // A read error: the listener starts over 2 seconds later.
      {"not UTF-8", "{\"event\":\"state\",\"state\":\"\xff\xfe\"}\n", "[vantelui] ipc listener error: ", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = Mark(app);
    service_->Broadcast(c.bytes);
    auto at = app->WaitForLog(c.log, kUiLimit, mark);
    ASSERT_TRUE(at) << Join(app->LogLines());
    EXPECT_NE(app->LogLines()[*at].find(c.quoted), std::string::npos) << app->LogLines()[*at];

    // Still listening: an event reaches the page. The server name travels
    // in events only (the page's status poll carries the state alone).
    const std::string server = "after-" + std::to_string(++n) + ".example.net:443";
    const std::string event = json{{"event", "state"}, {"state", "connected"}, {"server", server}}.dump() + "\n";
    service_->SetGreeting(StateEvent("connected"));
    std::string shown;
    const auto deadline = Clock::now() + kUiLimit;
    while (shown != server && Clock::now() < deadline) {
      service_->Broadcast(event);
      std::this_thread::sleep_for(500ms);
      shown = PageText(d, ".status-sub");
    }
    EXPECT_EQ(shown, server);
    SetServiceState("disconnected");
    ASSERT_EQ(WaitForText(d, "[role=status]", "Disconnected"), "Disconnected");
  }
  EXPECT_TRUE(app->Running());
}

}  // namespace
