/*
 * Checks how chained errors read and compare: the text joins the outermost message first with a
 * colon and a space, while identity is sought along the links to the causes and ignores the text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrapReadsAsChainAndKeepsIdentity) {
  const Error inner = Error::New("connection refused");
  const Error mid = Error::Wrap("dial 1.2.3.4:443", inner);
  const Error outer = Error::Wrap("connect", mid);
  EXPECT_EQ(outer.message(), "connect: dial 1.2.3.4:443: connection refused");
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_TRUE(outer.Is(mid));
  // The search goes from the wrapping error towards its causes, so an inner error never matches
  // what wraps it.
  EXPECT_FALSE(inner.Is(outer));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(*outer.cause(), mid);
}

TEST(Error, SameTextIsNotSameError) {
  // Fixed errors compare by identity, never by text.
  const Error lookalike = Error::New("EOF");
  EXPECT_FALSE(lookalike.Is(ErrEOF()));
  EXPECT_TRUE(Error::Wrap("read", ErrEOF()).Is(ErrEOF()));
  EXPECT_FALSE(Error::Wrap("read", ErrEOF()).Is(ErrUnexpectedEOF()));
}

TEST(Error, WithCauseKeepsCauseAndOwnText) {
  const Error e = Error::WithCause("voucher rejected (type=8)", ErrEOF());
  EXPECT_EQ(e.message(), "voucher rejected (type=8)");
  EXPECT_TRUE(e.Is(ErrEOF()));
  EXPECT_EQ(fmt::format("x {}", e), "x voucher rejected (type=8)");
}

}  // namespace
}  // namespace base
