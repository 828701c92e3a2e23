/*
 * Two entry points share one parse: ReadHeaders walks from the MZ header to the data directories
 * and section list, and both PeSignatureBlob and PeFileVersion start from its result. The
 * signature's directory entry gives a file offset and is read directly, while resource addresses
 * refer to the loaded image and go through FileOffset first. ReadAt does the reading, seeking to
 * an absolute position each time, so calls on one stream may come in any order but must not
 * overlap. Failures are returned as errors with a text, which the two entry points pass on.
 */
#include "platform/pe_image.h"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace platform {
namespace {

// A signature table or a version resource larger than this is not one an
// installer carries; refusing it keeps a hostile file from costing memory.
constexpr uint32_t kMaxBlob = 4 << 20;
constexpr uint32_t kMaxVersionInfo = 64 << 10;
// Entries looked at in one resource directory.
constexpr uint32_t kMaxDirEntries = 4096;

// Reads exactly n bytes or fails; a partial read is never returned. The buffer is allocated before
// the read, so callers must bound n first.
base::Result<std::string> ReadAt(std::istream& in, uint64_t off, uint64_t n) {
  // An earlier read that hit the end leaves its flags set, which would make this seek fail.
  in.clear();
  in.seekg(static_cast<std::streamoff>(off));
  std::string out(n, '\0');
  if (!in || !in.read(out.data(), static_cast<std::streamsize>(n)) || static_cast<uint64_t>(in.gcount()) != n) {
    return base::Fail("not a PE file: it ends too early");
  }
  return out;
}

// Little-endian on any host. Nothing checks the range here: callers ensure that at + 1 lies inside
// b. The uint8_t casts stop a byte such as 0xFF from being sign-extended over the other one.
uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t U32(std::string_view b, size_t at) {
  // Widened before the shift, since a promoted int could overflow into its sign bit.
  return static_cast<uint32_t>(U16(b, at)) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
}

struct Section {
  uint32_t va, raw_size, raw_offset;
};

// Only the first dir_count entries of dirs were read from the file, so test an index against it
// before use.
struct Headers {
  std::array<std::pair<uint32_t, uint32_t>, 16> dirs{};  // RVA (or file offset) and size
  uint32_t dir_count = 0;
  std::vector<Section> sections;
};

base::Result<Headers> ReadHeaders(std::istream& in) {
  auto dos = ReadAt(in, 0, 0x40);
  if (!dos) return base::Fail(dos.error());
  if (dos->substr(0, 2) != "MZ") return base::Fail("not a PE file: no MZ header");
  const uint32_t pe = U32(*dos, 0x3C);
  // 4 signature bytes and the 20-byte COFF header, hence the section count at 6 and the optional
  // header's size at 20.
  auto coff = ReadAt(in, pe, 24);
  if (!coff) return base::Fail(coff.error());
  if (coff->substr(0, 4) != std::string_view("PE\0\0", 4)) return base::Fail("not a PE file: no PE signature");
  const uint16_t nsections = U16(*coff, 6);
  const uint16_t opt_size = U16(*coff, 20);
  auto opt = ReadAt(in, uint64_t{pe} + 24, opt_size);
  if (!opt) return base::Fail(opt.error());
  if (opt_size < 2) return base::Fail("not a PE file: no optional header");
  size_t count_at = 0;
  switch (U16(*opt, 0)) {
    case 0x10B: count_at = 92; break;   // PE32
    case 0x20B: count_at = 108; break;  // PE32+
    default: return base::Fail("not a PE file: unknown optional header");
  }
  if (opt_size < count_at + 4) return base::Fail("not a PE file: optional header too short");
  Headers h;
  // The count is the file's own claim; the cap keeps the index within dirs.
  h.dir_count = std::min<uint32_t>(U32(*opt, count_at), 16);
  for (uint32_t i = 0; i < h.dir_count; ++i) {
    const size_t at = count_at + 4 + i * 8;
    // The header may end before the claimed entries do. For PE32+ with opt_size 128, entries 0 and
    // 1 fill bytes 112 to 127, so dir_count becomes 2.
    if (at + 8 > opt_size) {
      h.dir_count = i;
      break;
    }
    h.dirs[i] = {U32(*opt, at), U32(*opt, at + 4)};
  }
  auto table = ReadAt(in, uint64_t{pe} + 24 + opt_size, uint64_t{nsections} * 40);
  if (!table) return base::Fail(table.error());
  for (uint16_t i = 0; i < nsections; ++i) {
    const size_t at = size_t{i} * 40;
    h.sections.push_back({U32(*table, at + 12), U32(*table, at + 16), U32(*table, at + 20)});
  }
  return h;
}

// The file offset of an address of the loaded image, when n bytes from
// there lie in one section's data in the file.
std::optional<uint64_t> FileOffset(const Headers& h, uint64_t rva, uint64_t n) {
  for (const Section& s : h.sections) {
    // The first comparison keeps the subtraction from wrapping. With va 0x1000, raw_size 0x200 and
    // raw_offset 0x400, rva 0x1010 and n 16 give 0x410.
    if (rva >= s.va && rva - s.va + n <= s.raw_size) return uint64_t{s.raw_offset} + (rva - s.va);
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> PeSignatureBlob(std::istream& in) {
  auto h = ReadHeaders(in);
  if (!h) return base::Fail(h.error());
  constexpr uint32_t kSecurity = 4;
  // The certificate table's entry holds a file offset, not an address.
  const auto [offset, size] = h->dir_count > kSecurity ? h->dirs[kSecurity] : std::pair<uint32_t, uint32_t>{0, 0};
  if (offset == 0 || size < 8) return base::Fail("no signature found");
  auto head = ReadAt(in, offset, 8);
  if (!head) return base::Fail(head.error());
  const uint32_t length = U32(*head, 0);
  const uint16_t revision = U16(*head, 4);
  const uint16_t type = U16(*head, 6);
  // The length counts its own 8-byte head, so 13 means 5 bytes of signature. The lower bound keeps
  // length - 8 from wrapping below.
  if (length < 8 || length > size) return base::Fail("the certificate table is damaged");
  if (revision != 0x0200 || type != 0x0002) return base::Fail("the certificate table holds no Authenticode signature");
  // Must come before the read: table size and length can both claim nearly 4 GB and agree.
  if (length - 8 > kMaxBlob) return base::Fail("the signature is too large");
  return ReadAt(in, uint64_t{offset} + 8, length - 8);
}

base::Result<std::string> PeFileVersion(std::istream& in) {
  auto h = ReadHeaders(in);
  if (!h) return base::Fail(h.error());
  constexpr uint32_t kResource = 2;
  const uint32_t root_rva = h->dir_count > kResource ? h->dirs[kResource].first : 0;
  const uint32_t root_size = h->dir_count > kResource ? h->dirs[kResource].second : 0;
  const base::Error none = base::Error::New("the file has no version resource");
  if (root_rva == 0 || root_size == 0) return base::Fail(none);

  // One directory of the resource tree: the entry with the given id (or the
  // first one when id is empty), answered as its raw offset word.
  auto entry = [&](uint32_t dir, std::optional<uint32_t> id) -> base::Result<uint32_t> {
    const auto at = FileOffset(*h, uint64_t{root_rva} + dir, 16);
    if (!at || dir > root_size) return base::Fail("the resource directory is damaged");
    auto head = ReadAt(in, *at, 16);
    if (!head) return base::Fail(head.error());
    // Named entries are counted at 12 and those with an id at 14; both kinds share one list.
    const uint32_t n = std::min<uint32_t>(uint32_t{U16(*head, 12)} + U16(*head, 14), kMaxDirEntries);
    const auto list_at = FileOffset(*h, uint64_t{root_rva} + dir + 16, uint64_t{n} * 8);
    if (!list_at) return base::Fail("the resource directory is damaged");
    auto list = ReadAt(in, *list_at, uint64_t{n} * 8);
    if (!list) return base::Fail(list.error());
    for (uint32_t i = 0; i < n; ++i) {
      if (!id || U32(*list, i * 8) == *id) return U32(*list, i * 8 + 4);
    }
    return base::Fail(none);
  };
  constexpr uint32_t kSubdir = 0x80000000;
  constexpr uint32_t kRtVersion = 16;
  auto type = entry(0, kRtVersion);
  if (!type) return base::Fail(type.error());
  // The high bit marks an offset to a further directory. The tree is read to a fixed depth of
  // type, name and language, so directories that point at each other cannot cause a loop.
  if (!(*type & kSubdir)) return base::Fail("the resource directory is damaged");
  auto name = entry(*type & ~kSubdir, std::nullopt);
  if (!name) return base::Fail(name.error());
  if (!(*name & kSubdir)) return base::Fail("the resource directory is damaged");
  auto lang = entry(*name & ~kSubdir, std::nullopt);
  if (!lang) return base::Fail(lang.error());
  if (*lang & kSubdir) return base::Fail("the resource directory is damaged");

  const auto data_at = FileOffset(*h, uint64_t{root_rva} + *lang, 16);
  if (!data_at) return base::Fail("the resource directory is damaged");
  auto data = ReadAt(in, *data_at, 16);
  if (!data) return base::Fail(data.error());
  const uint32_t size = std::min(U32(*data, 4), kMaxVersionInfo);
  // Unlike the directory offsets, this address is relative to the image, not to the resource root.
  const auto info_at = FileOffset(*h, U32(*data, 0), size);
  if (!info_at) return base::Fail("the version resource is damaged");
  auto info = ReadAt(in, *info_at, size);
  if (!info) return base::Fail(info.error());

  // VS_VERSIONINFO: length, value length, type, the key "VS_VERSION_INFO" in
  // UTF-16 with its terminator, padding to 4 bytes, then VS_FIXEDFILEINFO.
  static constexpr std::string_view kKey = "VS_VERSION_INFO";
  // 6 + 16 * 2 + 2 = 40, so with the fixed part at least 92 bytes are needed.
  constexpr size_t kFixedAt = 6 + (kKey.size() + 1) * 2 + 2;
  constexpr size_t kFixedSize = 52;
  const base::Error damaged = base::Error::New("the version resource is damaged");
  // The size test stands first because the U16 calls after it rely on it.
  if (info->size() < kFixedAt + kFixedSize || U16(*info, 0) < kFixedAt + kFixedSize || U16(*info, 2) < kFixedSize) {
    return base::Fail(damaged);
  }
  // Runs one step past the key to check its terminator too.
  for (size_t i = 0; i <= kKey.size(); ++i) {
    const uint16_t want = i < kKey.size() ? static_cast<uint16_t>(kKey[i]) : 0;
    if (U16(*info, 6 + i * 2) != want) return base::Fail(damaged);
  }
  if (U32(*info, kFixedAt) != 0xFEEF04BD) return base::Fail(damaged);
  // Each word holds two parts, high half first: 0x00010003 and 0xFFFF0007 give "1.3.65535.7".
  const uint32_t ms = U32(*info, kFixedAt + 8), ls = U32(*info, kFixedAt + 12);
  return fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
}

}  // namespace platform
