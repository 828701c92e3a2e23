// Voucher reading, the record rules, zstd, and fetch_voucher_servers against
// a real HTTP server on loopback.
#include "app/resolvers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include <zstd.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "app/http.h"
#include "app/log.h"
#include "app/testing/app_fixture.h"
#include "app/testing/http_server.h"

namespace app {
namespace {

using nlohmann::json;
using testing::HttpServer;
using testing::LogLines;
using testing::Reply;
using ::testing::HasSubstr;

std::string B64Url(std::string_view in) {
  return base::EncodeRawURLBase64(base::ByteView(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
}

// ReadVoucher takes the second part alone, so the parts around the payload are fixed filler.
std::string Token(const json& payload) { return "eyJhbGciOiJFZERTQSJ9." + B64Url(payload.dump()) + ".sig"; }

std::string Zstd(std::string_view in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  out.resize(n);
  return out;
}

// The last character of an unpadded text carries spare bits that must be zero. "YQ" is 011000
// 010000: eight bits make "a" and the other four are 0. "YR" ends in 010001, so its spare bits are
// 0001 and it is refused, or two texts would decode to the same bytes.
TEST(Base64Url, StrictDecoding) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: an error
  } cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"-_-_", "\xfb\xff\xbf"},
      {"YQ==", std::nullopt},   // padding
      {"YR", std::nullopt},     // stray low bits in the last character
      {"YWK", std::nullopt},    // the same with two bytes
      {"YWJjZ", std::nullopt},  // one lone character
      {"YW+j", std::nullopt},   // the standard alphabet's "+"
      {"YW/j", std::nullopt},
      {"YW j", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase64Url(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.out);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

// Walks ReadVoucher through its stages: the split at the dot, the Base64, the JSON rules and the
// record rules. A missing servers or resolvers key means an empty list, while null is an error,
// unlike the optional fields of a server entry, where null means absent.
TEST(ReadVoucher, TokensAndPayloads) {
  const json entry = {{"id", "de-1"}, {"endpoint", "de.example:443"}, {"public_key", "k1"}};
  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: success
    size_t servers = 0;
    size_t resolvers = 0;
  } cases[] = {
      {"two parts, no signature", "h." + B64Url(json{{"servers", {entry}}}.dump()), "", 1, 0},
      {"three parts", Token({{"servers", {entry, entry}}, {"resolvers", {"http://x/a"}}}), "", 2, 1},
      {"no dot", "abc", "invalid jwt"},
      {"empty payload object", Token(json::object()), "", 0, 0},
      {"other claims ignored", Token({{"name", "n"}, {"exp", 1}, {"voucherId", "v"}}), "", 0, 0},
      {"padding", "h." + B64Url(json::object().dump()) + "=.s", "invalid base64"},
      {"servers null", Token({{"servers", nullptr}}), "payload.servers: expected an array, found null"},
      {"resolvers null", Token({{"resolvers", nullptr}}), "payload.resolvers: expected an array, found null"},
      {"resolver not text", Token({{"resolvers", {1}}}), "payload.resolvers[0]: expected a string"},
      {"inline entry without key", Token({{"servers", {{{"endpoint", "e:1"}}}}}),
       "payload.servers[0]: missing field \"public_key\""},
      {"endpoint null", Token({{"servers", {{{"endpoint", nullptr}, {"public_key", "k"}}}}}),
       "payload.servers[0].endpoint: expected a string, found null"},
      {"payload an array", Token(json::array()), "expected an object"},
      {"payload not JSON", "h." + B64Url("{\"servers\":") + ".s", "parse error"},
      {"text after the value", "h." + B64Url("{} x") + ".s", "parse error"},
      {"duplicate key", "h." + B64Url("{\"servers\":[],\"servers\":[]}") + ".s", "duplicate key \"servers\""},
      {"invalid UTF-8", "h." + B64Url("{\"a\":\"\xff\"}") + ".s", "parse error"},
      {"too deep", "h." + B64Url(std::string(200, '[') + std::string(200, ']')) + ".s", "nesting deeper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadVoucher(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->servers.size(), c.servers);
      EXPECT_EQ(got->resolvers.size(), c.resolvers);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

// Reads an entry and writes it back, so one text checks both ways. Null fields vanish, an empty id
// stays, unknown keys such as "x" are dropped, and the written order is fixed whatever order came
// in. 9223372036854775808 is 2^63, one more than int64_t holds, and must fail rather than wrap.
TEST(ServerEntry, OptionalFieldsReadAndWritten) {
  struct Case {
    json in;
    std::string out;  // the written form, or "error: <text>"
  } cases[] = {
      {{{"endpoint", "e:1"}, {"public_key", "k"}}, R"({"endpoint":"e:1","public_key":"k"})"},
      {{{"geo", nullptr}, {"id", nullptr}, {"weight", nullptr}, {"capabilities", nullptr}, {"endpoint", "e:1"}, {"public_key", "k"}},
       R"({"endpoint":"e:1","public_key":"k"})"},
      {{{"capabilities", {"udp"}}, {"weight", -3}, {"geo", "DE"}, {"public_key", "k"}, {"endpoint", "e:1"}, {"id", ""}, {"x", 1}},
       R"({"id":"","endpoint":"e:1","public_key":"k","geo":"DE","weight":-3,"capabilities":["udp"]})"},
      {{{"endpoint", "e:1"}, {"public_key", "k"}, {"weight", 2.5}}, "error: .weight: expected a signed 64-bit integer, found number 2.5"},
      {{{"endpoint", "e:1"}, {"public_key", "k"}, {"weight", "2"}}, "error: .weight: expected a signed 64-bit integer"},
      {{{"endpoint", "e:1"}, {"public_key", "k"}, {"weight", 9223372036854775808ull}}, "error: .weight"},
      {{{"endpoint", "e:1"}, {"public_key", "k"}, {"capabilities", {1}}}, "error: .capabilities[0]: expected a string"},
      {{{"endpoint", "e:1"}, {"public_key", 7}}, "error: .public_key: expected a string, found number 7"},
      {{{"public_key", "k"}}, "error: missing field \"endpoint\""},
      {json::array({"e:1", "k"}), "error: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    // The path "e" stands before the field in the error text, which is why the wanted parts that
    // name a field's path begin with a dot.
    auto e = ReadServerEntry(c.in, "e");
    if (c.out.starts_with("error: ")) {
      ASSERT_FALSE(e);
      EXPECT_THAT(e.error().message(), HasSubstr(c.out.substr(7)));
    } else {
      ASSERT_TRUE(e) << e.error().message();
      EXPECT_EQ(WriteServerEntry(*e).dump(), c.out);
    }
  }
}

// The address counts by its path: a query after ".zst" does no harm, and a ".zst" inside the query
// does not count. The media type is compared with case, parameters aside, so "application/ZSTD" is
// not taken as zstd; the merge test below relies on this with "/upper".
TEST(Zstd, WhichAnswersAreCompressed) {
  struct Case {
    std::string url, content_type;
    bool zstd;
  } cases[] = {
      {"http://h/list.zst", "", true},
      {"http://h/list.zst?v=2", "text/plain", true},
      {"http://h/list?x=.zst", "", false},
      {"http://h/list.json", "application/zstd", true},
      {"http://h/list.json", "application/x-zstd; q=1", true},
      {"http://h/list.json", "application/ZSTD", false},
      {"http://h/list.zstd", "application/json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.content_type);
    EXPECT_EQ(IsZstdAnswer(c.url, c.content_type), c.zstd);
  }
}

TEST(Zstd, FramesTruncationAndTheSizeBound) {
  const std::string a = R"({"servers":[)", b = R"({"endpoint":"e:1","public_key":"k"}]})";
  auto two = DecompressZstd(Zstd(a) + Zstd(b), kMaxBody);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, a + b);

  const std::string frame = Zstd(std::string(100000, 'x'));
  // Three bytes short: a cut frame is an error, not a shorter text.
  EXPECT_FALSE(DecompressZstd(frame.substr(0, frame.size() - 3), kMaxBody));
  EXPECT_FALSE(DecompressZstd("not zstd at all", kMaxBody));

  // A small body that would grow past the bound fails instead of eating memory.
  const std::string bomb = Zstd(std::string(kMaxBody + 1, '\0'));
  EXPECT_LT(bomb.size(), 10000u);
  auto big = DecompressZstd(bomb, kMaxBody);
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message(), HasSubstr("larger than"));
}

TEST(StatusText, StandardPhrases) {
  EXPECT_EQ(StatusText(404), "HTTP 404 Not Found");
  EXPECT_EQ(StatusText(503), "HTTP 503 Service Unavailable");
  EXPECT_EQ(StatusText(304), "HTTP 304 Not Modified");
  EXPECT_EQ(StatusText(299), "HTTP 299 <unknown status code>");
}

// fetch_voucher_servers against a loopback server.
class Resolvers : public ::testing::Test {
 protected:
  // The key is made from the endpoint ("pk-a:1" for "a:1"), and id is left out altogether for
  // nullopt, which makes key() fall back to the endpoint.
  static json Entry(std::optional<std::string> id, std::string endpoint) {
    json e = {{"endpoint", endpoint}, {"public_key", "pk-" + endpoint}};
    if (id) e["id"] = *id;
    return e;
  }
  // A vector, not a braced list: one braced element would not make an array.
  static std::string Snapshot(std::vector<json> servers) {
    return json{{"servers", json(std::move(servers))}, {"updated", 1}}.dump();
  }

  // The callers pass an ordered_json, which nlohmann converts to json; the array order stays. at()
  // throws when an entry lacks its endpoint, so a malformed list fails the test.
  std::vector<std::string> Endpoints(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.at("endpoint").get<std::string>());
    return out;
  }

  HttpServer server;
  LogLines log;
};

// With no resolvers in the voucher no client is made, and the second "a" stays because the seen
// keys filter resolver entries alone.
TEST_F(Resolvers, InlineOnlyVoucherAsksNoServer) {
  auto got = fetch_voucher_servers(Token({{"servers", {Entry("a", "a:1"), Entry("a", "b:1")}}}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Endpoints(*got), (std::vector<std::string>{"a:1", "b:1"}));  // inline duplicates both stay
  EXPECT_TRUE(server.requests().empty());
}

// Each route is one way for an answer to be merged or refused. Keys from ids and endpoints share
// one set: "/two.zst" loses "empty-id:2" because its empty id is already the key of "empty-id:1",
// and the entry without id at endpoint "id-b" because an inline server has that id. "ok:1", "w:1"
// and "t:1" are good entries, yet they are missing from the result, since one fault refuses the
// whole answer.
TEST_F(Resolvers, MergesInOrderDropsSeenKeysAndSkipsFailures) {
  server.Route("/one", Reply::Ok(Snapshot({Entry("a", "other:1"), Entry("r1", "r1:1"), Entry(std::nullopt, "r2:1")})));
  server.Route("/bad-entry", Reply::Ok(Snapshot({Entry("ok", "ok:1"), json{{"endpoint", "x:1"}}})));
  server.Route("/down", Reply::Status(503, "Service Unavailable"));
  server.Route("/two.zst?v=2", Reply::Ok(Zstd(Snapshot({Entry("", "empty-id:2"), Entry(std::nullopt, "id-b"), Entry("r3", "r3:1")})), "text/plain"));
  server.Route("/typed", Reply::Ok(Zstd(Snapshot({Entry("r4", "r4:1")})), "application/zstd"));
  server.Route("/upper", Reply::Ok(Zstd(Snapshot({Entry("r5", "r5:1")})), "application/ZSTD"));
  server.Route("/weight", Reply::Ok(Snapshot({Entry("w", "w:1") , json{{"endpoint", "w:2"}, {"public_key", "k"}, {"weight", 2.5}}})));
  // The lambda is called on the spot to build a reply without a declared length; its server "r6:1"
  // must still arrive.
  server.Route("/nolength", [] {
    Reply r = Reply::Ok(Snapshot({Entry("r6", "r6:1")}));
    r.content_length = false;
    return r;
  }());
  server.Route("/trailing", Reply::Ok(Snapshot({Entry("t", "t:1")}) + " {}"));

  const json voucher = {
      {"servers", {Entry("a", "a:1"), Entry("", "empty-id:1"), Entry("id-b", "b:1")}},
      {"resolvers",
       {server.Url("/one"), server.Url("/bad-entry"), server.Url("/down"), server.Url("/two.zst?v=2"),
        server.Url("/typed"), server.Url("/upper"), server.Url("/weight"), server.Url("/nolength"),
        server.Url("/one"), server.Url("/trailing"), "not a url", "file:///etc/passwd"}}};
  // Twelve resolvers, seven failures and still a success; the second visit to "/one" adds nothing,
  // as its keys are all seen by then.
  auto got = fetch_voucher_servers(Token(voucher));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Endpoints(*got), (std::vector<std::string>{"a:1", "empty-id:1", "b:1", "r1:1", "r2:1", "r3:1",
                                                       "r4:1", "r6:1"}));
  // Optional keys that were absent stay absent.
  EXPECT_EQ((*got)[4].dump(), R"({"endpoint":"r2:1","public_key":"pk-r2:1"})");

  // Asked strictly in order, the repeated one twice.
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/one", "/bad-entry", "/down", "/two.zst?v=2", "/typed", "/upper",
                                               "/weight", "/nolength", "/one", "/trailing"}));

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr("[vantelui] resolver " + server.Url("/bad-entry") + " fetch error: answer.servers[1]: missing field \"public_key\""));
  EXPECT_EQ(lines[1], "[vantelui] resolver " + server.Url("/down") + " fetch error: HTTP 503 Service Unavailable");
  EXPECT_THAT(lines[2], HasSubstr("[vantelui] resolver " + server.Url("/upper") + " fetch error: "));
  EXPECT_THAT(lines[3], HasSubstr("weight: expected a signed 64-bit integer, found number 2.5"));
  EXPECT_THAT(lines[4], HasSubstr(server.Url("/trailing") + " fetch error: "));
  EXPECT_THAT(lines[5], HasSubstr("[vantelui] resolver not a url fetch error: "));
  EXPECT_THAT(lines[6], HasSubstr("[vantelui] resolver file:///etc/passwd fetch error: "));
}

