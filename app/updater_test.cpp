// The version rules, the manifest, and check/download/install against a
// loopback server, a fake shell and a fake installer.
#include "app/updater.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/testing/fake_shell.h"
#include "app/testing/http_server.h"
#include "base/testing/fake_runner.h"
#include "tests/support/child.h"
#include "tests/support/signed_pe.h"

namespace app {
namespace {

using nlohmann::json;
using testing::FakeShell;
using testing::HttpServer;
using testing::Reply;
using ::testing::HasSubstr;

// Worked through the header's rules: "v1.3.0" has an unreadable first piece and becomes 0.3.0,
// which is older than 1.2.0. In "1.2.3+7" the piece "3+7" reads as 0, leaving 1.2.0, but in
// "1.2.+3" the plus leads and gives 3. 4294967295 still fits 32 bits, while 4294967296 does not
// and turns into 0. The piece " 3" with its blank is unreadable too.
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

// A null or absent section counts as missing, while one of the wrong kind, such as "windows":[],
// is an error of its own. Whatever lies outside the entry's two fields is ignored, even "linux":7.
// A key given twice is refused instead of letting the last one win.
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
      // The one readable case holds 1.3.0; a further one with another version would need its
      // expected value in the table.
      EXPECT_EQ(m->version_name, "1.3.0");
    } else {
      ASSERT_FALSE(m);
      EXPECT_THAT(m.error().message(), HasSubstr(c.error));
    }
  }
}

// The counter measures from the last reported total, not from multiples of 65,536. With {65535, 1,
// 65535, 1} the second piece reaches 65536 and reports, the third leaves a gap of 65535, which is
// one short, and the fourth reports at 131072. A single piece of 200000 gives one event, not
// three.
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
      // written() is read straight after Add returns true, as download_update does when it builds
      // the event's payload.
      if (p.Add(n)) events.push_back(p.written());
    }
    EXPECT_EQ(events, c.events);
  }
}

// Stands in for the system's installer and records what install_update hands it. The defaults let
// an install succeed, so a test changes just the part it wants to fail.
class FakeInstaller final : public platform::Installer {
 public:
  base::Status VerifySignature(const std::string& path, const platform::SignaturePolicy& policy) override {
    // Recorded before the outcome is decided, so a refused check is counted here as well.
    verified.push_back(path);
    publisher = policy.publisher;
    // Still inside the check as install_update sees it: reading the version and launching come
    // afterwards, so a file changed here is changed between check and launch.
    if (after_check) after_check();
    if (!signature_ok) return base::Fail("signed by \"Someone Else\"");
    return {};
  }
  long Launch(const std::string& path) override {
    // The content is read at the moment of launch, not just the path noted, so a file swapped
    // after the check would show up here.
    launched.push_back(testsupport::ReadFile(path));
    return launch_result;
  }
  bool signature_ok = true;
  // install_update takes codes up to 32 as failures, so 42 stands for a successful launch.
  long launch_result = 42;
  std::function<void()> after_check;  // runs between the check and the launch
  std::vector<std::string> verified;
  std::vector<std::string> launched;  // what each launched file held
  std::string publisher;
};

// The constructor fills config and platform_, and MakeApp then builds the App from them. A test
// that needs other settings changes them before it calls MakeApp. The version is left at Config's
// own default, which the expected texts and file names take to be 1.2.0.
class Updates : public ::testing::Test {
 protected:
  Updates() {
    config.manifest_url = server.Url("/updates.json");
    config.signature.publisher = "VANTEL VPN";
    platform_.runner = &runner;
    platform_.installer = &installer;
    // Puts the update folder inside the temporary directory, so downloads and installs stay out of
    // the real user's data.
    platform_.local_data_dir = [this]() -> base::Result<std::string> { return data.path(); };
  }
  App& MakeApp() {
    // A second call destroys the App made before it, and a reference kept from the earlier call
    // then dangles.
    app = std::make_unique<App>(shell, runtime, config, platform_);
    return *app;
  }
  // Spelled out by hand instead of calling InstallerPath, so the tests pin the path itself. The
  // number in the name is the running app's version, not that of the installer inside.
  std::string InstallerFile() { return data.path() + "/VANTEL VPN/updates/vantelvpn-setup-1.2.0.exe"; }
  static std::string ReadFile(const std::string& p) { return testsupport::ReadFile(p); }
  // An installer where the download leaves it, as the download writes it.
  void PutInstaller(const std::string& content) {
    std::filesystem::create_directories(data.path() + "/VANTEL VPN/updates");
    testsupport::WriteFile(InstallerFile(), content);
  }
  // The fourth number is fixed at 0, so Installer(1, 3) makes a file whose version is 1.3.0.0.
  static std::string Installer(uint16_t major, uint16_t minor, uint16_t patch = 0) {
    return testsupport::TinyPe(std::array<uint16_t, 4>{major, minor, patch, 0});
  }
  // Returns the progress payloads since the fixture began, in the shell's order. A test with
  // several downloads has to skip those of the earlier ones itself.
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
  // Declared last and so destroyed first, while the shell, runtime and other members it was built
  // with still exist.
  std::unique_ptr<App> app;
};

