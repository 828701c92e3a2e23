/*
 * Pins the control records' wire form from both sides: the exact bytes the encoders write, and
 * which lines the decoders take or refuse. Each table row runs under its own trace name, so a
 * failure tells which case broke. Encoded records are also decoded again and compared whole, which
 * ties the two key tables in the codec to each other. Refusals are matched on part of the error
 * text.
 */
#include "ipc/control.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ipc {
namespace {

TEST(EncodeEvent, CompactKeysInFieldOrderEmptyLeftOut) {
  struct Case {
    const char* name;
    Event in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"status connected", {.Event = "status", .State = "connected"}, R"({"event":"status","state":"connected"})"},
      {"initial state", {.Event = "state", .State = "disconnected"}, R"({"event":"state","state":"disconnected"})"},
      {"connected with server and session",
       {.Event = "state", .State = "connected", .Server = "vpn.example:443", .SessionID = "s-1"},
       R"({"event":"state","state":"connected","server":"vpn.example:443","sessionId":"s-1"})"},
      {"refusal has no state", {.Event = "error", .Message = "already connecting"},
       R"({"event":"error","message":"already connecting"})"},
      {"every field, in order",
       {.Event = "e", .State = "s", .Server = "v", .Voucher = "w", .SessionID = "x", .Message = "y"},
       R"({"event":"e","state":"s","server":"v","voucher":"w","sessionId":"x","message":"y"})"},
      {"empty event is still written", {}, R"({"event":""})"},
      {"html characters as unicode escapes", {.Event = "error", .Message = "a<b>&c"},
       R"({"event":"error","message":"a\u003cb\u003e\u0026c"})"},
      {"usual escapes", {.Event = "error", .Message = "q\"b\\n\nr\rt\t\x01\x1f\x7f"},
       R"({"event":"error","message":"q\"b\\n\nr\rt\t\u0001\u001f)" "\x7f" R"("})"},
      {"utf-8 kept, bad bytes replaced", {.Event = "error", .Message = "\xd0\xbf\xd1\x80\xff\xc3(\xe2\x80\xa8"},
       "{\"event\":\"error\",\"message\":\"\xd0\xbf\xd1\x80\\ufffd\\ufffd(\\u2028\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = EncodeEvent(c.in);
    EXPECT_EQ(got, c.want);
    // Whatever was written reads back the same (bad UTF-8 aside).
    if (std::string(c.name).find("bad bytes") == std::string::npos) {
      auto back = DecodeEvent(got);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      // Compares all six fields, so those left out of the text must come back empty.
      EXPECT_EQ(*back, c.in);
    }
  }
  // Braces, quotes, colons and the comma count; a line feed would make it 39.
  EXPECT_EQ(EncodeEvent({.Event = "status", .State = "connected"}).size(), 38u);
}

