// The whole product at work, as the demo shows it, headless: the demo's
// set-up (scripts/demo-env.sh: a client and a server network namespace, two
// relays, the loopback resolver, vantelsvc in the client namespace), the real
// vantelui under Xvfb, and the page inside it driven through WebKitWebDriver
// like a person would: paste the voucher, pick it and a server, connect,
// ping through the tunnel, disconnect, quit. Pictures of every step land in
// the artefact folder (build/test-artefacts/gui). Needs root and
// /dev/net/tun.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child.h"
#include "tests/support/gui_session.h"
#include "tests/support/webdriver.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Env;
using testsupport::Geometry;
using testsupport::GuiSession;
using testsupport::Proc;
using testsupport::WaitUntil;
using testsupport::WebDriver;

// Generous limits for a loaded two-core machine; nothing here is a speed
// target.
constexpr auto kStartLimit = 60s;
constexpr auto kUiLimit = 15s;
constexpr auto kConnectLimit = 45s;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The KEY=value lines that demo-env.sh writes.
std::map<std::string, std::string> ReadState(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The helpers run with the test's PATH and nothing else of its environment.
Env PathOnly() {
  const char* path = std::getenv("PATH");
  return {{"PATH", path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"}};
}

// A command's output (standard output and error), and whether it exited 0.
std::string Cmd(const std::vector<std::string>& argv, bool* ok = nullptr) {
  auto r = testsupport::RunCapture(argv, PathOnly(), 30s);
  if (ok) *ok = r && r->status == 0;
  return r ? r->out + r->err : "could not run " + argv[0] + ": " + r.error().message();
}

// What the tunnel may change in the client machine and must put back.
struct NetState {
  std::string routes, addrs, resolv;
  friend bool operator==(const NetState&, const NetState&) = default;
  friend void PrintTo(const NetState& s, std::ostream* os) {
    *os << "\n--- routes\n" << s.routes << "--- addresses\n" << s.addrs << "--- resolv.conf\n" << s.resolv;
  }
};

// Records every text the status label shows, from now on: "Connecting…" may
// last only a moment.
constexpr const char* kWatchStatus = R"js(
  const read = () => { const e = document.querySelector('[role=status]'); return e ? e.innerText : null; };
  window.__statusSeen = [read()];
  if (window.__statusObserver) window.__statusObserver.disconnect();
  window.__statusObserver = new MutationObserver(() => {
    const t = read();
    const seen = window.__statusSeen;
    if (t !== null && seen[seen.length - 1] !== t) seen.push(t);
  });
  window.__statusObserver.observe(document.body, {subtree: true, childList: true, characterData: true});
  return true;
)js";

class WholeSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
    state_dir_ = work_.path() + "/demo";
    Env env = PathOnly();
    env["VANTEL_BIN_DIR"] = testsupport::BinDir();
    env["VANTEL_DEMO_OWNER"] = std::to_string(::getpid());
    auto up = testsupport::RunCapture({"bash", testsupport::SourceDir() + "/scripts/demo-env.sh", "up", state_dir_},
                                      env, 120s);
    ASSERT_TRUE(up) << up.error().message();
    up_ = true;
    ASSERT_EQ(up->status, 0) << up->out << up->err;
    st_ = ReadState(state_dir_ + "/state.env");
    for (const char* key : {"CLIENT_NS", "SERVER_NS", "PIPE", "VOUCHER", "SERVER_NAME", "SERVER_ENDPOINT",
                            "SECOND_NAME", "GATEWAY", "MANIFEST_URL", "ETC_DIR", "ID"}) {
      ASSERT_FALSE(st_[key].empty()) << key << " missing from state.env:\n" << ReadFile(state_dir_ + "/state.env");
    }
    before_ = Take();

    auto s = GuiSession::Start();
    ASSERT_TRUE(s) << s.error().message();
    session_ = std::move(*s);
  }

  void TearDown() override {
    drivers_.clear();
    if (session_) {
      if (HasFailure() && app_) std::cerr << "vantelui:\n" << Join(app_->LogLines());
      const auto left = session_->Stop();
      std::string names;
      for (const auto& p : left) names += " " + std::to_string(p.pid) + " " + p.cmdline + ";";
      EXPECT_TRUE(left.empty()) << "processes outlived the session:" << names;
    }
    if (!up_) return;
    if (HasFailure()) {
      std::cerr << "vantelsvc.log:\n" << ReadFile(state_dir_ + "/log/vantelsvc.log");
      std::cerr << "relay1.log:\n" << ReadFile(state_dir_ + "/log/relay1.log");
    }
    bool ok = false;
    const std::string out = Cmd({"bash", testsupport::SourceDir() + "/scripts/demo-env.sh", "down", state_dir_}, &ok);
    EXPECT_TRUE(ok) << out;
    // Nothing of this run is left: namespaces, their /etc/netns folder, the
    // registration, the processes it started.
    const std::string namespaces = Cmd({"ip", "netns", "list"});
    for (const char* key : {"CLIENT_NS", "SERVER_NS"}) {
      if (st_[key].empty()) continue;
      EXPECT_EQ(namespaces.find(st_[key]), std::string::npos) << namespaces;
    }
    std::error_code ec;
    if (!st_["ETC_DIR"].empty()) {
      EXPECT_FALSE(std::filesystem::exists(st_["ETC_DIR"], ec));
    }
    if (!st_["ID"].empty()) {
      EXPECT_FALSE(std::filesystem::exists("/run/vantel-demo/" + st_["ID"], ec));
    }
    for (const char* key : {"HTTP_PID", "SERVICE_PID"}) {
      if (st_[key].empty()) continue;
      const int pid = std::stoi(st_[key]);
      EXPECT_TRUE(::kill(pid, 0) != 0 || ReadFile("/proc/" + st_[key] + "/stat").find(") Z") != std::string::npos)
          << key << " " << pid << " still runs";
    }
  }

  static std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  // Brief form: the full one names the veth peer's namespace, a lookup that
  // fails while other tests delete theirs.
  NetState Take() {
    const std::string& ns = st_["CLIENT_NS"];
    return {Cmd({"ip", "-n", ns, "-4", "route", "show", "table", "all"}), Cmd({"ip", "-n", ns, "-br", "addr"}),
            ReadFile(st_["ETC_DIR"] + "/resolv.conf")};
  }

  // The app as a user's session runs it, against the demo's service, with
  // its own empty data folders; WebKitWebDriver may drive it.
  void StartApp() {
    automation_port_ = testsupport::FreePort();
    const Env env = {{"VANTEL_PIPE", st_["PIPE"]},
                     {"HOME", work_.path()},
                     {"XDG_DATA_HOME", work_.path() + "/data"},
                     {"XDG_CACHE_HOME", work_.path() + "/cache"},
                     {"XDG_CONFIG_HOME", work_.path() + "/config"},
                     {"VANTEL_UPDATE_MANIFEST_URL", st_["MANIFEST_URL"]},
                     {"VANTEL_TRAY_TRACE", "1"},
                     {"VANTEL_AUTOMATION", "1"},
                     {"LANG", "en_US.UTF-8"},
                     {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(automation_port_)}};
    auto p = session_->Spawn("vantelui", {testsupport::BinDir() + "/vantelui"}, env);
    ASSERT_TRUE(p) << p.error().message();
    app_ = *p;
    ASSERT_TRUE(app_->WaitForLog("[vantelui] page loaded ", kStartLimit)) << Join(app_->LogLines());
    auto w = session_->WaitForWindow("VANTEL VPN", "vantelui", true, kUiLimit);
    ASSERT_TRUE(w) << w.error().message();
    window_ = *w;
  }

  WebDriver& Driver() {
    auto d = testsupport::AttachWebDriver(*session_, automation_port_);
    EXPECT_TRUE(d) << d.error().message();
    // On failure a driver without a session: every later call fails too.
    drivers_.push_back(d ? std::move(*d) : std::make_unique<WebDriver>("http://127.0.0.1:1"));
    return *drivers_.back();
  }

  // --- the page ---

  // The rendered text of every element that matches css.
  static std::vector<std::string> Texts(WebDriver& d, const std::string& css) {
    auto v = d.Execute("return Array.from(document.querySelectorAll(arguments[0])).map(e => e.innerText);",
                       json::array({css}));
    std::vector<std::string> out;
    if (v && v->is_array()) {
      for (const auto& t : *v) out.push_back(t.is_string() ? t.get<std::string>() : "");
    }
    return out;
  }
  static std::string Text(WebDriver& d, const std::string& css) {
    auto t = Texts(d, css);
    return t.empty() ? "" : t.front();
  }
  std::string WaitForText(WebDriver& d, const std::string& css, const std::string& want,
                          std::chrono::milliseconds limit = kUiLimit) {
    std::string last;
    WaitUntil([&] { return (last = Text(d, css)) == want; }, limit);
    return last;
  }

  void Click(WebDriver& d, const std::string& how, bool xpath = false) {
    std::optional<std::string> e;
    WaitUntil(
        [&] {
          auto r = xpath ? d.FindElementByXPath(how) : d.FindElement(how);
          if (r) e = *r;
          return r.has_value();
        },
        kUiLimit);
    ASSERT_TRUE(e) << "no element " << how;
    auto st = d.Click(*e);
    ASSERT_TRUE(st) << how << ": " << st.error().message();
  }

  void ClickTab(WebDriver& d, int index) {
    auto tabs = d.FindElements("[role=tab]");
    ASSERT_TRUE(tabs) << tabs.error().message();
    ASSERT_EQ(tabs->size(), 4u);
    const std::string& tab = (*tabs)[static_cast<size_t>(index)];
    ASSERT_TRUE(d.Click(tab));
    EXPECT_TRUE(WaitUntil(
        [&] {
          auto sel = d.Attribute(tab, "aria-selected");
          return sel && *sel == "true";
        },
        kUiLimit));
  }

  std::vector<std::string> StatusSeen(WebDriver& d) {
    auto v = d.Execute("return window.__statusSeen || [];");
    std::vector<std::string> out;
    if (v && v->is_array()) {
      for (const auto& t : *v) out.push_back(t.is_string() ? t.get<std::string>() : "(none)");
    }
    return out;
  }

  // Vouchers: paste the demo voucher and select it; Servers: pick the
  // reference relay. Pictures of each step.
  void SelectDemoVoucherAndServer(WebDriver& d) {
    // Vouchers: paste the demo voucher and select it.
    ClickTab(d, 1);
    Click(d, "button.fab");
    Click(d, "textarea.dialog-field");
    auto field = d.FindElement("textarea.dialog-field");
    ASSERT_TRUE(field) << field.error().message();
    ASSERT_TRUE(d.SendKeys(*field, st_["VOUCHER"]));
    Shot("voucher-pasted");
    Click(d, "button.dialog-add");
    EXPECT_EQ(WaitForText(d, ".voucher-label", "Demo voucher"), "Demo voucher");
    Click(d, "button.voucher-main");
    EXPECT_EQ(WaitForText(d, ".selected-mark", "✔ Selected"), "✔ Selected");
    Shot("voucher-selected");

    // Servers: the voucher's own, then the resolver's, in that order.
    ClickTab(d, 2);
    const std::vector<std::string> want = {st_["SERVER_NAME"], st_["SECOND_NAME"]};
    std::vector<std::string> names;
    EXPECT_TRUE(WaitUntil([&] { return (names = Texts(d, ".server-name")) == want; }, kUiLimit))
        << "servers shown: " << testing::PrintToString(names) << "\n"
        << ReadFile(state_dir_ + "/log/loopback-http.log");
    ASSERT_NO_FATAL_FAILURE(Click(
        d, "//button[contains(@class,'server-item')][.//*[contains(@class,'server-name') and normalize-space()='" +
               st_["SERVER_NAME"] + "']]",
        true));
    Shot("server-picked");
  }

  // Runs the demo's relay command (relay-kill or relay-start) for relay 1.
  void Relay(const char* what) {
    bool ok = false;
    const std::string out = Cmd({"bash", testsupport::SourceDir() + "/scripts/demo-env.sh", what, state_dir_, "1"}, &ok);
    ASSERT_TRUE(ok) << what << ": " << out;
  }

  // A ping from the client machine through the tunnel to the relay's gateway.
  bool PingGateway(std::string* out) {
    bool pinged = false;
    *out = Cmd({"ip", "netns", "exec", st_["CLIENT_NS"], "ping", "-c", "1", "-W", "3", st_["GATEWAY"]}, &pinged);
    return pinged;
  }

  // The device the client machine would send a packet to addr through.
  std::string RouteDev(const std::string& addr) {
    const std::string r = Cmd({"ip", "-n", st_["CLIENT_NS"], "-4", "route", "get", addr});
    const size_t at = r.find(" dev ");
    if (at == std::string::npos) return "(" + r + ")";
    const size_t from = at + 5, to = r.find(' ', from);
    return r.substr(from, to == std::string::npos ? std::string::npos : to - from);
  }

  // A picture of the window as X shows it, numbered in step order. The
  // button's colour changes over 0.3 s after a state change: the picture
  // waits for it to settle.
  void Shot(const std::string& step) {
    std::this_thread::sleep_for(400ms);
    auto g = session_->GetGeometry(window_);
    ASSERT_TRUE(g) << g.error().message();
    char name[96];
    std::snprintf(name, sizeof name, "%s-%02d-%s", shot_prefix_.c_str(), ++shots_, step.c_str());
    auto shot = session_->Screenshot(name, *g);
    EXPECT_TRUE(shot) << shot.error().message();
  }

  // The tray's menu: Open, Disconnect, Quit in three rows of one height.
  void QuitFromTray() {
    std::vector<testsupport::WindowId> icons;
    ASSERT_TRUE(WaitUntil([&] { return (icons = session_->TrayIcons()).size() == 1; }, kUiLimit)) << "tray icons";
    auto icon = session_->GetGeometry(icons[0]);
    ASSERT_TRUE(icon) << icon.error().message();
    ASSERT_TRUE(session_->Click(icon->x + icon->width / 2, icon->y + icon->height / 2, 3));
    std::vector<std::pair<testsupport::WindowId, Geometry>> menus;
    ASSERT_TRUE(WaitUntil([&] { return (menus = session_->Menus()).size() == 1; }, kUiLimit)) << "no tray menu";
    const Geometry& m = menus[0].second;
    ASSERT_TRUE(session_->Click(m.x + m.width / 2, m.y + m.height * 5 / 6, 1));
  }

  testsupport::TempDir work_;
  std::string state_dir_;
  bool up_ = false;
  std::map<std::string, std::string> st_;
  NetState before_;
  std::unique_ptr<GuiSession> session_;
  Proc* app_ = nullptr;
  std::vector<std::unique_ptr<WebDriver>> drivers_;
  int automation_port_ = 0;
  testsupport::WindowId window_ = 0;
  int shots_ = 0;
  std::string shot_prefix_ = "whole-system";
};

