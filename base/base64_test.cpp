/*
 * Checks both base64 forms against tables of accepted and refused texts, then encodes generated
 * bytes and decodes them again. The tables pin where the forms part: padding, line breaks,
 * alphabet and unused bits.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace base {
namespace {

std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, StdWithPadding) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9vYmFy", true, "foobar"},
      {"Zm9v\r\nYmFy", true, "foobar"},  // line breaks inside are skipped
      {"Zg", false, ""},                 // pad missing
      {"Zg=", false, ""},
      {"Zg==Zg==", false, ""},           // text after the pad
      {"Z===", false, ""},
      {"Zm9v YmFy", false, ""},          // spaces are not skipped
      {"Zm9-", false, ""},               // URL alphabet
      {"Zh==", true, "f"},               // unused bits set: accepted in this form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeStdBase64(c.in);
    // An ASSERT, since going on after a mismatch would read a value or an error that the result
    // does not hold.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(S(*r), c.want);
    } else {
      EXPECT_TRUE(r.error().message().starts_with("illegal base64 data at input byte ")) << r.error().message();
    }
  }
}

// The case "-_8" holds the values 62, 63 and 60: 18 bits whose top 16 are 0xFBFF and whose low two
// are zero, as the strict form demands.
TEST(Base64, RawURLStrict) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"", true, ""},
      {"Zg", true, "f"},
      {"Zm8", true, "fo"},
      {"eyJhIjoxfQ", true, "{\"a\":1}"},
      {"-_8", true, "\xfb\xff"},
      {"Zg==", false, ""},  // no padding in this form
      {"Zh", false, ""},    // unused bits must be zero
      {"Z", false, ""},
      {"Zm+v", false, ""},  // standard alphabet
      {"Zm 8", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = DecodeRawURLBase64(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(S(*r), c.want);
    }
  }
}

TEST(Base64, EncodeRoundTrip) {
  // Lengths 0 to 69 end in zero, one and two leftover bytes, so each padding shape is met.
  for (size_t n = 0; n < 70; ++n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + n);
    auto back = DecodeStdBase64(EncodeStdBase64(b));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, b);
  }
  // Fixed texts catch a mistake that encoder and decoder share, which a round trip would not show.
  EXPECT_EQ(EncodeStdBase64(Bytes{'f', 'o'}), "Zm8=");
  EXPECT_EQ(EncodeRawURLBase64(Bytes{0xfb, 0xff}), "-_8");
  for (size_t n = 0; n < 40; ++n) {
    Bytes b(n, static_cast<uint8_t>(0xF0 + n % 16));
    auto back = DecodeRawURLBase64(EncodeRawURLBase64(b));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, b);
  }
}

}  // namespace
}  // namespace base
