// What the page may post to the shell: one bounded read, whatever arrives,
// and a control command only as an object.
#include "app/shell/page_message.h"
#include "app/shell/page_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/testing/app_fixture.h"
#include "app/testing/http_server.h"
#include "app/testing/pipe_server.h"
#include "base/base64.h"

#include <future>
#include <thread>

namespace app {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Each text goes through ReadPageMessage alone, with no app behind it. Once an id has been read, a
// refusal carries it (id 9 in the last two rows), which lets the error be matched to its call;
// where the message fails before that, as in the too long row with its id 5, the error has no id.
TEST(PageMessage, ReadOrRefusedWithoutCrashing) {
  // One million brackets, balanced, so the nesting limit and not a missing bracket is what must
  // refuse it.
  const std::string deep = std::string(500000, '[') + std::string(500000, ']');
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // "cmd args" when read, else "error[ id N]: <part of why>"
  } cases[] = {
      {"a command", R"({"id":3,"cmd":"set_locale","args":{"lang":"ru"}})", R"(set_locale {"lang":"ru"})"},
      {"no args", R"({"id":3,"cmd":"version"})", "version {}"},
      {"args null", R"({"id":3,"cmd":"version","args":null})", "version {}"},
      {"1 MB of nesting", deep, "error: not JSON: nesting deeper than 128 levels"},
      {"1 MB of nesting inside a command",
       R"({"id":4,"cmd":"send_command","args":{"cmd":)" + deep.substr(1, deep.size() - 2) + "}}",
       "error: not JSON: nesting deeper than"},
      {"too long", R"({"id":5,"cmd":"version","args":{"x":")" + std::string(shell::kMaxPageMessage, 'x') + "\"}}",
       "error: longer than 1048576 bytes"},
      {"not JSON", "{this is not json", "error: not JSON"},
      {"not UTF-8", "{\"id\":1,\"cmd\":\"\xff\"}", "error: not JSON"},
      {"not an object", "[1,2,3]", "error: not an object"},
      {"no id", R"({"cmd":"version"})", "error: no numeric id"},
      {"text id", R"({"id":"7","cmd":"version"})", "error: no numeric id"},
      {"no command", R"({"id":9,"args":{}})", "error id 9: \"cmd\" must be a text"},
      {"command not a text", R"({"id":9,"cmd":{"x":1}})", "error id 9: \"cmd\" must be a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = shell::ReadPageMessage(c.text);
    if (c.want.starts_with("error")) {
      ASSERT_FALSE(got);
      // Rebuilds the head of want from the error's id: none gives "error", 9 gives "error id 9".
      // The part after ": " is then looked for in the reason.
      const std::string id = got.error().id ? " id " + std::to_string(*got.error().id) : "";
      const size_t colon = c.want.find(": ");
      EXPECT_EQ("error" + id, c.want.substr(0, colon));
      EXPECT_THAT(got.error().why, HasSubstr(c.want.substr(colon + 2)));
    } else {
      ASSERT_TRUE(got) << got.error().why;
      // The rows that are read all carry id 3.
      EXPECT_EQ(got->id, 3);
      EXPECT_EQ(got->cmd + " " + got->args.dump(), c.want);
    }
  }
}

TEST(PageRules, ThePolicyLetsThePageReachOnlyItselfAndTheFlagImages) {
  const std::string csp = shell::PageContentSecurityPolicy("https://flags.example/png/");
  for (const char* want : {"default-src 'none'", "script-src 'self';", "style-src 'self';", "connect-src 'self';",
                           "img-src 'self' data: https://flags.example/png/;", "object-src 'none'",
                           "base-uri 'none'", "form-action 'none'"}) {
    EXPECT_THAT(csp, HasSubstr(want));
  }
  // A flag address that would change the policy's meaning is left out.
  for (const char* bad : {"https://x.example; connect-src *", "https://x.example 'unsafe-inline'", "javascript:1",
                          "", "https://x.example/\n"}) {
    SCOPED_TRACE(bad);
    const std::string p = shell::PageContentSecurityPolicy(bad);
    // The image rule must end right after data:, which shows that the bad address was dropped
    // whole, not trimmed to a usable part.
    EXPECT_THAT(p, HasSubstr("img-src 'self' data:;"));
    EXPECT_EQ(p.find("*"), std::string::npos);
    EXPECT_EQ(p.find("unsafe"), std::string::npos);
  }
}

class SendCommandArgument : public testing::AppFixture {};

TEST_F(SendCommandArgument, OnlyAnObjectReachesThePipe) {
  testing::FakeService service(pipe());
  // 100 levels stay under kMaxJsonDepth (128), so the refusal must come from the value's kind and
  // not from its depth.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  for (const json& cmd : {json::array({json::array({"x"})}), json("disconnect"), json(nullptr), json(5),
                          json::parse(deep)}) {
    SCOPED_TRACE(cmd.dump());
    // {{"cmd", cmd}} becomes an object with one key, since nlohmann reads a braced list of
    // text-first pairs as an object.
    auto got = invoke_command(*app, "send_command", {{"cmd", cmd}});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr("invalid args `cmd` for command send_command: expected an object"));
  }
  auto ok = invoke_command(*app, "send_command", {{"cmd", {{"type", "disconnect"}}}});
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(service.WaitForCommands(1, std::chrono::seconds(5)));
  // The refused values came first, so a list holding just this one command shows that none of them
  // reached the service.
  EXPECT_EQ(service.commands(), std::vector<std::string>{R"({"type":"disconnect"})"});
}

// A page call whose page is gone ends at once, down to its network wait.
TEST_F(SendCommandArgument, ACancelledCallEndsItsResolverWalk) {
  testing::HttpServer server;
  testing::Reply slow = testing::Reply::Ok(R"({"servers":[]})");
  // Far beyond the 2.5 s allowed below, so the call can end in time only through the stop request.
  slow.before_head = std::chrono::seconds(30);
  server.Route("/slow", slow);
  const std::string payload = json{{"resolvers", {server.Url("/slow")}}}.dump();
  // ReadVoucher reads the second dot-separated part, so "h" and "s" merely fill the other places.
  const std::string jwt =
      "h." + base::EncodeRawURLBase64(base::ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())) +
      ".s";
  std::stop_source page;
  // Lets the test wait with a limit for the answer that the callback receives.
  std::promise<base::Result<nlohmann::ordered_json>> answer;
  dispatch_command(
      *app, "fetch_voucher_servers", {{"jwt", jwt}},
      [&](base::Result<nlohmann::ordered_json> r) { answer.set_value(std::move(r)); }, page.get_token());
  // The stop must strike during the network wait: the test goes on when the server has seen the
  // request, or fails after 5 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.requests().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.requests().size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  page.request_stop();
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::milliseconds(2500)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  auto r = f.get();
  // A resolver that fails by itself is skipped and the call succeeds; a stop fails the whole call.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled");
}

}  // namespace
}  // namespace app