TEST_F(WholeSystemTest, PasteVoucherPickServerConnectPingDisconnectQuit) {
  ASSERT_NO_FATAL_FAILURE(StartApp());
  WebDriver& d = Driver();
  EXPECT_EQ(WaitForText(d, "[role=status]", "Disconnected"), "Disconnected");
  Shot("started");

  ASSERT_NO_FATAL_FAILURE(SelectDemoVoucherAndServer(d));

  // Home: connect, and the state comes from the real service.
  ClickTab(d, 0);
  EXPECT_TRUE(d.FindElement("[aria-label='Voucher: Demo voucher']")) << "the Home screen lacks the voucher";
  EXPECT_TRUE(d.FindElement("[aria-label='Server: " + st_["SERVER_NAME"] + "']")) << "the Home screen lacks the server";
  ASSERT_TRUE(d.Execute(kWatchStatus));
  Click(d, "button.connect-button");
  EXPECT_EQ(WaitForText(d, "[role=status]", "Connected", kConnectLimit), "Connected")
      << ReadFile(state_dir_ + "/log/vantelsvc.log");
  const auto seen = StatusSeen(d);
  EXPECT_EQ(seen, (std::vector<std::string>{"Disconnected", "Connecting…", "Connected"}));
  Shot("connected");

  // A ping from the client machine reaches the tunnel's gateway, and the
  // way there is the adapter.
  const std::string& ns = st_["CLIENT_NS"];
  const std::string route = Cmd({"ip", "-n", ns, "route", "get", st_["GATEWAY"]});
  EXPECT_NE(route.find("dev vantelvpn"), std::string::npos) << route;
  bool pinged = false;
  const std::string ping = Cmd({"ip", "netns", "exec", ns, "ping", "-c", "1", "-W", "3", st_["GATEWAY"]}, &pinged);
  EXPECT_TRUE(pinged) << ping;
  EXPECT_NE(Take(), before_);

  // The same button disconnects; the machine is as it was.
  Click(d, "button.connect-button");
  EXPECT_EQ(WaitForText(d, "[role=status]", "Disconnected", kConnectLimit), "Disconnected")
      << ReadFile(state_dir_ + "/log/vantelsvc.log");
  Shot("disconnected");
  EXPECT_EQ(Take(), before_);
  EXPECT_NE(Cmd({"ip", "-n", ns, "link", "show", "dev", "vantelvpn"}).find("does not exist"), std::string::npos);

  // Quit from the tray: the program ends on its own, with status 0.
  drivers_.clear();
  ASSERT_NO_FATAL_FAILURE(QuitFromTray());
  auto status = app_->Wait(15s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0);
}

