// Shared fixture of the route and DNS tests: a NetConfig over a recording
// runner and a scripted resolver, with the log captured.
#pragma once

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "base/testing/fake_runner.h"
#include "base/testing/log_capture.h"
#include "service/net/netconfig.h"

namespace service {

using base::RunMode;
using base::testing::FakeRunner;
using base::testing::RunCall;
using Args = std::vector<std::string>;

class NetConfigTest : public ::testing::Test {
 protected:
  NetConfigTest()
      : runner(std::make_shared<FakeRunner>()),
        net(runner, [this](const std::string& host) -> base::Result<std::vector<std::string>> {
          lookups.push_back(host);
          auto it = names.find(host);
          if (it == names.end()) return base::Fail(fmt::format("lookup {}: no such host", host));
          return it->second;
        }) {}

  // Every call as "program [arg] [arg]" for whole-sequence comparisons.
  std::vector<std::string> Shown() const {
    std::vector<std::string> out;
    for (const RunCall& c : runner->calls()) out.push_back(c.Show());
    return out;
  }
  static std::string Show(const std::string& program, const Args& args) {
    return RunCall{RunMode::kCollected, program, args}.Show();
  }

  std::shared_ptr<FakeRunner> runner;
  std::map<std::string, std::vector<std::string>> names;
  std::vector<std::string> lookups;
  base::testing::LogCapture log;
  NetConfig net;
};

}  // namespace service
