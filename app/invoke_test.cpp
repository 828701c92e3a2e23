// vantelui --invoke end to end: the built program against a loopback server.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include <nlohmann/json.hpp>

#include "app/testing/http_server.h"
#include "base/process.h"
#include "tests/support/child.h"

namespace app {
namespace {

using nlohmann::json;
using testing::HttpServer;
using testing::Reply;
using ::testing::HasSubstr;

// Unpadded base64 with the URL alphabet, the encoding that the parts of a JWT use.
std::string B64Url(std::string_view in) {
  return base::EncodeRawURLBase64(base::ByteView(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
}

// Each test gets its own loopback server and runs the real binary as a child process. Settings
// made with setenv must therefore come before Run, so that the child can inherit them.
class Invoke : public ::testing::Test {
 protected:
  base::RunOutput Run(base::RunMode mode, std::vector<std::string> args) {
    args.insert(args.begin(), "--invoke");
    return base::SystemRunner().Run(mode, testsupport::BinDir() + "/vantelui", args);
  }
  HttpServer server;
};

TEST_F(Invoke, FetchVoucherServers) {
  // The null "geo" is deliberate input: the expected output below has no such key.
  server.Route("/list", Reply::Ok(json{{"servers", {{{"id", "r"}, {"endpoint", "r:1"}, {"public_key", "k"}, {"geo", nullptr}}}}}.dump()));
  // One server comes straight from the token; of the two resolvers one answers and the other has
  // no route, which gives a 404.
  const json payload = {{"servers", {{{"id", "a"}, {"endpoint", "a:1"}, {"public_key", "ka"}}}},
                        {"resolvers", {server.Url("/list"), server.Url("/missing")}}};
  const std::string token = "h." + B64Url(payload.dump()) + ".s";
  auto out = Run(base::RunMode::kStdoutOnly, {"fetch_voucher_servers", json{{"jwt", token}}.dump()});
  ASSERT_TRUE(out.status) << out.status.error().message();
  // The token's own server comes first and the resolver's follows. The failed resolver neither
  // fails the command nor leaves a trace on standard output.
  EXPECT_EQ(out.output, R"([{"id":"a","endpoint":"a:1","public_key":"ka"},{"id":"r","endpoint":"r:1","public_key":"k"}])" "\n");

  // The same call again with both streams collected, since the resolver's failure shows up only as
  // a log line.
  auto both = Run(base::RunMode::kCollected, {"fetch_voucher_servers", json{{"jwt", token}}.dump()});
  EXPECT_THAT(both.output, HasSubstr("[vantelui] resolver " + server.Url("/missing") + " fetch error: HTTP 404 Not Found\n"));

  auto bad = Run(base::RunMode::kCollected, {"fetch_voucher_servers", R"({"jwt":"nodots"})"});
  ASSERT_FALSE(bad.status);
  // A command that fails exits with 1 and prints its bare message, without the log prefix.
  EXPECT_EQ(bad.status.error().message(), "exit status 1");
  EXPECT_EQ(bad.output, "invalid jwt\n");
}

TEST_F(Invoke, CheckForUpdate) {
  ::setenv("VANTEL_UPDATE_MANIFEST_URL", server.Url("/updates.json").c_str(), 1);
  // The offered 1.3.0 is above the program's own 1.2.0, hence updateAvailable is true below.
  server.Route("/updates.json", Reply::Ok(R"({"windows":{"amd64":{"versionName":"1.3.0","downloadUrl":"https://d/s.exe"}}})"));
  auto out = Run(base::RunMode::kStdoutOnly, {"check_for_update"});
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.output, R"({"current":"1.2.0","latest":"1.3.0","downloadUrl":"https://d/s.exe","updateAvailable":true})" "\n");

  // Routing the same path again has to replace the earlier reply for this half to work.
  server.Route("/updates.json", Reply::Status(500, "Internal Server Error"));
  auto failed = Run(base::RunMode::kCollected, {"check_for_update"});
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.output, "HTTP 500 Internal Server Error\n");
  ::unsetenv("VANTEL_UPDATE_MANIFEST_URL");
}

TEST_F(Invoke, DownloadReportsProgressOnStandardError) {
  // Stands in for the user's data directory, so the download lands here and the expected path can
  // be built from it.
  testsupport::TempDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  server.Route("/s.exe", Reply::Ok(std::string(65536, 'x'), "application/octet-stream"));
  auto out = Run(base::RunMode::kCollected, {"download_update", json{{"url", server.Url("/s.exe")}}.dump()});
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(out.status) << out.output;
  const std::string path = data.path() + "/VANTEL VPN/updates/vantelvpn-setup-1.2.0.exe";
  // An exact match: the final progress event is expected twice, then the path as a JSON string.
  // The file name carries the running version, 1.2.0, and not the URL's s.exe.
  EXPECT_EQ(out.output,
            "{\"event\":\"update_progress\",\"payload\":{\"downloaded\":65536,\"total\":65536}}\n"
            "{\"event\":\"update_progress\",\"payload\":{\"downloaded\":65536,\"total\":65536}}\n" +
                json(path).dump() + "\n");
}

TEST_F(Invoke, UsageAndBadArguments) {
  auto none = Run(base::RunMode::kCollected, {});
  // Calling without a command exits with 2, which sets wrong usage apart from a command that
  // failed.
  EXPECT_EQ(none.status.error().message(), "exit status 2");
  auto bad = Run(base::RunMode::kCollected, {"set_locale", "{\"lang\":"});
  EXPECT_EQ(bad.status.error().message(), "exit status 1");
  EXPECT_THAT(bad.output, HasSubstr("invalid JSON-ARGS"));
  auto version = Run(base::RunMode::kStdoutOnly, {"version"});
  ASSERT_TRUE(version.status);
  // Results are printed as JSON, so even a plain version text keeps its quotes.
  EXPECT_EQ(version.output, "\"1.2.0\"\n");
}

}  // namespace
}  // namespace app
