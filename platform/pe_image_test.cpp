// The PE reader on files made in the test: whole, signed, and damaged in
// the places a hostile file would choose.
#include "platform/pe_image.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/signed_pe.h"

namespace platform {
namespace {

using ::testing::HasSubstr;

void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(PeImage, FileVersion) {
  const std::string with = testsupport::TinyPe(std::array<uint16_t, 4>{1, 3, 65535, 7});
  // Offsets in the test PE: optional header at 0x58, resource section at 0x400.
  constexpr size_t kResourceDir = 0x58 + 112 + 16;
  struct Case {
    std::string name;
    std::string file;
    std::string want;  // a version, or a text the error holds
  } cases[] = {
      {"version resource", with, "1.3.65535.7"},
      {"none", testsupport::TinyPe(), "no version resource"},
      {"empty file", "", "ends too early"},
      {"no MZ", "ZM" + with.substr(2), "no MZ header"},
      {"header cut short", with.substr(0, 0x100), "ends too early"},
      {"resource cut off", with.substr(0, 0x480), "ends too early"},
      [&] {
        std::string b = with;
        Put32(b, 0x3C, 0xFFFFFFF0);  // the PE header far beyond the end
        return Case{"PE header out of the file", b, "ends too early"};
      }(),
      [&] {
        std::string b = with;
        Put32(b, kResourceDir, 0xFFFFFFF0);  // the resource tree outside every section
        return Case{"resource address outside the sections", b, "damaged"};
      }(),
      [&] {
        std::string b = with;
        Put32(b, 0x400 + 0x14, 0x80000000 | 0x7FFFFFF0);  // a subdirectory far away
        return Case{"subdirectory out of range", b, "damaged"};
      }(),
      [&] {
        std::string b = with;
        Put32(b, 0x400 + 0x48, 0xFFFFFF00);  // the data's address
        return Case{"data address outside the sections", b, "damaged"};
      }(),
      [&] {
        std::string b = with;
        Put32(b, 0x400 + 0x58 + 40, 0);  // the fixed info's signature
        return Case{"no fixed info", b, "damaged"};
      }(),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.file);
    auto v = PeFileVersion(in);
    if (c.want.find_first_not_of("0123456789.") == std::string::npos) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v) << *v;
      EXPECT_THAT(v.error().message(), HasSubstr(c.want));
    }
  }
}

TEST(PeImage, SignatureBlob) {
  const std::string pe = testsupport::TinyPe();
  constexpr size_t kSecurityDir = 0x58 + 112 + 4 * 8;
  auto with_table = [&](uint32_t size, const std::string& table) {
    std::string b = pe;
    Put32(b, kSecurityDir, static_cast<uint32_t>(b.size()));
    Put32(b, kSecurityDir + 4, size);
    return b + table;
  };
  auto entry = [](uint32_t length, uint16_t revision, uint16_t type, const std::string& body) {
    std::string e(8, '\0');
    Put32(e, 0, length);
    e[4] = static_cast<char>(revision & 0xFF), e[5] = static_cast<char>(revision >> 8);
    e[6] = static_cast<char>(type & 0xFF), e[7] = static_cast<char>(type >> 8);
    return e + body;
  };
  struct Case {
    std::string name;
    std::string file;
    std::string want;  // "=" and the blob, or a text the error holds
  } cases[] = {
      {"signed", with_table(13, entry(13, 0x200, 2, "DER..")), "=DER.."},
      {"unsigned", pe, "no signature found"},
      {"entry longer than the table", with_table(13, entry(14, 0x200, 2, "DER...")), "damaged"},
      {"entry shorter than its head", with_table(13, entry(4, 0x200, 2, "DER..")), "damaged"},
      {"an X.509 entry", with_table(13, entry(13, 0x200, 1, "DER..")), "no Authenticode signature"},
      {"table past the end", with_table(1000, entry(1000, 0x200, 2, "DER..")), "ends too early"},
      {"huge table", with_table(0xFFFFFFF0, entry(0xFFFFFFF0, 0x200, 2, "")), "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.file);
    auto blob = PeSignatureBlob(in);
    if (c.want.starts_with("=")) {
      ASSERT_TRUE(blob) << blob.error().message();
      EXPECT_EQ(*blob, c.want.substr(1));
    } else {
      ASSERT_FALSE(blob);
      EXPECT_THAT(blob.error().message(), HasSubstr(c.want));
    }
  }
}

}  // namespace
}  // namespace platform