// The dumps are compared as text, so the order of the keys counts: current, latest, downloadUrl,
// updateAvailable. 1.10.0 beats 1.2.0 because the pieces compare as numbers; as text "10" would
// sort below "2".
TEST_F(Updates, CheckAnswersTheRecordInKeyOrder) {
  server.Route("/updates.json", Reply::Ok(R"({"windows":{"amd64":{"versionName":"1.10.0","downloadUrl":"https://d/x.exe","extra":1}},"top":2})"));
  auto got = invoke_command(MakeApp(), "check_for_update", json::object());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->dump(), R"({"current":"1.2.0","latest":"1.10.0","downloadUrl":"https://d/x.exe","updateAvailable":true})");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers["cache-control"], "no-cache");

  // With no update to offer, the record still carries the latest version and its address; the flag
  // alone says there is nothing to do.
  server.Route("/updates.json", Reply::Ok(R"({"windows":{"amd64":{"versionName":"1.2.0","downloadUrl":"u"}}})"));
  got = check_for_update(config);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"({"current":"1.2.0","latest":"1.2.0","downloadUrl":"u","updateAvailable":false})");
}

// check_for_update has no status test of its own, so these texts come up from the client's Get. A
// 304 counts as a failure like the others, since it brings no manifest to read.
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

// The server holds its answer for 8 seconds against the default limit of 5. The lower bound shows
// that the limit was used up and the upper one that the call did not wait for the server; both
// leave some room for timer slack.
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
  // The cases share one App, so each download must also clear download_running behind it, or the
  // next case would be told that a download is already running.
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
    // The pause keeps the two pieces apart on the wire, so that they are not likely to reach the
    // client as one.
    r.between_pieces = std::chrono::milliseconds(150);
    const std::string target = "/setup-" + std::to_string(++n) + ".exe";
    server.Route(target, r);
    // The shell keeps the events of the earlier cases, so their number is noted here and that many
    // are cut off the front below.
    const size_t before = Progress().size();
    auto path = download_update(a, server.Url(target));
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, InstallerFile());
    // Holds for the empty body too: the file is created when the head arrives, before any piece,
    // so it exists with size 0.
    EXPECT_EQ(std::filesystem::file_size(*path), total);
    auto events = Progress();
    events.erase(events.begin(), events.begin() + static_cast<long>(before));
    // The extra event is the one sent after the flush, whatever the counter says. So 65,536 bytes
    // give two events with the same number, and an empty body gives one with 0.
    ASSERT_EQ(events.size(), c.loop_events + 1);
    uint64_t last = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      const uint64_t d = events[i].at("downloaded").get<uint64_t>();
      // Without a content length the total is reported as 0, which tells the receiver that the
      // size is unknown.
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
  // Longer than its replacement, so leftover bytes would show if the new body were written over
  // the old file without cutting it.
  std::ofstream(InstallerFile()) << "old installer, longer than the new one";
  server.Route("/new.exe", Reply::Ok("new", "application/octet-stream"));
  auto path = download_update(a, server.Url("/new.exe"));
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(ReadFile(*path), "new");

  server.Route("/gone.exe", Reply::Status(404, "Not Found"));
  auto failed = download_update(a, server.Url("/gone.exe"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "HTTP 404 Not Found");
  // The good file from the first download is gone as well: download_update removes what lies under
  // the installer's name before it asks the server.
  EXPECT_FALSE(std::filesystem::exists(InstallerFile()));
}

