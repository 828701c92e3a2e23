// Lines from the control pipe.
#include <cstring>

#include "app/ipc_client.h"

namespace app {

// Decodes each sequence to its code point, so that cut-off, overlong, surrogate and too large
// forms are refused along with stray bytes. Empty text is valid.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // min catches overlong forms: C0 80 passes the bit tests but decodes to 0, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Bytes read past a line feed stay in buf_ between pos_ and len_, and the next call starts with
// them before it reads again.
base::Result<std::string> LineReader::ReadLine() {
  std::string line;
  for (;;) {
    if (pos_ == len_) {
      if (eof_) break;
      auto n = r_.Read(std::span<uint8_t>(buf_, sizeof buf_));
      if (!n) {
        if (!n.error().Is(base::ErrEOF())) return base::Fail(n.error());
        eof_ = true;
        break;
      }
      pos_ = 0;
      len_ = *n;
    }
    const auto* start = buf_ + pos_;
    const auto* nl = static_cast<const uint8_t*>(std::memchr(start, '\n', len_ - pos_));
    const size_t take = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
    // Tested before the append, so line holds at most max_line_ bytes; the line feed does not
    // count, a carriage return before it does.
    if (line.size() + take > max_line_) {
      return base::Fail(fmt::format("line longer than {} bytes", max_line_));
    }
    line.append(reinterpret_cast<const char*>(start), take);
    pos_ += take;
    if (nl) {
      ++pos_;  // the line feed
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!IsValidUtf8(line)) return base::Fail("stream did not contain valid UTF-8");
      return line;
    }
  }
  // End of stream: a last line without a line feed still counts.
  if (line.empty()) return base::Fail(base::ErrEOF());
  // line is not empty here, so back() is valid.
  if (line.back() == '\r') line.pop_back();
  if (!IsValidUtf8(line)) return base::Fail("stream did not contain valid UTF-8");
  return line;
}

}  // namespace app
