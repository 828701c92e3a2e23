/*
 * Converts between UTF-8, UTF-16 and other code pages, and turns Win32 error codes into error
 * values with readable text. UTF-16 is the hub: code page text and system messages are both held
 * wide first and then narrowed to UTF-8. Each conversion asks the system twice, once for the
 * length and once to fill a buffer of that size.
 */
#include <windows.h>

#include <fmt/format.h>

#include "platform/windows/win_text.h"

namespace platform::win {

std::wstring Widen(std::string_view s) {
  // The system call fails on a length of zero, so empty text is answered here.
  if (s.empty()) return {};
  // Passing the length instead of -1 means that no terminator is counted: the two bytes of "é"
  // give n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string FromCodePage(std::string_view bytes, unsigned codePage) {
  if (bytes.empty()) return {};
  const int n = ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::string(bytes);  // a code page this system lacks: the bytes as they came
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return Narrow(wide);
}

std::string FromConsoleText(std::string_view bytes) { return FromCodePage(bytes, ::GetOEMCP()); }

namespace {

// FormatMessageW for one language; empty when it has no text in it.
std::wstring SystemMessage(uint32_t code, DWORD language) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own block through this argument, hence
  // the cast. IGNORE_INSERTS leaves placeholders such as %1 as they are, because no arguments are
  // supplied for them.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text(buf != nullptr ? std::wstring_view(buf, n) : std::wstring_view());
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return text;
}

}  // namespace

std::string ErrorText(uint32_t code, uint16_t language) {
  std::wstring text = SystemMessage(code, language);
  // Language 0: the system's own search (thread, user, system language).
  if (text.empty() && language != 0) text = SystemMessage(code, 0);
  if (text.empty()) return fmt::format("Winapi error #{}", code);
  return Narrow(text);
}

std::string ErrorText(uint32_t code) { return ErrorText(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)); }

base::Error SysError(uint32_t code) { return base::Error::New(ErrorText(code)); }

// Call this directly after the failed call, since another system call in between may replace the
// thread's code.
base::Error LastError() { return SysError(::GetLastError()); }

}  // namespace platform::win
