// The version rules, the manifest, and check/download/install against a
// loopback server, a fake shell and a fake installer.
#include "app/updater.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/testing/fake_shell.h"
#include "app/testing/http_server.h"
#include "base/testing/fake_runner.h"
#include "tests/support/child.h"

namespace app {
namespace {

using nlohmann::json;
using testing::FakeShell;
using testing::HttpServer;
using testing::Reply;
using ::testing::HasSubstr;

TEST(Version, ComparisonRules) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.2.0", true},  {"1.2", "1.2.0", false},       {"1.2.0.1", "1.2.0", true},
      {"1.2.0-beta", "1.2.0", false}, {"1.3.0-beta", "1.2.0", true}, {"v1.3.0", "1.2.0", false},
      {"1.2.3+7", "1.2.0", false}, {"1.2.+3", "1.2.0", true},     {"1.2.0", "1.2.0", false},
      {"1.1.9", "1.2.0", false},  {"4294967295", "1.2.0", true},  {"4294967296.9", "1.2.0", false},
      {"", "1.2.0", false},       {"1. 3", "1.2.0", false},       {"2", "1.2.0", true},
      {"1.2.0.0.0.1", "1.2.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.latest) + " vs " + c.current);
    EXPECT_EQ(IsNewer(c.latest, c.current), c.newer);
  }
}

TEST(Manifest, Reading) {
  struct Case {
    std::string body;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"windows":{"amd64":{"versionName":"1.3.0","downloadUrl":"u","sha":1},"arm64":{}},"linux":7})", ""},
      {R"({"windows":{"arm64":{"versionName":"1.3.0","downloadUrl":"u"}}})", "windows.amd64 section missing in updates.json"},
      {R"({"windows":null})", "windows.amd64 section missing in updates.json"},
      {R"({})", "windows.amd64 section missing in updates.json"},
      {R"({"windows":{"amd64":null}})", "windows.amd64 section missing in updates.json"},
      {R"({"windows":{"amd64":{"downloadUrl":"u"}}})", "missing field \"versionName\""},
      {R"({"windows":{"amd64":{"versionName":"1","downloadUrl":3}}})", "downloadUrl: expected a string"},
      {R"({"windows":[]})", "manifest.windows: expected an object"},
      {R"({"windows":{"amd64":{"versionName":"1","versionName":"2","downloadUrl":"u"}}})", "duplicate key"},
      {R"({"windows":{}} x)", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto m = ReadManifest(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->version_name, "1.3.0");
    } else {
      ASSERT_FALSE(m);
      EXPECT_THAT(m.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(Progress, EventsAfterEvery64KiB) {
  struct Case {
    std::vector<uint64_t> pieces;
    std::vector<uint64_t> events;  // "downloaded" of the events during the loop
  } cases[] = {
      {{65535}, {}},
      {{65536}, {65536}},
      {{40000, 40000}, {80000}},
      {{65535, 1, 65535, 1}, {65536, 131072}},
      {{200000}, {200000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pieces));
    ProgressCounter p;
    std::vector<uint64_t> events;
    for (uint64_t n : c.pieces) {
      if (p.Add(n)) events.push_back(p.written());
    }
    EXPECT_EQ(events, c.events);
  }
}

class FakeInstaller final : public platform::Installer {
 public:
  base::Status VerifySignature(const std::string& path, const platform::SignaturePolicy& policy) override {
    verified.push_back(path);
    publisher = policy.publisher;
    if (!signature_ok) return base::Fail("signed by \"Someone Else\"");
    return {};
  }
  long Launch(const std::string& path) override {
    launched.push_back(path);
    return launch_result;
  }
  bool signature_ok = true;
  long launch_result = 42;
  std::vector<std::string> verified, launched;
  std::string publisher;
};

class Updates : public ::testing::Test {
 protected:
  Updates() {
    config.manifest_url = server.Url("/updates.json");
    config.signature.publisher = "VANTEL VPN";
    platform_.runner = &runner;
    platform_.installer = &installer;
    platform_.local_data_dir = [this]() -> base::Result<std::string> { return data.path(); };
  }
  App& MakeApp() {
    app = std::make_unique<App>(shell, runtime, config, platform_);
    return *app;
  }
  std::string InstallerFile() { return data.path() + "/VANTEL VPN/updates/vantelvpn-setup-1.2.0.exe"; }
  static std::string ReadFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<json> Progress() {
    std::vector<json> out;
    for (const auto& e : shell.events()) {
      if (e.name == "update_progress") out.push_back(e.payload);
    }
    return out;
  }

  HttpServer server;
  testsupport::TempDir data;
  FakeShell shell;
  Runtime runtime;
  base::testing::FakeRunner runner;
  FakeInstaller installer;
  Config config;
  Platform platform_;
  std::unique_ptr<App> app;
};

TEST_F(Updates, CheckAnswersTheRecordInKeyOrder) {
  server.Route("/updates.json", Reply::Ok(R"({"windows":{"amd64":{"versionName":"1.10.0","downloadUrl":"https://d/x.exe","extra":1}},"top":2})"));
  auto got = invoke_command(MakeApp(), "check_for_update", json::object());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->dump(), R"({"current":"1.2.0","latest":"1.10.0","downloadUrl":"https://d/x.exe","updateAvailable":true})");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers["cache-control"], "no-cache");

  server.Route("/updates.json", Reply::Ok(R"({"windows":{"amd64":{"versionName":"1.2.0","downloadUrl":"u"}}})"));
  got = check_for_update(config);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"({"current":"1.2.0","latest":"1.2.0","downloadUrl":"u","updateAvailable":false})");
}

TEST_F(Updates, CheckFailures) {
  const std::pair<int, const char*> codes[] = {{304, "Not Modified"}, {404, "Not Found"}, {500, "Internal Server Error"}};
  for (const auto& [code, phrase] : codes) {
    SCOPED_TRACE(code);
    server.Route("/updates.json", Reply::Status(code, phrase));
    auto got = check_for_update(config);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("HTTP {} {}", code, phrase));
  }
  server.Route("/updates.json", Reply::Ok(R"({"windows":{"arm64":{}}})"));
  auto got = check_for_update(config);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "windows.amd64 section missing in updates.json");
}

TEST_F(Updates, CheckGivesUpAfterFiveSeconds) {
  Reply slow = Reply::Ok(R"({"windows":{"amd64":{"versionName":"9","downloadUrl":"u"}}})");
  slow.before_head = std::chrono::seconds(8);
  server.Route("/updates.json", slow);
  const auto start = std::chrono::steady_clock::now();
  auto got = check_for_update(config);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("timed out"));
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(7000));
}

