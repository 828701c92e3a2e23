/*
 * Turns bytes into base64 text and back. Both decoders reduce their input to the characters that
 * count, with a parallel list of input offsets, then hand them to one group decoder that is told
 * the alphabet, the padding rule and the strictness. The offsets let an error name the byte in the
 * caller's own text even after line breaks were dropped. The URL encoder reworks the standard
 * encoder's output.
 */
#include "base/base64.h"

#include <array>
#include <string>

#include <fmt/format.h>

namespace base {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet at compile time: 'B' maps to 1, and a byte outside the alphabet to -1. The
// uint8_t cast keeps characters above 0x7F from becoming negative indexes.
constexpr std::array<int8_t, 256> table(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdTable = table(kStd);
constexpr auto kURLTable = table(kURL);

Error illegalAt(size_t at) { return Error::New(fmt::format("illegal base64 data at input byte {}", at)); }

// Decodes groups of four characters (the last group may be short when
// padded is false). positions[i] is the input offset of clean[i].
Result<Bytes> decode(const std::string& clean, const std::vector<size_t>& positions, const std::array<int8_t, 256>& t,
                     bool padded, bool strictBits) {
  Bytes out;
  out.reserve(clean.size() / 4 * 3 + 3);
  size_t i = 0;
  while (i < clean.size()) {
    uint32_t acc = 0;
    int n = 0;
    for (; n < 4 && i < clean.size(); ++n, ++i) {
      const char c = clean[i];
      // Pads are caught before the lookup, which would reject them; i stays on the pad for the
      // checks below.
      if (c == '=') break;
      const int8_t v = t[static_cast<uint8_t>(c)];
      if (v < 0) return Fail(illegalAt(positions[i]));
      acc = acc << 6 | static_cast<uint32_t>(v);
    }
    // Four 6-bit values fill 24 bits: "Zm9v" gives 0x666F6F, the bytes of "foo".
    if (n == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      continue;
    }
    // A short group: 2 or 3 characters, then pads (padded) or the end.
    if (n < 2) return Fail(illegalAt(i < clean.size() ? positions[i] : (positions.empty() ? 0 : positions.back() + 1)));
    if (padded) {
      const size_t pads = 4 - static_cast<size_t>(n);
      for (size_t k = 0; k < pads; ++k, ++i) {
        if (i >= clean.size() || clean[i] != '=') return Fail(illegalAt(i < clean.size() ? positions[i] : positions.back() + 1));
      }
      if (i != clean.size()) return Fail(illegalAt(positions[i]));
    } else if (i != clean.size()) {
      return Fail(illegalAt(positions[i]));
    }
    // Two characters hold 12 bits for one byte, three hold 18 for two. "Zh" gives 0x661: strict
    // decoding refuses the low 1, otherwise the shift drops it and leaves 0x66, 'f'.
    const uint32_t extraBits = n == 2 ? 4 : 2;
    if (strictBits && (acc & ((1u << extraBits) - 1)) != 0) return Fail(illegalAt(positions[i - 1 < clean.size() ? i - 1 : 0]));
    acc >>= extraBits;
    if (n == 2) {
      out.push_back(static_cast<uint8_t>(acc));
    } else {
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
    }
  }
  return out;
}

}  // namespace

Result<Bytes> DecodeStdBase64(std::string_view s) {
  std::string clean;
  std::vector<size_t> positions;
  clean.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') continue;
    clean.push_back(s[i]);
    positions.push_back(i);
  }
  if (clean.size() % 4 != 0) {
    // Name the place where a whole group was expected.
    return Fail(illegalAt(clean.size() / 4 * 4 < positions.size() ? positions[clean.size() / 4 * 4] : s.size()));
  }
  return decode(clean, positions, kStdTable, true, false);
}

Result<Bytes> DecodeRawURLBase64(std::string_view s) {
  std::string clean(s);
  std::vector<size_t> positions(s.size());
  for (size_t i = 0; i < s.size(); ++i) positions[i] = i;
  // One leftover character carries only 6 bits, less than a byte. Empty input has remainder 0, so
  // size() - 1 cannot wrap.
  if (clean.size() % 4 == 1) return Fail(illegalAt(s.size() - 1));
  return decode(clean, positions, kURLTable, false, true);
}

std::string EncodeStdBase64(ByteView b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    for (int k = 18; k >= 0; k -= 6) out.push_back(kStd[(v >> k) & 63]);
  }
  if (const size_t rest = b.size() - i; rest > 0) {
    // Missing bytes count as zero bits: 'f' alone becomes 0x660000, whose top two 6-bit values
    // give "Zg", followed by two pads.
    const uint32_t v = uint32_t{b[i]} << 16 | (rest == 2 ? uint32_t{b[i + 1]} << 8 : 0);
    out.push_back(kStd[(v >> 18) & 63]);
    out.push_back(kStd[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kStd[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string EncodeRawURLBase64(ByteView b) {
  std::string out = EncodeStdBase64(b);
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The two alphabets differ only at values 62 and 63, so swapping these characters is enough.
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

}  // namespace base