// The address holds a line feed and a text shaped like a second message. Log escapes it as \x0a,
// which the C++ text below spells with two backslashes, so one failure stays one line.
TEST_F(Resolvers, AnAddressCannotForgeALogLine) {
  auto got = fetch_voucher_servers(Token({{"resolvers", {"http://x\n[vantelui] resolver y fetch error: z"}}}));
  ASSERT_TRUE(got);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[vantelui] resolver http://x\\x0a[vantelui] resolver y"));
}

// A status such as 304 is a failure like 404 or 503, and the text has the same form for each: code
// and phrase.
TEST_F(Resolvers, StatusCodesFailTheResolverWithTheirText) {
  const std::pair<int, const char*> codes[] = {{304, "Not Modified"}, {404, "Not Found"}, {500, "Internal Server Error"}, {503, "Service Unavailable"}};
  // One client for all of them, as within one call.
  auto made = HttpClient::Create({.total = std::chrono::seconds(15)});
  ASSERT_TRUE(made);
  HttpClient& client = *made;
  for (const auto& [code, phrase] : codes) {
    SCOPED_TRACE(code);
    server.Route("/s", Reply::Status(code, phrase));
    auto got = fetch_resolver(client, server.Url("/s"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("HTTP {} {}", code, phrase));
  }
}

// 500 ms is the limit of one request, body included. "/slow" misses it before its head and
// "/dribble" between two pieces of its body, so a limit on the head alone would let the second one
// through. "/fast" shows that the time lost on others does not count against a later resolver.
TEST_F(Resolvers, SlowServerHitsTheLimitAndTheCallGoesOn) {
  Reply slow = Reply::Ok(Snapshot({Entry("late", "late:1")}));
  slow.before_head = std::chrono::seconds(3);
  server.Route("/slow", slow);
  Reply dribble = Reply::Ok("");
  dribble.pieces = {"{\"servers\":[", "]}"};
  dribble.between_pieces = std::chrono::seconds(3);
  server.Route("/dribble", dribble);  // the head in time, the body not
  server.Route("/fast", Reply::Ok(Snapshot({Entry("f", "f:1")})));

  const auto start = std::chrono::steady_clock::now();
  auto got = fetch_voucher_servers(
      Token({{"resolvers", {server.Url("/slow"), server.Url("/dribble"), server.Url("/fast")}}}),
      std::chrono::milliseconds(500));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Endpoints(*got), (std::vector<std::string>{"f:1"}));
  // Two limits make about 1 s; 2.5 s leaves slack and is still under the 3 s that waiting for
  // either delay would take.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("timed out"));
  EXPECT_THAT(lines[1], HasSubstr("timed out"));
}