// Lists the whole folder because a leftover part file has a random suffix and could not be looked
// up by name. Sorted, since a directory iterator promises no order.
std::vector<std::string> FolderList(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Updates, BrokenDownloadLeavesNoHalfInstaller) {
  App& a = MakeApp();
  Reply cut = Reply::Ok(std::string(1000, 'x'), "application/octet-stream");
  // Announces 5000 bytes but sends 1000, so the body ends early after some of it has already been
  // written to the part file.
  cut.announce_length = 5000;
  server.Route("/cut.exe", cut);
  auto got = download_update(a, server.Url("/cut.exe"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(FolderList(data.path() + "/VANTEL VPN/updates").empty());

  // A failed download must not block the next one: the running flag is cleared on the error path
  // too.
  server.Route("/whole.exe", Reply::Ok("whole", "application/octet-stream"));
  auto again = download_update(a, server.Url("/whole.exe"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ReadFile(InstallerFile()), "whole");
}

// Three pieces with 400 ms between them keep the first download busy for about 800 ms, long enough
// to start a second one in the middle.
TEST_F(Updates, OneDownloadAtATime) {
  App& a = MakeApp();
  Reply slow;
  for (char c : std::string("abc")) slow.pieces.push_back(std::string(40000, c));
  slow.between_pieces = std::chrono::milliseconds(400);
  server.Route("/slow.exe", slow);
  server.Route("/fast.exe", Reply::Ok("fast", "application/octet-stream"));

  std::optional<base::Result<std::string>> first;
  // The thread writes first, so nothing here reads it until the join below.
  std::thread running([&] { first = download_update(a, server.Url("/slow.exe")); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside the body now
  // Until it is whole, nothing lies under the installer's name.
  EXPECT_FALSE(std::filesystem::exists(InstallerFile()));
  // Refused by the flag before anything else happens. That order matters, because a call that got
  // further would remove the installer file; and the refused call must leave the flag set, as it
  // belongs to the first download.
  auto second = download_update(a, server.Url("/fast.exe"));
  EXPECT_FALSE(second);
  if (!second) {
    EXPECT_EQ(second.error().message(), "a download is already running");
  }
  running.join();

  ASSERT_TRUE(first && *first) << (first ? first->error().message() : "no answer");
  EXPECT_EQ(ReadFile(InstallerFile()), std::string(40000, 'a') + std::string(40000, 'b') + std::string(40000, 'c'));
  // The installer alone: the first download's part file took this name, and the refused call left
  // nothing of its own.
  EXPECT_EQ(FolderList(data.path() + "/VANTEL VPN/updates"), std::vector<std::string>{"vantelvpn-setup-1.2.0.exe"});
  auto after = download_update(a, server.Url("/fast.exe"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(ReadFile(InstallerFile()), "fast");
}

TEST_F(Updates, DownloadFailsWhenTheFolderCannotBeMade) {
  std::ofstream(data.path() + "/VANTEL VPN") << "a file where the folder should be";
  auto got = download_update(MakeApp(), server.Url("/x.exe"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("mkdir"));
  // The folder is made before the client is, so a folder that cannot be made costs no request.
  EXPECT_TRUE(server.requests().empty());
}

// Three attempts on one file: a refused signature stops before the launch, a launch code of 5 is
// reported as an error, and a code of 42 succeeds and leads to the exit.
TEST_F(Updates, InstallChecksTheSignatureLaunchesAndExits) {
  App& a = MakeApp();
  const std::string newer = Installer(1, 3);
  PutInstaller(newer);
  installer.signature_ok = false;
  auto refused = invoke_command(a, "install_update", {{"path", InstallerFile()}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("signature could not be verified"));
  EXPECT_TRUE(installer.launched.empty());
  EXPECT_EQ(installer.publisher, "VANTEL VPN");

  installer.signature_ok = true;
  installer.launch_result = 5;
  auto declined = invoke_command(a, "install_update", {{"path", InstallerFile()}});
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().message(), "ShellExecuteW failed (code 5)");
  // Twice the default exit delay of 200 ms, so an exit wrongly scheduled after the failed launch
  // would be seen.
  EXPECT_FALSE(shell.WaitForExit(std::chrono::milliseconds(400)));

  installer.launch_result = 42;
  const auto start = std::chrono::steady_clock::now();
  auto ok = invoke_command(a, "install_update", {{"path", InstallerFile()}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->is_null());
  auto exited = shell.WaitForExit(std::chrono::seconds(2));
  ASSERT_TRUE(exited);
  // Slightly under the 200 ms delay, to allow for clock rounding.
  EXPECT_GE(*exited - start, std::chrono::milliseconds(190));
  EXPECT_LT(*exited - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  // Two launches: the declined one and the successful one. The attempt with the bad signature
  // never got that far.
  EXPECT_EQ(installer.launched, (std::vector<std::string>{newer, newer}));
}

TEST_F(Updates, InstallTakesOnlyTheDownloadedInstaller) {
  App& a = MakeApp();
  PutInstaller(Installer(1, 3));
  const std::string elsewhere = data.path() + "/setup.exe";
  testsupport::WriteFile(elsewhere, Installer(1, 3));
  // The comparison is on the text of the path, not on the file it leads to. The spelling with ".."
  // names the very same file and is still refused, and so is the right path with a NUL behind it.
  const std::string paths[] = {
      elsewhere,
      "-x.exe",
      "vantelvpn-setup-1.2.0.exe",
      data.path() + "/VANTEL VPN/updates/other.exe",
      data.path() + "/VANTEL VPN/updates/../updates/vantelvpn-setup-1.2.0.exe",
      InstallerFile() + std::string(1, '\0'),
      "",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto got = invoke_command(a, "install_update", {{"path", path}});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr("not the downloaded installer"));
  }
  // The path is compared before the file is held or checked, so no signature check has run.
  EXPECT_TRUE(installer.verified.empty());
  EXPECT_TRUE(installer.launched.empty());
}

TEST_F(Updates, InstallLaunchesTheCopyItChecked) {
  // Whoever can write the download folder swaps the file right after the
  // check: the launch still runs what was checked.
  App& a = MakeApp();
  const std::string checked = Installer(1, 3);
  PutInstaller(checked);
  installer.after_check = [this] {
    // Removed first, so that the replacement is a new file under the old name. Its version, 6.6,
    // would pass the test for a newer release, so the launched content is what tells the two
    // apart.
    std::filesystem::remove(InstallerFile());
    testsupport::WriteFile(InstallerFile(), Installer(6, 6) + "swapped");
  };
  auto ok = invoke_command(a, "install_update", {{"path", InstallerFile()}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(installer.launched, std::vector<std::string>{checked});
  ASSERT_EQ(installer.verified.size(), 1u);
  // The check itself must have been given the held copy, not the file in the download folder.
  EXPECT_NE(installer.verified[0], InstallerFile());
}

TEST_F(Updates, InstallRefusesAnInstallerThatIsNotNewer) {
  // The running app is 1.2.0; the version is the installer's own file
  // version, which its signature covers.
  struct Case {
    std::string name;
    std::string file;
    std::string error;  // empty: launched
  } cases[] = {
      {"1.3.0.0", Installer(1, 3), ""},
      {"1.2.1.0", Installer(1, 2, 1), ""},
      {"1.2.0.0, the same", Installer(1, 2), "not newer than 1.2.0"},
      {"1.1.9.0, older", Installer(1, 1, 9), "not newer than 1.2.0"},
      {"no version", testsupport::TinyPe(), "no version resource"},
      {"not a program", "MZ", "not a PE file"},
  };
  // The fake accepts the signature in every case, so the version alone decides. The last two texts
  // reach the caller behind "the installer's version could not be read: ".
  App& a = MakeApp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutInstaller(c.file);
    installer.launched.clear();
    // A delay of an hour keeps the exit scheduled by a successful launch from firing while the
    // later cases run.
    auto got = install_update(a, InstallerFile(), std::chrono::hours(1));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(installer.launched.size(), 1u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
      EXPECT_TRUE(installer.launched.empty());
    }
  }
}

// The real check and the real launcher, with a pkexec stand-in first on
// PATH that, like pkexec, runs only what may be executed, and keeps a copy
// of what it was given.
TEST_F(Updates, DownloadedInstallerGoesThroughTheRealCheckAndLauncher) {
  testsupport::TempDir certs, bin;
  testsupport::TestSigner signer(certs.path());
  // The common name is the publisher that the fixture's config asks for.
  signer.Issue("maker", "/O=Maker/CN=VANTEL VPN");
  testsupport::WriteFile(certs.path() + "/plain.exe", Installer(1, 3));
  signer.Sign("maker", certs.path() + "/plain.exe", certs.path() + "/signed.exe");
  const std::string signed_file = ReadFile(certs.path() + "/signed.exe");
  const std::string launched = bin.path() + "/launched";
  // The copy is written under another name and then moved, so once the launched file exists it is
  // complete. The wait below relies on that.
  testsupport::WriteFile(bin.path() + "/pkexec", "#!/bin/sh\n[ -x \"$1\" ] || exit 126\ncat \"$1\" > \"" + launched +
                                                      ".part\"\nmv \"" + launched + ".part\" \"" + launched + "\"\n");
  ASSERT_TRUE(testsupport::Run({"chmod", "+x", bin.path() + "/pkexec"}));
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);

  // The policy gets the test's own certificate authority, and the system's installer replaces the
  // fake; both are set before the App is built.
  config.signature.ca_file = signer.ca_file();
  platform_.installer = &platform::SystemInstaller();
  App& a = MakeApp();
  server.Route("/setup.exe", Reply::Ok(signed_file, "application/octet-stream"));
  auto path = download_update(a, server.Url("/setup.exe"));
  ASSERT_TRUE(path) << path.error().message();
  auto ok = install_update(a, *path);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(ok) << ok.error().message();
  // The launch counts as done once pkexec has become the program, which may
  // still be at work.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(launched) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(launched), signed_file);
  EXPECT_TRUE(shell.WaitForExit(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace app
