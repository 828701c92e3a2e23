/*
 * Builds a minimal PE32+ image in memory, and runs openssl and osslsigncode to make certificates
 * and sign files with them. TinyPe fills a zeroed buffer at fixed offsets and, when given a
 * version, has VersionResource lay out the resource section. TestSigner shares state between its
 * calls only through files in its folder: the constructor leaves ca.key and ca.pem, Issue uses
 * both to produce a key and certificate under a name, and Sign reads that pair, so Issue must come
 * before Sign for each name.
 */
#include "tests/support/signed_pe.h"

#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"

namespace testsupport {
namespace {

// Little-endian on any host: 0x8664 is stored as 64 86. The buffer must already reach past the
// last byte written, since indexing doesn't grow it.
void Put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The name must be exactly five characters: replace() would otherwise change the buffer's length
// and shift everything behind it.
void Section(std::string& b, size_t at, const char* name, uint32_t rva, uint32_t file_at, uint32_t flags) {
  b.replace(at, 5, name);
  Put32(b, at + 8, 0x1000);  // size in memory
  Put32(b, at + 12, rva);
  Put32(b, at + 16, 0x200);  // size in the file
  Put32(b, at + 20, file_at);
  Put32(b, at + 36, flags);
}

// The resource tree type 16 (version) / id 1 / language 0x409, then its
// data entry and the VS_VERSIONINFO block with a VS_FIXEDFILEINFO.
void VersionResource(std::string& b, size_t at, uint32_t rva, const std::array<uint16_t, 4>& v) {
  // Offsets here count from the start of the resource section. Each directory takes 16 bytes plus
  // one 8-byte entry, hence the steps 0x00, 0x18, 0x30, 0x48; the high bit of a target marks
  // another directory rather than a data entry.
  auto dir = [&](size_t off, uint32_t id, uint32_t target) {
    Put16(b, at + off + 14, 1);  // one entry with an id
    Put32(b, at + off + 16, id);
    Put32(b, at + off + 20, target);
  };
  dir(0x00, 16, 0x80000000 | 0x18);
  dir(0x18, 1, 0x80000000 | 0x30);
  dir(0x30, 0x409, 0x48);
  const uint32_t info = 0x58;
  const std::u16string key = u"VS_VERSION_INFO";
  // 6 bytes of header, 32 of terminated UTF-16 key and 2 of padding make 40, which keeps the fixed
  // info on a 4-byte boundary.
  const uint32_t fixed = 6 + (key.size() + 1) * 2 + 2;
  // Unlike the directory targets, the data entry needs an address in the image: 0x2000 + 0x58 =
  // 0x2058.
  Put32(b, at + 0x48, rva + info);
  Put32(b, at + 0x48 + 4, fixed + 52);
  Put16(b, at + info, static_cast<uint16_t>(fixed + 52));
  Put16(b, at + info + 2, 52);
  for (size_t i = 0; i < key.size(); ++i) Put16(b, at + info + 6 + i * 2, key[i]);
  const size_t f = at + info + fixed;
  Put32(b, f, 0xFEEF04BD);
  Put32(b, f + 4, 0x00010000);
  // Version {1, 3, 0, 0} becomes 0x00010003 here and 0 in the next field.
  Put32(b, f + 8, uint32_t{v[0]} << 16 | v[1]);   // file version
  Put32(b, f + 12, uint32_t{v[2]} << 16 | v[3]);
  Put32(b, f + 16, uint32_t{v[0]} << 16 | v[1]);  // product version
  Put32(b, f + 20, uint32_t{v[2]} << 16 | v[3]);
  Put32(b, f + 32, 0x00040004);  // Windows NT
  Put32(b, f + 36, 1);           // an application
}

// ASSERT_TRUE needs a function returning void, so the constructor couldn't hold it directly.
void RunOk(const std::string& prog, const std::vector<std::string>& args) {
  auto out = base::SystemRunner().Collected(prog, args);
  ASSERT_TRUE(out.status) << prog << ": " << out.output;
}

}  // namespace

std::string TinyPe(std::optional<std::array<uint16_t, 4>> file_version) {
  const bool rsrc = file_version.has_value();
  // 0x200 bytes each for the headers, the code and, if present, the resources.
  std::string b(rsrc ? 0x600 : 0x400, '\0');
  b[0] = 'M', b[1] = 'Z';
  Put32(b, 0x3C, 0x40);
  // The explicit length keeps the two zero bytes; without it the string would end after "PE" and
  // the buffer would shrink.
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  const size_t coff = 0x44;
  Put16(b, coff, 0x8664);          // x86-64
  Put16(b, coff + 2, rsrc ? 2 : 1);  // sections
  Put16(b, coff + 16, 240);        // optional header size
  Put16(b, coff + 18, 0x22);       // executable, large-address aware
  const size_t opt = coff + 20;
  Put16(b, opt, 0x20B);  // PE32+
  Put32(b, opt + 4, 0x200);
  Put32(b, opt + 16, 0x1000);  // entry point
  Put32(b, opt + 20, 0x1000);
  Put64(b, opt + 24, 0x140000000);
  Put32(b, opt + 32, 0x1000);  // section alignment
  Put32(b, opt + 36, 0x200);   // file alignment
  Put16(b, opt + 40, 6);
  Put16(b, opt + 48, 6);
  Put32(b, opt + 56, rsrc ? 0x3000 : 0x2000);  // image size
  Put32(b, opt + 60, 0x200);                  // headers size
  Put16(b, opt + 68, 2);                      // GUI
  Put16(b, opt + 70, 0x8160);
  Put64(b, opt + 72, 0x100000);
  Put64(b, opt + 80, 0x1000);
  Put64(b, opt + 88, 0x100000);
  Put64(b, opt + 96, 0x1000);
  Put32(b, opt + 108, 16);  // data directories
  // The table starts at 0x148, so two 40-byte headers end at 0x198, inside the 0x200 bytes of
  // headers.
  const size_t sec = opt + 240;
  Section(b, sec, ".text", 0x1000, 0x200, 0x60000020);
  b[0x200] = static_cast<char>(0xC3);
  if (rsrc) {
    Section(b, sec + 40, ".rsrc", 0x2000, 0x400, 0x40000040);
    // Directory entries are 8 bytes each, and resources have index 2.
    Put32(b, opt + 112 + 2 * 8, 0x2000);  // the resource directory
    Put32(b, opt + 112 + 2 * 8 + 4, 0x200);
    VersionResource(b, 0x400, 0x2000, *file_version);
  }
  return b;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A file that can't be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TestSigner::TestSigner(std::string dir) : dir_(std::move(dir)) {
  // Uses dir_ because dir has been moved from; -nodes leaves the key unencrypted, so later
  // commands need no passphrase.
  RunOk("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    dir_ + "/ca.key", "-out", dir_ + "/ca.pem", "-days", "2", "-subj", "/CN=Test Root", "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
}

void TestSigner::Issue(const std::string& name, const std::string& subject, const std::string& extensions) {
  const std::string p = dir_ + "/" + name;
  WriteFile(p + ".cnf", extensions);
  RunOk("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    p + ".key", "-out", p + ".csr", "-subj", subject});
  // The extensions enter the certificate here, not through the request.
  RunOk("openssl", {"x509", "-req", "-in", p + ".csr", "-CA", ca_file(), "-CAkey", dir_ + "/ca.key",
                    "-CAcreateserial", "-out", p + ".pem", "-days", "2", "-extfile", p + ".cnf"});
}

void TestSigner::Sign(const std::string& name, const std::string& in, const std::string& out) {
  const std::string p = dir_ + "/" + name;
  RunOk("osslsigncode", {"sign", "-certs", p + ".pem", "-key", p + ".key", "-in", in, "-out", out});
}

}  // namespace testsupport
