/*
 * Checks a whole icon file before handing it on: the 6-byte header, then each 16-byte directory
 * entry, then the image that entry points at. One bad image fails the entire file, even if it is
 * not the largest. The loop keeps only the largest dimensions, while the bytes returned are the
 * complete file. ReadIcoFile collects the bytes from disk under a size cap, passes them to
 * DecodeIco and names the result.
 */
#include "app/icon.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace app {
namespace {

uint32_t Le16(std::span<const uint8_t> b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  // No bounds check here, so callers must test the length first. The cast keeps a top byte of 0x80
  // or more from being shifted into the sign bit of an int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Largest file the tray will read: icons are a few kilobytes.
constexpr size_t kMaxIcoFile = 4 << 20;

}  // namespace

base::Result<shell::Icon> DecodeIco(std::span<const uint8_t> file) {
  if (file.size() < 6) return base::Fail("ico: file too short");
  if (Le16(file, 0) != 0 || Le16(file, 2) != 1) return base::Fail("ico: not an icon file");
  const size_t count = Le16(file, 4);
  if (count == 0) return base::Fail("ico: no images");
  if (file.size() < 6 + 16 * count) return base::Fail("ico: directory runs past the end of the file");
  shell::Icon best;
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 6 + 16 * i;
    // A byte cannot hold 256, so the format stores it as 0.
    const int w = file[e] == 0 ? 256 : file[e];
    const int h = file[e + 1] == 0 ? 256 : file[e + 1];
    const uint64_t size = Le32(file, e + 8);
    const uint64_t offset = Le32(file, e + 12);
    // Both operands are 64-bit, so the sum of two 32-bit fields cannot wrap. The minimum of 8
    // bytes lets the signature comparison below read safely within the image.
    if (size < 8 || offset + size > file.size() || offset < 6 + 16 * count) {
      return base::Fail("ico: image " + std::to_string(i) + " lies outside the file");
    }
    auto img = file.subspan(offset, size);
    if (std::memcmp(img.data(), kPngSignature, sizeof kPngSignature) == 0) {
      // A PNG image: its header chunk (IHDR) must name the same size.
      auto be32 = [&](size_t at) {
        return (static_cast<uint32_t>(img[at]) << 24) | (img[at + 1] << 16) | (img[at + 2] << 8) | img[at + 3];
      };
      if (img.size() < 24 || std::memcmp(img.data() + 12, "IHDR", 4) != 0 ||
          be32(16) != static_cast<uint32_t>(w) || be32(20) != static_cast<uint32_t>(h)) {
        return base::Fail("ico: image " + std::to_string(i) + " is a broken PNG");
      }
    } else {
      // A bitmap: BITMAPINFOHEADER, height counting the mask twice.
      if (img.size() < 40 || Le32(img, 0) != 40) {
        return base::Fail("ico: image " + std::to_string(i) + " is neither PNG nor bitmap");
      }
      const auto bw = static_cast<int32_t>(Le32(img, 4));
      const auto bh = static_cast<int32_t>(Le32(img, 8));
      const uint32_t bpp = Le16(img, 14);
      if (bw != w || bh != 2 * h || (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)) {
        return base::Fail("ico: image " + std::to_string(i) + " has a bitmap header that does not match");
      }
      // Pixel rows (padded to 4 bytes) and the 1-bit mask must fit.
      const uint64_t row = (static_cast<uint64_t>(w) * bpp + 31) / 32 * 4;
      const uint64_t mask = (static_cast<uint64_t>(w) + 31) / 32 * 4;
      const uint64_t palette = bpp <= 8 ? (uint64_t{1} << bpp) * 4 : 0;
      if (40 + palette + (row + mask) * static_cast<uint64_t>(h) > img.size()) {
        return base::Fail("ico: image " + std::to_string(i) + " is shorter than its bitmap");
      }
    }
    // On equal areas the earlier entry stays.
    if (w * h > best.width * best.height) {
      best.width = w;
      best.height = h;
    }
  }
  best.ico.assign(file.begin(), file.end());
  return best;
}

base::Result<shell::Icon> ReadIcoFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("open " + path + ": " + std::strerror(errno));
  std::vector<uint8_t> data;
  char buf[8192];
  // The last, short block makes read() fail but still leaves a count: 10000 bytes arrive as 8192
  // and then 1808.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.insert(data.end(), buf, buf + in.gcount());
    if (data.size() > kMaxIcoFile) return base::Fail("read " + path + ": file too large for an icon");
  }
  if (in.bad()) return base::Fail("read " + path + ": " + std::strerror(errno));
  auto icon = DecodeIco(data);
  // Without a slash, npos + 1 wraps to 0 and the whole path becomes the name.
  if (icon) icon->name = path.substr(path.find_last_of('/') + 1);
  return icon;
}

}  // namespace app