TEST(EncodeCommand, TypeAlwaysWrittenRestInOrder) {
  EXPECT_EQ(EncodeCommand({}), R"({"type":""})");
  EXPECT_EQ(EncodeCommand({.Type = "status"}), R"({"type":"status"})");
  // Every field has a different value, so two swapped keys or pointers in the codec's tables would
  // show.
  const Command full{.Type = "connect", .VoucherJWT = "a.b.c", .ServerEndpoint = "h:1", .ServerPubKey = "k=",
                     .JWT = "j", .ID = "7"};
  EXPECT_EQ(EncodeCommand(full),
            R"({"type":"connect","voucherJwt":"a.b.c","serverEndpoint":"h:1","serverPubKey":"k=","jwt":"j","id":"7"})");
  auto back = DecodeCommand(EncodeCommand(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
}

TEST(DecodeCommand, ForgivingReads) {
  struct Case {
    const char* name;
    std::string line;
    Command want;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"type":"status"})", {.Type = "status"}},
      {"connect fields",
       R"({"type":"connect","voucherJwt":"v","serverEndpoint":"1.2.3.4:443","serverPubKey":"AAAA"})",
       {.Type = "connect", .VoucherJWT = "v", .ServerEndpoint = "1.2.3.4:443", .ServerPubKey = "AAAA"}},
      {"key case ignored", R"({"TYPE":"status","VOUCHERJWT":"v","Id":"x"})",
       {.Type = "status", .VoucherJWT = "v", .ID = "x"}},
      {"value case kept", R"({"type":"Connect"})", {.Type = "Connect"}},
      {"last duplicate wins", R"({"type":"a","Type":"b","TYPE":"c"})", {.Type = "c"}},
      {"last duplicate wins over earlier other case", R"({"type":"a","TYPE":"b","type":"c"})", {.Type = "c"}},
      {"null value is empty", R"({"type":"status","voucherJwt":null})", {.Type = "status"}},
      {"null after a value empties it", R"({"type":"status","type":null})", {}},
      {"unknown keys of any kind ignored", R"({"x":[1,{"type":5}],"y":{"type":[]},"z":1.5e3,"type":"status","w":true})",
       {.Type = "status"}},
      {"literal null", "null", {}},
      {"surrounding white space", " \t{\"type\" : \"status\"} \r", {.Type = "status"}},
      {"escapes decoded", R"({"type":"st\u0061tus","id":"\u003c\ud83d\ude00"})",
       {.Type = "status", .ID = "<\xf0\x9f\x98\x80"}},
      {"empty object", "{}", {}},
      {"jwt and id carried", R"({"type":"status","jwt":"j","id":"i"})", {.Type = "status", .JWT = "j", .ID = "i"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCommand(c.line);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecodeCommand, BadCommands) {
  struct Case {
    const char* name;
    std::string line;
    std::string wantText;  // a part of the error text
  };
  // A line cut inside a string is "invalid JSON"; the end-of-input text appears only when the
  // parser itself reports an unexpected end, as after the comma in {"type":1, where it also
  // displaces the kind error already noted. With {"type":1,"type":"status"} the syntax holds, so
  // the first kind error stands despite the good duplicate. The NUL row passes its length, 17
  // characters plus the NUL, since a plain literal would stop before it.
  const std::vector<Case> cases = {
      {"empty line", "", "unexpected end of JSON input"},
      {"white space only", "  \t ", "unexpected end of JSON input"},
      {"cut short", R"({"type":"sta)", "invalid JSON"},
      {"text after the object", R"({"type":"status"} x)", "invalid JSON"},
      {"second object", R"({"type":"status"}{})", "invalid JSON"},
      {"array", "[1,2]", "cannot read a JSON array as a command record"},
      {"string", R"("status")", "cannot read a JSON string as a command record"},
      {"number", "42", "cannot read a JSON number as a command record"},
      {"true", "true", "cannot read a JSON bool as a command record"},
      {"number for type", R"({"type":1})", R"(cannot read a JSON number into the text field "type")"},
      {"array for type, other case", R"({"Type":["status"]})", R"(cannot read a JSON array into the text field "type")"},
      {"object for id", R"({"type":"status","id":{}})", R"(cannot read a JSON object into the text field "id")"},
      {"bool for voucher", R"({"voucherJWT":false})", R"(into the text field "voucherJwt")"},
      {"kind error then valid duplicate", R"({"type":1,"type":"status"})", "cannot read a JSON number"},
      {"kind error but broken later: syntax wins", R"({"type":1,)", "unexpected end of JSON input"},
      {"bad utf-8", "{\"type\":\"\xff\"}", "invalid JSON"},
      {"control char in string", "{\"type\":\"a\nb\"}", "invalid JSON"},
      {"single quotes", "{'type':'status'}", "invalid JSON"},
      {"NUL byte", std::string("{\"type\":\"status\"}\0", 18), "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCommand(c.line);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.wantText), std::string::npos) << got.error().message();
    // Matters most for the row with a raw line feed in a string: the message quotes the last token
    // read, which must arrive with that character spelled out.
    EXPECT_EQ(got.error().message().find('\n'), std::string::npos) << "one log line";
  }
}

TEST(DecodeEvent, SameRulesForTheAppSide) {
  auto e = DecodeEvent(R"({"EVENT":"state","state":"connected","server":"h:1","sessionId":"s","extra":1})");
  ASSERT_TRUE(e.has_value());
  // The extra parentheses keep the macro from splitting its argument at the commas in the braces.
  EXPECT_EQ(*e, (Event{.Event = "state", .State = "connected", .Server = "h:1", .SessionID = "s"}));
  auto bad = DecodeEvent(R"({"event":"state","state":2})");
  ASSERT_FALSE(bad.has_value());
  // The text names both the field and the record kind, so an event's error can't pass for a
  // command's.
  EXPECT_NE(bad.error().message().find(R"("state" of an event record)"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace ipc
