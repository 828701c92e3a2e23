// The window tests' harness itself: the session starts its display, bus,
// window manager and tray host without touching the test's own
// environment, and its process listing finds what a program left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/gui_session.h"

namespace {

using namespace std::chrono_literals;
using testsupport::GuiSession;

TEST(GuiSessionTest, StartsItsProgramsPrivatelyAndStopsThemAll) {
  const char* display_before = std::getenv("DISPLAY");
  const std::string display_was = display_before ? display_before : "<unset>";
  const char* bus_before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string bus_was = bus_before ? bus_before : "<unset>";

  auto s = GuiSession::Start();
  ASSERT_TRUE(s) << s.error().message();
  GuiSession& session = **s;
  EXPECT_EQ(session.display().rfind(":", 0), 0u) << session.display();
  EXPECT_EQ(session.bus_address().rfind("unix:", 0), 0u) << session.bus_address();

  // The children see the session; the test itself does not.
  auto env = session.ChildEnv();
  EXPECT_EQ(env["DISPLAY"], session.display());
  EXPECT_EQ(env["DBUS_SESSION_BUS_ADDRESS"], session.bus_address());
  const char* display_now = std::getenv("DISPLAY");
  EXPECT_EQ(display_now ? display_now : "<unset>", display_was);
  const char* bus_now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(bus_now ? bus_now : "<unset>", bus_was);

  // The display answers, a window manager runs, the tray host is there.
  auto wm = session.Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
  ASSERT_TRUE(wm) << wm.error().message();
  EXPECT_EQ(wm->status, 0) << wm->err;
  EXPECT_EQ(session.FindWindows("panel", "panel", true).size(), 1u);
  EXPECT_TRUE(session.TrayIcons().empty());
  auto bus = session.Run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"});
  ASSERT_TRUE(bus) << bus.error().message();
  EXPECT_EQ(bus->status, 0) << bus->err;

  EXPECT_GE(session.Processes().size(), 4u) << "Xvfb, dbus-daemon, openbox, trayer";
  auto left = session.Stop();
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(session.Processes().empty());
}

TEST(GuiSessionTest, FindsAndEndsWhatAProgramLeftBehind) {
  auto s = GuiSession::Start({.window_manager = false, .tray = false});
  ASSERT_TRUE(s) << s.error().message();
  GuiSession& session = **s;
  // A program that starts a process in a session of its own, out of reach
  // of its process group, the way a daemon would.
  auto p = session.Spawn("leaver", {"sh", "-c", "setsid sleep 300 & exec sleep 300"});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return session.Processes().size() == 4; }, 5s))
      << "Xvfb, dbus-daemon, sh and its stray sleep";

  auto left = session.Stop();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].cmdline, "sleep 300");
  // And it is gone now.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return session.Processes().empty(); }, 5s));
}

}  // namespace
