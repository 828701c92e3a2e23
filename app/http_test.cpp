// The HTTP client against real servers on loopback, plain and TLS: where
// redirects may lead, and that a transfer ends when asked or when the time
// for all requests is up.
#include "app/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/testing/http_server.h"
#include "tests/support/child.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Reply;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Gives the tests a certificate directory made once for the whole suite, since the script need not
// run for each test, and clients that trust its authority.
class Http : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new testsupport::TempDir();
    ASSERT_TRUE(testsupport::Run({"bash", testsupport::SourceDir() + "/tools/fixtures/make-certs.sh", certs_->path()}));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static testing::TlsFiles Tls() { return {certs_->path() + "/server.pem", certs_->path() + "/server.key"}; }

  HttpClient Client(HttpOptions opts = {}) {
    // The TLS server's certificate comes from the suite's own authority, which the system does not
    // know; without this file the https cases would fail on the certificate before any redirect is
    // followed.
    opts.ca_file = certs_->path() + "/ca.pem";
    // Keeps a test from hanging if a server never answers; a test that sets its own total keeps
    // it.
    if (opts.total.count() == 0) opts.total = 10s;
    auto c = HttpClient::Create(std::move(opts));
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  static testsupport::TempDir* certs_;
};
testsupport::TempDir* Http::certs_ = nullptr;

TEST_F(Http, ARedirectNeverLeavesHttps) {
  HttpServer tls(Tls());
  HttpServer plain;
  tls.Route("/ok", Reply::Ok("over tls"));
  plain.Route("/ok", Reply::Ok("in the clear"));
  struct Case {
    std::string name;
    HttpServer* from;
    int code;
    std::string to;    // the Location
    std::string want;  // the body, or "error: <part of the text>"
  } cases[] = {
      {"https to http, 302", &tls, 302, plain.Url("/ok"), "error: redirect from https to " + plain.Url("/ok") + " refused"},
      {"https to http, 301", &tls, 301, plain.Url("/ok"), "error: refused"},
      {"https to http, 307", &tls, 307, plain.Url("/ok"), "error: refused"},
      {"https to http, 308", &tls, 308, plain.Url("/ok"), "error: refused"},
      {"https to https", &tls, 302, tls.Url("/ok"), "over tls"},
      {"https to a relative path", &tls, 302, "/ok", "over tls"},
      {"http to https", &plain, 302, tls.Url("/ok"), "over tls"},
      {"http to http", &plain, 302, plain.Url("/ok"), "in the clear"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a path of its own, /r1, /r2 and so on, so a route left by an earlier case
    // cannot answer for it.
    const std::string from = "/r" + std::to_string(++n);
    c.from->Route(from, Reply::Redirect(c.code, c.to));
    // The plain server also serves other cases, so the check compares counts: an unchanged number
    // shows that the refused redirect was never sent, not merely that its answer was dropped.
    const size_t plain_before = plain.requests().size();
    HttpClient client = Client();
    auto got = client.Get(c.from->Url(from));
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got) << got->body;
      // Drops the 7 characters of "error: ", leaving the part of the message to look for. The
      // first case checks the whole text with the address, the others only "refused".
      EXPECT_THAT(got.error().message(), HasSubstr(c.want.substr(7)));
      EXPECT_EQ(plain.requests().size(), plain_before) << "the plain address was asked";
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->body, c.want);
    }
  }

  // The streaming form (downloads) follows the same rule, whatever the
  // scheme's spelling.
  tls.Route("/setup.exe", Reply::Redirect(302, plain.Url("/ok")));
  std::string body;
  auto st = Client().GetStream(
      "HTTPS://127.0.0.1:" + std::to_string(tls.port()) + "/setup.exe", [](const HttpHead&) { return base::Status(); },
      [&](std::span<const uint8_t> p) {
        body.append(reinterpret_cast<const char*>(p.data()), p.size());
        return base::Status();
      });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("refused"));
  // Neither the redirect's own body nor the plain server's answer may reach on_piece.
  EXPECT_EQ(body, "");
}

TEST_F(Http, ATransferEndsSoonAfterItsStopToken) {
  HttpServer server;
  server.Route("/trickle", Reply::Trickle(600, 1s));
  Reply slow_head = Reply::Ok("late");
  slow_head.before_head = 60s;
  server.Route("/no-head", slow_head);
  // Two different waits: one transfer is receiving its body when the stop comes, the other has not
  // even got a head, so no write callback could notice the stop.
  for (const char* target : {"/trickle", "/no-head"}) {
    SCOPED_TRACE(target);
    std::stop_source stop;
    HttpOptions opts;
    // Far longer than the test waits, so only the stop token can end the transfer in time.
    opts.total = 300s;
    opts.stop = stop.get_token();
    HttpClient client = Client(opts);
    // Declared after stop, so it is joined before stop is destroyed at the end of each round.
    std::jthread asker([&] {
      std::this_thread::sleep_for(500ms);
      stop.request_stop();
    });
    const auto start = Clock::now();
    auto got = client.Get(server.Url(target));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "cancelled");
    // The stop comes after 500 ms and libcurl asks OnProgress about once a second, so the end is
    // due at roughly 1.5 s; the rest is slack for a busy machine.
    EXPECT_LT(took, 2500ms);
    // Once stopped, no new request starts.
    auto again = client.Get(server.Url("/trickle"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "cancelled");
  }
}

TEST_F(Http, TheDeadlineBoundsAllRequestsTogether) {
  HttpServer server;
  Reply slow = Reply::Ok("late");
  slow.before_head = 3s;
  server.Route("/slow", slow);
  server.Route("/fast", Reply::Ok("fast"));
  HttpOptions opts;
  opts.total = 10s;
  // A fixed point in time, shared by both requests. The first gets about 800 ms of its 10 s total,
  // too little for a head that is held back for 3 s.
  opts.deadline = Clock::now() + 800ms;
  HttpClient client = Client(opts);
  const auto start = Clock::now();
  auto first = client.Get(server.Url("/slow"));
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), HasSubstr("timed out"));
  // Below the server's 3 s delay, so the request must have ended by its limit and not by the late
  // answer.
  EXPECT_LT(Clock::now() - start, 2s);
  // This path would answer at once, but the deadline has passed: GetStream refuses before it
  // contacts the server, hence its own message instead of libcurl's timeout text.
  auto second = client.Get(server.Url("/fast"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "no time left for the request");
}

}  // namespace
}  // namespace app