TEST_F(Updates, DownloadProgressEvents) {
  // The client hands the body on in pieces of at most 16 KiB, so an event
  // during the loop may come a little before a network piece's end; how many
  // there are, and the final one, do not depend on that.
  struct Case {
    std::string name;
    std::vector<size_t> pieces;
    bool content_length;
    size_t loop_events;
  } cases[] = {
      {"65,535 bytes", {65535}, true, 0},
      {"65,536 bytes in one piece", {65536}, true, 1},
      {"two pieces of 40,000", {40000, 40000}, true, 1},
      {"no content length", {40000, 40000}, false, 1},
      {"empty body", {}, true, 0},
  };
  App& a = MakeApp();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r;
    r.content_length = c.content_length;
    uint64_t total = 0;
    for (size_t size : c.pieces) {
      r.pieces.push_back(std::string(size, static_cast<char>('a' + r.pieces.size())));
      total += size;
    }
    r.between_pieces = std::chrono::milliseconds(150);
    const std::string target = "/setup-" + std::to_string(++n) + ".exe";
    server.Route(target, r);
    const size_t before = Progress().size();
    auto path = download_update(a, server.Url(target));
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, InstallerFile());
    EXPECT_EQ(std::filesystem::file_size(*path), total);
    auto events = Progress();
    events.erase(events.begin(), events.begin() + static_cast<long>(before));
    ASSERT_EQ(events.size(), c.loop_events + 1);
    uint64_t last = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      const uint64_t d = events[i].at("downloaded").get<uint64_t>();
      EXPECT_EQ(events[i].at("total").get<uint64_t>(), c.content_length ? total : 0) << events[i].dump();
      if (i + 1 < events.size()) {
        EXPECT_GE(d - last, 65536u);
        // Not before the second network piece has begun to arrive.
        if (c.pieces.size() == 2) {
          EXPECT_GT(d, 40000u);
        }
        last = d;
      } else {
        EXPECT_EQ(d, total);  // the final one
      }
    }
  }
}

