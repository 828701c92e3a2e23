/*
 * Runs ReadFull over a reader that gives one byte a call, so that filling a buffer takes several
 * reads, and checks which error comes back when the stream stops early.
 */
#include "base/io.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Hands out at most one byte per call, to show ReadFull loops.
class TrickleReader final : public Reader {
 public:
  explicit TrickleReader(Bytes d) : data_(std::move(d)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return Fail(end_);
    buf[0] = data_[pos_++];
    return 1;
  }
  // Returned once the bytes run out; a test may replace it to make the stream fail instead of end.
  Error end_ = ErrEOF();

 private:
  Bytes data_;
  size_t pos_ = 0;
};

TEST(ReadFull, EndsAndFailures) {
  struct Case {
    const char* name;
    size_t have, want;
    bool ok;
    const Error* err;
  } cases[] = {
      {"exact", 9, 9, true, nullptr},
      {"more than enough", 12, 9, true, nullptr},
      {"nothing at all", 0, 9, false, &ErrEOF()},
      {"ends inside", 5, 9, false, &ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 5 bytes for a buffer of 9, the sixth read reports the end after a partial fill, which
    // ReadFull turns into ErrUnexpectedEOF().
    TrickleReader r(Bytes(c.have, 0xAB));
    Bytes buf(c.want);
    auto st = ReadFull(r, buf);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(*c.err)) << st.error().message();
    }
  }
}

TEST(ReadFull, OtherFailurePassesUnchanged) {
  // Three bytes arrive first, so the failure meets a partly filled buffer.
  TrickleReader r(Bytes(3, 1));
  const Error boom = Error::New("connection reset");
  r.end_ = boom;
  Bytes buf(9);
  auto st = ReadFull(r, buf);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), boom);
}

}  // namespace
}  // namespace base