TEST_F(Resolvers, AllResolversFailingGivesTheInlineServersOrNone) {
  server.Route("/x", Reply::Status(500, "Internal Server Error"));
  auto none = fetch_voucher_servers(Token({{"resolvers", {server.Url("/x")}}}));
  ASSERT_TRUE(none);
  // The result starts as an empty array, so no servers gives "[]" and not "null".
  EXPECT_EQ(none->dump(), "[]");
}

TEST_F(Resolvers, OversizedBodyFailsTheResolver) {
  // One byte over the bound, and of spaces: the wanted text shows that the size is refused before
  // the JSON is looked at.
  server.Route("/huge", Reply::Ok(std::string(kMaxBody + 1, ' ')));
  auto client = HttpClient::Create({.total = std::chrono::seconds(15)});
  ASSERT_TRUE(client);
  auto got = fetch_resolver(*client, server.Url("/huge"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("larger than"));
}


// However many resolvers a voucher names, the walk ends within its bound;
// those left unasked are logged like any that failed.
TEST_F(Resolvers, TheWholeWalkIsBounded) {
  // With 1200 ms for the whole walk, "/s1" answers at about 800 ms. "/s2" has some 400 ms left,
  // less than its 800 ms delay, and is cut off although its own limit is 5 s. "/s3" would answer
  // at once, but no time is left to ask.
  Reply slow = Reply::Ok(Snapshot({Entry("s1", "s1:1")}));
  slow.before_head = std::chrono::milliseconds(800);
  server.Route("/s1", slow);
  slow.pieces = {Snapshot({Entry("s2", "s2:1")})};
  server.Route("/s2", slow);
  server.Route("/s3", Reply::Ok(Snapshot({Entry("s3", "s3:1")})));
  const auto start = std::chrono::steady_clock::now();
  auto got = fetch_voucher_servers(Token({{"resolvers", {server.Url("/s1"), server.Url("/s2"), server.Url("/s3")}}}),
                                   ResolverLimits{.each = std::chrono::seconds(5), .all = std::chrono::milliseconds(1200)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Endpoints(*got), (std::vector<std::string>{"s1:1"}));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr(server.Url("/s2") + " fetch error: "));
  EXPECT_THAT(lines[1], HasSubstr(server.Url("/s3") + " fetch error: no time left"));
}

// The stop comes 400 ms into a 30 s wait. It must break off the request in progress and also keep
// the walk from asking the next address.
TEST_F(Resolvers, TheWalkEndsWhenNobodyWaitsForIt) {
  Reply slow = Reply::Ok(Snapshot({Entry("late", "late:1")}));
  slow.before_head = std::chrono::seconds(30);
  server.Route("/slow", slow);
  std::stop_source stop;
  // Declared after stop, so it is joined first and cannot use a destroyed stop source, even when
  // an ASSERT leaves the test early.
  std::jthread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = fetch_voucher_servers(Token({{"resolvers", {server.Url("/slow"), server.Url("/slow")}}}), {},
                                   stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(server.requests().size(), 1u);  // the second one was never asked
}

// Rows hold a whole answer and what becomes of it. A "servers" key counts at the top level alone,
// not inside "x" or "extra"; a missing one gives an empty list, null an error. Reading goes on
// past a bad entry to the end of the text, so a later parse error is the one reported; among
// several bad entries the first wins.
TEST(ReadSnapshot, StreamedReadingKeepsTheRecordRules) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;  // endpoints joined by ",", or "error: <part of the text>"
  } cases[] = {
      {"entries and other keys", R"({"x":[{},{"servers":1}],"servers":[{"endpoint":"a:1","public_key":"k","extra":{"servers":[1]}},{"id":"b","endpoint":"b:1","public_key":"k","capabilities":["u","t"],"weight":-2,"geo":null}],"y":{}})", "a:1,b:1"},
      {"no servers", R"({"x":[{},{}]})", ""},
      {"empty servers", R"({"servers":[]})", ""},
      {"servers null", R"({"servers":null})", "error: answer.servers: expected an array, found null"},
      {"servers an object", R"({"servers":{}})", "error: answer.servers: expected an array, found an object"},
      {"answer an array", R"([])", "error: resolver answer: expected an object, found an array"},
      {"answer a text", R"("x")", "error: resolver answer: expected an object, found string \"x\""},
      {"entry a number", R"({"servers":[{"endpoint":"a:1","public_key":"k"},7]})", "error: answer.servers[1]: expected an object, found number 7"},
      {"missing key", R"({"servers":[{"endpoint":"a:1"}]})", "error: answer.servers[0]: missing field \"public_key\""},
      {"endpoint null", R"({"servers":[{"endpoint":null,"public_key":"k"}]})", "error: answer.servers[0].endpoint: expected a string, found null"},
      {"id an array", R"({"servers":[{"id":[],"endpoint":"a","public_key":"k"}]})", "error: answer.servers[0].id: expected a string, found an array"},
      {"weight a fraction", R"({"servers":[{"endpoint":"a","public_key":"k","weight":2.5}]})", "error: .weight: expected a signed 64-bit integer, found number 2.5"},
      {"weight too big", R"({"servers":[{"endpoint":"a","public_key":"k","weight":9223372036854775808}]})", "error: .weight: expected a signed 64-bit integer"},
      {"weight in quotes", R"({"servers":[{"endpoint":"a","public_key":"k","weight":"2"}]})", "error: .weight: expected a signed 64-bit integer, found string"},
      {"capability a number", R"({"servers":[{"endpoint":"a","public_key":"k","capabilities":["u",1]}]})", "error: answer.servers[0].capabilities[1]: expected a string, found number 1"},
      {"capability an object", R"({"servers":[{"endpoint":"a","public_key":"k","capabilities":[{}]}]})", "error: .capabilities[0]: expected a string, found an object"},
      {"capabilities a text", R"({"servers":[{"endpoint":"a","public_key":"k","capabilities":"u"}]})", "error: .capabilities: expected an array, found string"},
      {"the first bad entry counts", R"({"servers":[{"endpoint":"a","public_key":"k"},{"endpoint":"b"},{"public_key":"c"}]})", "error: answer.servers[1]: missing field \"public_key\""},
      {"duplicate key at the top", R"({"servers":[],"servers":[]})", "error: duplicate key \"servers\""},
      {"duplicate key deep inside", R"({"x":[{"a":1,"a":2}]})", "error: duplicate key \"a\""},
      {"duplicate key in an entry", R"({"servers":[{"endpoint":"a","endpoint":"b","public_key":"k"}]})", "error: duplicate key"},
      {"a parse error beats a bad entry", R"({"servers":[{"endpoint":"a"}]} x)", "error: parse error"},
      {"too deep", std::string(200, '[') + std::string(200, ']'), "error: nesting deeper"},
      {"invalid UTF-8", "{\"x\":\"\xff\"}", "error: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadSnapshot(c.doc);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.want.substr(7)));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      std::string endpoints;
      for (const auto& e : *got) endpoints += (endpoints.empty() ? "" : ",") + e.endpoint;
      EXPECT_EQ(endpoints, c.want);
    }
  }
  // Every field as the tree reader of vouchers reads it.
  auto got = ReadSnapshot(cases[0].doc);
  ASSERT_TRUE(got);
  // Index 1 is the entry "b": written in the fixed order, weight before capabilities, with the
  // null geo left out.
  EXPECT_EQ(WriteServerEntry((*got)[1]).dump(),
            R"({"id":"b","endpoint":"b:1","public_key":"k","weight":-2,"capabilities":["u","t"]})");
}

