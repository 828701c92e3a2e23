// Test support: an App wired to a fake shell, a recording process runner,
// the icons of this checkout as its resource folder, and a control pipe
// path in a private folder (where a FakeService may listen).
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.h"
#include "app/log.h"
#include "app/testing/fake_shell.h"
#include "app/tray.h"
#include "base/testing/fake_runner.h"
#include "tests/support/child.h"

namespace app::testing {

// Collects the app's log lines while in scope.
class LogLines {
 public:
  LogLines() {
    prev_ = SetLogSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogLines() { SetLogSink(std::move(prev_)); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t count_with(std::string_view prefix) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink prev_;
};

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() {
    shell.resource_dir = std::string(VANTEL_SOURCE_DIR) + "/app/resources";
    Config c;
    c.pipe_name = dir.path() + "/vantelsvc.sock";
    Platform p;
    p.runner = &runner;
    p.local_data_dir = [this]() -> base::Result<std::string> { return dir.path(); };
    app = std::make_unique<App>(shell, runtime, c, p);
  }
  ~AppFixture() override { runtime.Shutdown(); }

  const std::string& pipe() const { return app->config.pipe_name; }

  // Builds the tray in English, whatever the test's environment says.
  bool build_tray_for_test() {
    ::setenv("LC_ALL", "C", 1);
    auto st = build_tray(*app);
    if (!st) ADD_FAILURE() << st.error().message();
    return bool(st);
  }

  LogLines log;
  testsupport::TempDir dir;
  FakeShell shell;
  base::testing::FakeRunner runner;
  Runtime runtime;
  std::unique_ptr<App> app;
};

}  // namespace app::testing
