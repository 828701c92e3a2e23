/*
 * Pins the exact text Quote gives for short escapes, control bytes, broken UTF-8 and code points
 * that do or don't print, and the two words of FormatBool.
 */
#include "base/gotext.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\ProgramData", R"("C:\\ProgramData")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"Привет", "\"Привет\""},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"\xc3", R"("\xc3")"},                  // cut sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Quote, FlagsReadAsGoDoes) {
  EXPECT_STREQ(FormatBool(true), "true");
  EXPECT_STREQ(FormatBool(false), "false");
}

}  // namespace
}  // namespace base
