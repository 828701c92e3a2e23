/*
 * Fills a buffer by repeated reads from a Reader, and serves reads from memory by moving a
 * position over borrowed bytes.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace base {

Status ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(ErrEOF())) return Fail(got == 0 ? ErrEOF() : ErrUnexpectedEOF());
      return Fail(n.error());
    }
    // The loop ends only because a successful Read gives at least one byte.
    got += *n;
  }
  return {};
}

Result<size_t> MemReader::Read(std::span<uint8_t> buf) {
  if (pos_ >= data_.size()) return Fail(ErrEOF());
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace base
