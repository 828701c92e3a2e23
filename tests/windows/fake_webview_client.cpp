// A stand-in for the web view runtime's embedded browser library, for the
// app's tests under Wine (no runtime exists there). Built as
// EmbeddedBrowserWebView.dll: the test places it in a fake runtime folder
// that it registers, and also beside the program as WebView2Loader.dll.
// Each call notes where the library was loaded from, which entry was
// called and its arguments in "calls.txt" beside the library, then fails
// with ERROR_INVALID_STATE so that the app shows its start failure. Plain
// Win32 and fixed buffers: nothing of the C++ library.
#include <objbase.h>
#include <windows.h>

// The options' getters up to the one read here, in the published vtable
// order after IUnknown. Outside the unnamed namespace: there the compiler,
// seeing no class that implements it, would take every call through it
// for a call of a pure virtual function.
struct Options : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
};

namespace {

constexpr GUID kOptionsIid{0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};

constexpr HRESULT kAnswer = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

HMODULE Self() {
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&Self), &self);
  return self;
}

// Appends "library=<own path>\n" and the text to calls.txt beside the library.
void Note(const wchar_t* text) {
  static wchar_t self[MAX_PATH], record[MAX_PATH + 16], line[8192];
  const DWORD n = ::GetModuleFileNameW(Self(), self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  ::lstrcpyW(record, self);
  wchar_t* slash = record;
  for (wchar_t* p = record; *p != 0; ++p) {
    if (*p == L'\\') slash = p + 1;
  }
  ::lstrcpyW(slash, L"calls.txt");
  ::wsprintfW(line, L"library=%s\n", self);
  ::lstrcatW(line, text);
  static char utf8[16384];
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, nullptr, nullptr);
  if (bytes <= 1) return;
  HANDLE h = ::CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD wrote = 0;
  ::WriteFile(h, utf8, static_cast<DWORD>(bytes - 1), &wrote, nullptr);
  ::CloseHandle(h);
}

const wchar_t* Text(PCWSTR s) { return s != nullptr ? s : L"(null)"; }

// The options' target version, copied into out.
void TargetOf(IUnknown* options, wchar_t* out, int size) {
  ::lstrcpynW(out, L"(no options)", size);
  if (options == nullptr) return;
  Options* o = nullptr;
  if (FAILED(options->QueryInterface(kOptionsIid, reinterpret_cast<void**>(&o))) || o == nullptr) {
    ::lstrcpynW(out, L"(not options)", size);
    return;
  }
  LPWSTR v = nullptr;
  if (SUCCEEDED(o->get_TargetCompatibleBrowserVersion(&v))) {
    ::lstrcpynW(out, Text(v), size);
  } else {
    ::lstrcpynW(out, L"(failed)", size);
  }
  // The system's own free for what the caller allocated (found at run time:
  // this library links nothing beyond the kernel and user32).
  using FreeFn = void(WINAPI*)(void*);
  if (auto free = reinterpret_cast<FreeFn>(
          reinterpret_cast<void*>(::GetProcAddress(::LoadLibraryW(L"ole32.dll"), "CoTaskMemFree")))) {
    free(v);
  }
  o->Release();
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOL checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* options, IUnknown* handler) {
  static wchar_t target[256], text[4096];
  TargetOf(options, target, 256);
  ::wsprintfW(text, L"entry=internal\ncheck=%d\ntype=%d\nuserdata=%s\ntarget=%s\nhandler=%s\n", checkRunningInstance,
              runtimeType, Text(userDataFolder), target, handler != nullptr ? L"yes" : L"no");
  Note(text);
  return kAnswer;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options, IUnknown* handler) {
  static wchar_t text[4096];
  ::wsprintfW(text, L"entry=loader\nbrowser=%s\nuserdata=%s\noptions=%s\nhandler=%s\n", Text(browserFolder),
              Text(userDataFolder), options != nullptr ? L"yes" : L"no", handler != nullptr ? L"yes" : L"no");
  Note(text);
  return kAnswer;
}