TEST_F(WholeSystemTest, ReconnectsByItselfWhenTheRelayComesBack) {
  shot_prefix_ = "whole-system-reconnect";
  ASSERT_NO_FATAL_FAILURE(StartApp());
  WebDriver& d = Driver();
  EXPECT_EQ(WaitForText(d, "[role=status]", "Disconnected"), "Disconnected");
  ASSERT_NO_FATAL_FAILURE(SelectDemoVoucherAndServer(d));
  ClickTab(d, 0);
  Click(d, "button.connect-button");
  ASSERT_EQ(WaitForText(d, "[role=status]", "Connected", kConnectLimit), "Connected")
      << ReadFile(state_dir_ + "/log/vantelsvc.log");
  std::string ping;
  ASSERT_TRUE(PingGateway(&ping)) << ping;
  // What the session made of the machine, whichever form its routes take:
  // the tunnel carries the rest of the world, the relay stays on the LAN.
  const NetState session = Take();
  ASSERT_NE(session, before_);
  const std::string ipv4_addrs = Cmd({"ip", "-n", st_["CLIENT_NS"], "-4", "-br", "addr"});
  EXPECT_NE(ipv4_addrs.find("10.8.0.2/"), std::string::npos) << ipv4_addrs;
  const std::string& endpoint = st_["SERVER_ENDPOINT"];
  const std::string relay = endpoint.substr(0, endpoint.rfind(':'));
  const std::string world = "198.51.100.7";
  EXPECT_EQ(RouteDev(world), "vantelvpn");
  EXPECT_EQ(RouteDev(relay), "lan0");

  // The relay dies: the page says it reconnects, and the machine is as it
  // was while nothing carries the tunnel.
  ASSERT_TRUE(d.Execute(kWatchStatus));
  const size_t log_mark = app_->LogLines().size();
  ASSERT_NO_FATAL_FAILURE(Relay("relay-kill"));
  EXPECT_EQ(WaitForText(d, "[role=status]", "Reconnecting…", kConnectLimit), "Reconnecting…")
      << ReadFile(state_dir_ + "/log/vantelsvc.log");
  // A try found nobody at the relay's port.
  EXPECT_EQ(WaitForText(d, ".reconnect-cause", "The server can't be reached.", kConnectLimit),
            "The server can't be reached.");
  EXPECT_EQ(Take(), before_);
  EXPECT_EQ(RouteDev(world), "lan0");
  Shot("reconnecting");

  // The relay is back: the page connects again by itself, with no press.
  ASSERT_NO_FATAL_FAILURE(Relay("relay-start"));
  EXPECT_EQ(WaitForText(d, "[role=status]", "Connected", kConnectLimit * 2), "Connected")
      << ReadFile(state_dir_ + "/log/vantelsvc.log");
  const auto seen = StatusSeen(d);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "Connected");
  EXPECT_EQ(seen.back(), "Connected");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Reconnecting…"), seen.end()) << testing::PrintToString(seen);
  // Never a plain "Disconnected" on the way: the page kept the user's wish.
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "Disconnected"), seen.end()) << testing::PrintToString(seen);
  Shot("reconnected");
  // The tray meanwhile: not connected while the page reconnects (its look
  // for connecting too), connected again after.
  std::vector<std::string> icons;
  const auto lines = app_->LogLines();
  for (size_t i = log_mark; i < lines.size(); ++i) {
    if (lines[i].find("tray: icon ") != std::string::npos) icons.push_back(lines[i].substr(lines[i].find("tray: icon ")));
  }
  ASSERT_FALSE(icons.empty());
  EXPECT_EQ(icons.front(), "tray: icon \"tray-disconnected.ico\"") << testing::PrintToString(icons);
  EXPECT_EQ(icons.back(), "tray: icon \"tray-connected.ico\"") << testing::PrintToString(icons);
  EXPECT_TRUE(WaitUntil([&] { return PingGateway(&ping); }, kUiLimit)) << ping;
  // The same routes, DNS and tunnel address as the first session; only the
  // adapter's IPv6 link-local address is new with every adapter.
  const NetState again = Take();
  EXPECT_EQ(again.routes, session.routes);
  EXPECT_EQ(again.resolv, session.resolv);
  EXPECT_EQ(ipv4_addrs, Cmd({"ip", "-n", st_["CLIENT_NS"], "-4", "-br", "addr"}));
  EXPECT_EQ(RouteDev(world), "vantelvpn");
  EXPECT_EQ(RouteDev(relay), "lan0");

  // The user's disconnect ends it for good: everything as before.
  Click(d, "button.connect-button");
  EXPECT_EQ(WaitForText(d, "[role=status]", "Disconnected", kConnectLimit), "Disconnected")
      << ReadFile(state_dir_ + "/log/vantelsvc.log");
  EXPECT_EQ(Take(), before_);
  EXPECT_NE(Cmd({"ip", "-n", st_["CLIENT_NS"], "link", "show", "dev", "vantelvpn"}).find("does not exist"),
            std::string::npos);
  Shot("disconnected");

  drivers_.clear();
  ASSERT_NO_FATAL_FAILURE(QuitFromTray());
  auto status = app_->Wait(15s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0);
}

}  // namespace
