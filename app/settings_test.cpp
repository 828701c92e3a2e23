// The run-time settings meant for tests: an update manifest address from
// the environment (https only outside a test build) and WebDriver automation
// (always announced).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/testing/app_fixture.h"

namespace app {
namespace {

using ::testing::HasSubstr;

TEST(RunTimeSettings, ManifestAddressFromTheEnvironment) {
  const std::string builtin = "https://updates.example/updates.json";
  // The last three rows are near misses: a longer scheme name, a missing double slash and a
  // leading space, which is not trimmed. The http address appears twice to show that test_build
  // alone changes its outcome.
  struct Case {
    const char* value;
    bool test_build;
    std::string want;
    bool logged;  // a line says the value was ignored
  } cases[] = {
      {nullptr, false, builtin, false},
      {"", false, builtin, false},
      {"https://mirror.example/updates.json", false, "https://mirror.example/updates.json", false},
      {"HTTPS://mirror.example/updates.json", false, "HTTPS://mirror.example/updates.json", false},
      {"http://127.0.0.1:8080/updates.json", false, builtin, true},
      {"http://127.0.0.1:8080/updates.json", true, "http://127.0.0.1:8080/updates.json", false},
      {"httpsx://mirror.example/updates.json", false, builtin, true},
      {"https:mirror.example/updates.json", false, builtin, true},
      {" https://mirror.example/updates.json", false, builtin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "(unset)") + (c.test_build ? " test build" : ""));
    testing::LogLines log;
    EXPECT_EQ(ManifestUrl(builtin, c.value, c.test_build), c.want);
    if (c.logged) {
      // ASSERT rather than EXPECT, because lines()[0] must not be read when nothing was logged. A
      // failure here also ends the whole test, so later cases do not run.
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_THAT(log.lines()[0], HasSubstr("VANTEL_UPDATE_MANIFEST_URL ignored: not an https address"));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// Only the exact text "1" turns automation on; "yes" counts as off, like an unset value. Refusals
// must log nothing.
TEST(RunTimeSettings, AutomationIsAnnounced) {
  struct Case {
    const char* value;
    bool allowed;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"yes", false}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testing::LogLines log;
    EXPECT_EQ(AutomationAllowed(c.value), c.allowed);
    if (c.allowed) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_THAT(log.lines()[0], HasSubstr("[vantelui] warning: VANTEL_AUTOMATION=1"));
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

}  // namespace
}  // namespace app