// The window is the memory a frame asks its reader to hold, and its header declares it whatever
// the text's size. So a body of 14 bytes can ask for 2^27 bytes (128 MiB), and must be refused for
// that alone.
TEST(Zstd, AWindowAbove8MiBIsRefused) {
  auto compress = [](const std::string& in, int window_log) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);  // the window stays as declared
    std::string out(ZSTD_compressBound(in.size()) + 64, '\0');
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    // Fed first and ended after, so that the size is unknown and the window
    // stays as set.
    ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_continue);
    ZSTD_inBuffer none{nullptr, 0, 0};
    // A result above zero means that bytes are still waiting inside the context; 0 means the frame
    // is complete.
    while (ZSTD_compressStream2(c, &ob, &none, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    out.resize(ob.pos);
    return out;
  };
  const std::string body = R"({"servers":[]})";
  auto ok = DecompressZstd(compress(body, kZstdMaxWindowLog), kMaxBody);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, body);
  // 23 + 4 = 27 is the largest window that zstd itself takes by default, so the refusal must come
  // from the app's own lower limit.
  auto big = DecompressZstd(compress(body, kZstdMaxWindowLog + 4), kMaxBody);
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message(), HasSubstr("zstd: "));
}

// A child process, forked while the test holds little, that fetches and
// reads one answer when told its address.
class FetchChild {
 public:
  // Leaves a child waiting on the pipe, forked from the test process before it grows. If pipe or
  // fork fails, pid_ is -1 and Fetch gives 0, which the test takes as a failure.
  FetchChild() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      std::string url;
      char c;
      while (::read(fds[0], &c, 1) == 1 && c != '\n') url += c;
      auto client = HttpClient::Create({.total = std::chrono::seconds(15)});
      bool ok = false;
      if (client) ok = fetch_resolver(*client, url).has_value();
      // _Exit skips the destructors and exit handlers copied from the test process, which belong
      // to the parent; the status is all the child reports.
      std::_Exit(ok ? 0 : 1);
    }
    ::close(fds[0]);
    go_ = fds[1];
  }
  ~FetchChild() {
    if (pid_ > 0) Fetch("");  // never told: it reads nothing, fails and ends
  }
  // The child's peak resident memory in KiB; negative when the reading failed.
  long Fetch(const std::string& url) {
    // 0 means that no child was started, that it was already used, or that waiting failed. pid_ is
    // taken out before the wait, so that a second call or the destructor does not wait for the
    // same child.
    if (pid_ <= 0) return 0;
    const pid_t pid = std::exchange(pid_, -1);
    const std::string line = url + "\n";
    (void)!::write(go_, line.data(), line.size());
    ::close(go_);
    int status = 0;
    rusage ru{};
    // wait4 both reaps the child and gives the usage of that one process; ru_maxrss is in KiB on
    // Linux.
    if (::wait4(pid, &status, 0, &ru) != pid) return 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ru.ru_maxrss : -ru.ru_maxrss;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

TEST_F(Resolvers, AHostileAnswerOf4MiBStaysSmallInMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory swamps the figure";
#endif
  // Made before the large texts below: a child starts out with its parent's memory, which would
  // count in its peak. Each measurement needs a child of its own, because a process's peak does
  // not go down again.
  FetchChild small, children[3];
  // Many empty objects: a tree of them takes dozens of bytes per two bytes
  // of text.
  std::string empties = R"({"x":[)";
  while (empties.size() < kMaxBody - 8) empties += "{},";
  // The loop stops at kMaxBody - 6 bytes at the most, and these four end the array without a
  // trailing comma, so the text fits the bound.
  empties += "{}]}";
  std::string keys = "{";
  // Each key is different, so the check for duplicate keys has to tell all of them apart and
  // cannot get by with a few.
  for (int i = 0; keys.size() < kMaxBody - 16; ++i) keys += "\"" + std::to_string(i) + "\":0,";
  keys += "\"end\":0}";
  server.Route("/empties.json", Reply::Ok(empties));
  server.Route("/empties.zst", Reply::Ok(Zstd(empties)));
  server.Route("/keys.json", Reply::Ok(keys));
  server.Route("/small.json", Reply::Ok(Snapshot({Entry("a", "a:1")})));
  // What the process and one ordinary fetch cost by themselves; it also proves that the child
  // works before the large answers are judged.
  const long baseline = small.Fetch(server.Url("/small.json"));
  ASSERT_GT(baseline, 0);
  int i = 0;
  for (const char* target : {"/empties.json", "/empties.zst", "/keys.json"}) {
    SCOPED_TRACE(target);
    const long peak = children[i++].Fetch(server.Url(target));
    // A negative peak means the answer was refused, so the size figure counts only for an answer
    // read to the end.
    ASSERT_GT(peak, 0);
    std::cout << "[ figures  ] peak memory reading " << target << " (" << kMaxBody << " bytes): " << peak / 1024
              << " MiB (a small answer: " << baseline / 1024 << " MiB)\n";
    // 64 * 1024 KiB is 64 MiB, for the whole process with its baseline included.
    EXPECT_LT(peak, 64 * 1024) << "KiB";
  }
}

}  // namespace
}  // namespace app
