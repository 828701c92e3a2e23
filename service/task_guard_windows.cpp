// The throw-site trace on Windows. The link wraps __cxa_throw
// (-Wl,--wrap=__cxa_throw, set on the service_guard target), so every throw,
// ours and the C++ library's, records its raw return addresses with
// CaptureStackBackTrace first. Names come from the program's own COFF symbol
// table when the fault is logged (MinGW keeps it unless the program is
// stripped); without one, or for frames in other modules, a frame reads
// "module+0xoffset", which addr2line resolves against the same build.
#include <windows.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "platform/windows/win_text.h"
#include "service/task_guard_trace.h"

namespace {

// Raw return addresses of this thread's latest throw. Each new throw overwrites them and catching
// does not clear them, so they must be read before the thread throws again.
thread_local std::vector<void*> lastThrowFrames;

// The function symbols of one module's COFF symbol table, by address
// relative to the module's base.
using SymbolMap = std::map<uint32_t, std::string>;

// A name that cannot be demangled comes back unchanged. The demangler allocates with malloc, hence
// free.
std::string Demangle(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (d == nullptr) return name;
  std::string out = d;
  std::free(d);
  return out;
}

// Parses the module's file on disk, as the loader does not map the COFF symbol table into memory.
// Each early return yields an empty map, which leaves frames in module+offset form.
SymbolMap ReadSymbols(HMODULE module) {
  SymbolMap syms;
  wchar_t path[32768];
  const DWORD n = ::GetModuleFileNameW(module, path, static_cast<DWORD>(std::size(path)));
  if (n == 0) return syms;
  std::ifstream in(std::filesystem::path(std::wstring(path, n)), std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(IMAGE_DOS_HEADER)) return syms;
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, file.data(), sizeof dos);
  const size_t ntOff = static_cast<size_t>(dos.e_lfanew);
  if (ntOff + sizeof(IMAGE_NT_HEADERS64) > file.size()) return syms;
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, file.data() + ntOff, sizeof nt);
  const IMAGE_FILE_HEADER& fh = nt.FileHeader;
  if (fh.PointerToSymbolTable == 0 || fh.NumberOfSymbols == 0) return syms;
  // The section headers follow the optional header, whose real size is the one recorded in the
  // file header.
  const size_t secOff = ntOff + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + fh.SizeOfOptionalHeader;
  std::vector<IMAGE_SECTION_HEADER> sections(fh.NumberOfSections);
  if (secOff + sections.size() * sizeof(IMAGE_SECTION_HEADER) > file.size()) return syms;
  std::memcpy(sections.data(), file.data() + secOff, sections.size() * sizeof(IMAGE_SECTION_HEADER));
  const size_t symOff = fh.PointerToSymbolTable;
  // The string table directly follows the 18-byte symbol records: 1000 symbols at offset 5000 put
  // it at 23000.
  const size_t strOff = symOff + static_cast<size_t>(fh.NumberOfSymbols) * IMAGE_SIZEOF_SYMBOL;
  if (strOff > file.size()) return syms;
  for (DWORD i = 0; i < fh.NumberOfSymbols; ++i) {
    IMAGE_SYMBOL s;
    std::memcpy(&s, file.data() + symOff + static_cast<size_t>(i) * IMAGE_SIZEOF_SYMBOL, IMAGE_SIZEOF_SYMBOL);
    const bool function = ISFCN(s.Type) && (s.StorageClass == IMAGE_SYM_CLASS_EXTERNAL ||
                                            s.StorageClass == IMAGE_SYM_CLASS_STATIC);
    // Section numbers count from 1; zero and negative values mark symbols that have no address in
    // a section.
    if (function && s.SectionNumber > 0 && s.SectionNumber <= static_cast<SHORT>(sections.size())) {
      std::string name;
      // A name of up to eight bytes sits in the record itself, unterminated at exactly eight. For
      // a longer one the first four bytes are zero and the next four give its string table offset.
      if (s.N.Name.Short != 0) {
        name.assign(reinterpret_cast<const char*>(s.N.ShortName), strnlen(reinterpret_cast<const char*>(s.N.ShortName), 8));
      } else if (strOff + s.N.Name.Long < file.size()) {
        const char* p = file.data() + strOff + s.N.Name.Long;
        name.assign(p, strnlen(p, file.size() - strOff - s.N.Name.Long));
      }
      // A section at 0x1000 and a symbol value of 0x250 give the key 0x1250. When symbols share an
      // address, the last one read wins.
      syms[sections[static_cast<size_t>(s.SectionNumber - 1)].VirtualAddress + s.Value] = Demangle(name);
    }
    // Auxiliary records occupy slots in the same table and would otherwise be misread as symbols.
    i += s.NumberOfAuxSymbols;
  }
  return syms;
}

// Parsed on first use, once for all threads, and never freed, so the reference stays valid even
// during static destruction.
const SymbolMap& ProgramSymbols() {
  static std::once_flag once;
  static SymbolMap* syms = nullptr;
  std::call_once(once, [] { syms = new SymbolMap(ReadSymbols(::GetModuleHandleW(nullptr))); });
  return *syms;
}

std::string ModuleName(HMODULE m) {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(m, path, MAX_PATH);
  std::wstring p(path, n);
  const size_t slash = p.find_last_of(L"\\/");
  return platform::win::Narrow(slash == std::wstring::npos ? p : p.substr(slash + 1));
}

}  // namespace

extern "C" {
[[noreturn]] void __real___cxa_throw(void* obj, std::type_info* type, void (*dest)(void*));

// Skips its own frame and keeps at most 62, so a deeper stack loses its outermost callers.
// Recording has to come first because the real throw does not return.
[[noreturn]] void __wrap___cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  void* frames[62];
  const USHORT n = ::RtlCaptureStackBackTrace(1, 62, frames, nullptr);
  lastThrowFrames.assign(frames, frames + n);
  __real___cxa_throw(obj, type, dest);
}
}

namespace service::detail {

std::string LastThrowTrace() {
  std::string out;
  const HMODULE program = ::GetModuleHandleW(nullptr);
  for (size_t i = 0; i < lastThrowFrames.size(); ++i) {
    void* pc = lastThrowFrames[i];
    HMODULE m = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(pc), &m);
    // With no owning module m stays null, so this is the full address, printed after "?".
    const uintptr_t rva = reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(m);
    std::string where = fmt::format("{}+{:#x}", m != nullptr ? ModuleName(m) : "?", rva);
    if (m == program) {
      const SymbolMap& syms = ProgramSymbols();
      // Finds the last symbol at or below the address: with symbols at 0x1000 and 0x1200, 0x1234
      // resolves to the second. An address below the first symbol keeps the module+offset form.
      auto it = syms.upper_bound(static_cast<uint32_t>(rva));
      if (it != syms.begin()) {
        --it;
        where = fmt::format("{} ({}+{:#x})", it->second, ModuleName(m), rva);
      }
    }
    out += fmt::format("{:2}# {}\n", i, where);
  }
  return out;
}

}  // namespace service::detail