TEST_F(Updates, DownloadReplacesAnOldFileAndLeavesNoneOn404) {
  App& a = MakeApp();
  std::filesystem::create_directories(data.path() + "/VANTEL VPN/updates");
  std::ofstream(InstallerFile()) << "old installer, longer than the new one";
  server.Route("/new.exe", Reply::Ok("new", "application/octet-stream"));
  auto path = download_update(a, server.Url("/new.exe"));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ReadFile(*path), "new");

  server.Route("/gone.exe", Reply::Status(404, "Not Found"));
  auto failed = download_update(a, server.Url("/gone.exe"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "HTTP 404 Not Found");
  EXPECT_FALSE(std::filesystem::exists(InstallerFile()));
}

TEST_F(Updates, BrokenDownloadLeavesAPartialFile) {
  App& a = MakeApp();
  Reply cut = Reply::Ok(std::string(1000, 'x'), "application/octet-stream");
  cut.announce_length = 5000;
  server.Route("/cut.exe", cut);
  auto got = download_update(a, server.Url("/cut.exe"));
  ASSERT_FALSE(got);
  EXPECT_EQ(std::filesystem::file_size(InstallerFile()), 1000u);
}

TEST_F(Updates, DownloadFailsWhenTheFolderCannotBeMade) {
  std::ofstream(data.path() + "/VANTEL VPN") << "a file where the folder should be";
  auto got = download_update(MakeApp(), server.Url("/x.exe"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("mkdir"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Updates, InstallChecksTheSignatureLaunchesAndExits) {
  App& a = MakeApp();
  installer.signature_ok = false;
  auto refused = invoke_command(a, "install_update", {{"path", "/tmp/setup.exe"}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("signature could not be verified"));
  EXPECT_TRUE(installer.launched.empty());
  EXPECT_EQ(installer.publisher, "VANTEL VPN");

  auto relative = invoke_command(a, "install_update", {{"path", "-x.exe"}});
  ASSERT_FALSE(relative);
  EXPECT_TRUE(installer.launched.empty());

  installer.signature_ok = true;
  installer.launch_result = 5;
  auto declined = invoke_command(a, "install_update", {{"path", "/tmp/setup.exe"}});
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message(), "ShellExecuteW failed (code 5)");
  EXPECT_FALSE(shell.WaitForExit(std::chrono::milliseconds(400)));

  installer.launch_result = 42;
  const auto start = std::chrono::steady_clock::now();
  auto ok = invoke_command(a, "install_update", {{"path", "/tmp/setup.exe"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->is_null());
  auto exited = shell.WaitForExit(std::chrono::seconds(2));
  ASSERT_TRUE(exited);
  EXPECT_GE(*exited - start, std::chrono::milliseconds(190));
  EXPECT_LT(*exited - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  EXPECT_EQ(installer.launched, (std::vector<std::string>{"/tmp/setup.exe", "/tmp/setup.exe"}));
}

}  // namespace
}  // namespace app
