/*
 * Hosts a WebView2 browser inside a parent window and answers the page's own requests from assets
 * in memory. CreateWebView starts either the loader DLL or the installed runtime, and both lead
 * into one chain of callbacks: OnEnvironment asks for a controller, OnController takes the view,
 * Configure hooks up the handlers, and only then does navigation begin. Errors from the start call
 * come back as a status, later ones through on_ready. While the page runs, OnRequest serves or
 * refuses its requests and on_message receives its strings. Close gives the COM references back
 * and may run more than once.
 */
#include <windows.h>
// After windows.h.
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "app/log.h"
#include "app/shell/assets.h"
#include "app/shell/page_rules.h"
#include "app/shell/win32/webview.h"
#include "app/shell/win32/webview2_com.h"
#include "app/shell/win32/webview_runtime.h"
#include "platform/windows/win_text.h"

namespace app::shell {
namespace {

using namespace wv2;
using platform::win::Narrow;
using platform::win::Widen;

// The page's own origin: every request to it is answered from memory.
constexpr std::wstring_view kOrigin = L"https://app.vantel.invalid/";

// A COM callback object around a function: IUnknown with its own count,
// and Invoke forwarding to fn.
template <class Iface, class... Args>
class Callback final : public Iface {
  static_assert(kHandlerIid<Iface>.Data1 != 0, "a handler interface without its identity");

 public:
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    static constexpr GUID kUnknown{0x00000000, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
    // COM wants *out null on refusal and a counted reference on success, so whoever queries
    // successfully owes a Release.
    if (!::IsEqualGUID(riid, kUnknown) && !::IsEqualGUID(riid, kHandlerIid<Iface>)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Iface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because the object, refs_ included, is gone after delete this.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(Args...)> fn_;
};

// std::type_identity_t keeps fn out of template deduction, so a lambda can convert to
// std::function; otherwise the compiler would try to match the lambda's own type and fail. The
// object starts with a count of 1, and that reference belongs to the caller, who must Release it
// after handing the object on.
template <class Iface, class... Args>
Iface* MakeCallback(std::type_identity_t<std::function<HRESULT(Args...)>> fn) {
  return new Callback<Iface, Args...>(std::move(fn));
}

// A text the runtime allocated with CoTaskMemAlloc.
std::string TakeText(LPWSTR s) {
  // Callers start their pointer at null and may ignore a failed getter: a pointer still null
  // becomes an empty text. Otherwise s is freed here and must not be used again.
  if (s == nullptr) return {};
  std::string out = Narrow(s);
  ::CoTaskMemFree(s);
  return out;
}

// Clearing p makes a second call do nothing, which lets the destructor run Close again after an
// explicit Close.
template <class T>
void ReleaseIf(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// The casts make a negative HRESULT print as plain hex digits: E_FAIL shows as 0x80004005.
std::string HresultText(HRESULT hr) {
  return fmt::format("{} (0x{:08X})", platform::win::ErrorText(static_cast<uint32_t>(hr)), static_cast<uint32_t>(hr));
}

// Where a user without the runtime gets it.
constexpr char kRuntimeDownloadPage[] = "https://developer.microsoft.com/microsoft-edge/webview2/";

std::string RuntimeMissingText() {
  return fmt::format("the WebView2 Runtime is not installed; download it from {}", kRuntimeDownloadPage);
}

// A copy the runtime frees with CoTaskMemFree.
LPWSTR TaskText(const std::wstring& s) {
  // One more character for the ending zero: "en" takes 3 characters, 6 bytes. An empty text still
  // gets a block, so null can only mean a failed allocation, which Get turns into E_OUTOFMEMORY.
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (out != nullptr) std::copy(s.c_str(), s.c_str() + s.size() + 1, out);
  return out;
}

// The environment's options as the loader would make them: no extra
// arguments, the system's language, the runtime found as the version the
// app is compatible with.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions {
 public:
  explicit EnvironmentOptions(std::wstring target) : target_(std::move(target)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    static constexpr GUID kUnknown{0x00000000, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
    if (!::IsEqualGUID(riid, kUnknown) && !::IsEqualGUID(riid, kEnvironmentOptionsIid)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override { return Get(arguments_, v); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR v) override { return Put(arguments_, v); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return Get(language_, v); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR v) override { return Put(language_, v); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override { return Get(target_, v); }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR v) override { return Put(target_, v); }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

 private:
  // Private, so the object cannot live on the stack or be deleted from outside; the last Release
  // destroys it.
  ~EnvironmentOptions() = default;
  static HRESULT Get(const std::wstring& s, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = TaskText(s);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  static HRESULT Put(std::wstring& s, LPCWSTR v) {
    // Assigning a null pointer to a std::wstring is undefined, so null is taken as an empty text.
    s = v != nullptr ? v : L"";
    return S_OK;
  }

  std::atomic<ULONG> refs_{1};
  std::wstring arguments_, language_, target_;  // the runtime's thread only
};

// One browser view and the COM objects behind it. env_, controller_ and view_ are filled in that
// order as the callbacks arrive and are null until then, so an early Resize does nothing and an
// early script is dropped, not queued.
class Win32WebView final : public WebView {
 public:
  explicit Win32WebView(WebViewOptions o) : opts_(std::move(o)) {}
  ~Win32WebView() override { Close(); }

  // Through WebView2Loader.dll beside the program.
  base::Status StartWithLoader(HMODULE loader) {
    auto create = reinterpret_cast<CreateEnvironmentWithOptionsFn>(
        reinterpret_cast<void*>(::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create == nullptr) {
      return base::Fail("WebView2Loader.dll lacks CreateCoreWebView2EnvironmentWithOptions");
    }
    auto* done = EnvironmentDone();
    // Success here means only that creation has begun; its outcome comes through OnEnvironment.
    const HRESULT hr = create(nullptr, Widen(opts_.user_data_dir).c_str(), nullptr, done);
    done->Release();
    if (FAILED(hr)) return base::Fail(StartFailed(hr));
    return {};
  }

  // Through the installed runtime's own library, as the loader would.
  base::Status StartWithRuntime(HMODULE client, const WebViewRuntime& runtime) {
    auto create = reinterpret_cast<CreateEnvironmentInternalFn>(
        reinterpret_cast<void*>(::GetProcAddress(client, "CreateWebViewEnvironmentWithOptionsInternal")));
    if (create == nullptr) {
      return base::Fail(fmt::format("the WebView2 Runtime failed to start: {} lacks its entry point",
                                    runtime.client_dll));
    }
    // Like done, options begins with one reference owned here. Both are released before hr is
    // looked at, so the failure path gives them back too.
    auto* options = new EnvironmentOptions(Widen(runtime.version));
    auto* done = EnvironmentDone();
    const HRESULT hr =
        create(TRUE, kRuntimeInstalled, Widen(opts_.user_data_dir).c_str(), static_cast<IUnknown*>(options), done);
    done->Release();
    options->Release();
    if (FAILED(hr)) return base::Fail(StartFailed(hr));
    return {};
  }

  void Resize(int width, int height) override {
    if (controller_ != nullptr) controller_->put_Bounds(RECT{0, 0, width, height});
  }

  void ExecuteScript(const std::string& script) override {
    if (view_ != nullptr) view_->ExecuteScript(Widen(script).c_str(), nullptr);
  }

  void Close() override {
    // The handlers' creation references go first, since the view has its own. The controller is
    // closed before its last reference is released, and the environment that made it goes last.
    for (IUnknown* h : held_) h->Release();
    held_.clear();
    ReleaseIf(view_);
    if (controller_ != nullptr) controller_->Close();
    ReleaseIf(controller_);
    ReleaseIf(env_);
  }

 private:
  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* EnvironmentDone() {
    return MakeCallback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                        ICoreWebView2Environment*>([this](HRESULT hr, ICoreWebView2Environment* env) {
      OnEnvironment(hr, env);
      return S_OK;
    });
  }

  // Serves both a failure returned by the start call itself and one delivered later to
  // OnEnvironment.
  static std::string StartFailed(HRESULT hr) {
    // What the loader answers when no runtime is installed.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return RuntimeMissingText();
    return "the WebView2 Runtime failed to start: " + HresultText(hr);
  }

  void Ready(base::Status st) {
    if (opts_.on_ready) opts_.on_ready(std::move(st));
  }

  void OnEnvironment(HRESULT hr, ICoreWebView2Environment* env) {
    // A success code without an object would be reported with the text of a success, so E_FAIL
    // takes its place. OnController does the same.
    if (FAILED(hr) || env == nullptr) return Ready(base::Fail(StartFailed(FAILED(hr) ? hr : E_FAIL)));
    env_ = env;
    // env is lent for the length of the callback, so keeping it takes a reference, which Close
    // gives back. OnRequest needs it later to build responses.
    env_->AddRef();
    auto* done = MakeCallback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                              ICoreWebView2Controller*>([this](HRESULT hr2, ICoreWebView2Controller* c) {
      OnController(hr2, c);
      return S_OK;
    });
    const HRESULT r = env_->CreateCoreWebView2Controller(static_cast<HWND>(opts_.parent), done);
    done->Release();
    if (FAILED(r)) Ready(base::Fail("the web view could not be created: " + HresultText(r)));
  }

  void OnController(HRESULT hr, ICoreWebView2Controller* c) {
    if (FAILED(hr) || c == nullptr) {
      return Ready(base::Fail("the web view could not be created: " + HresultText(FAILED(hr) ? hr : E_FAIL)));
    }
    controller_ = c;
    controller_->AddRef();
    // get_CoreWebView2 hands over a counted reference, so view_ needs no AddRef, unlike
    // controller_ above.
    if (FAILED(controller_->get_CoreWebView2(&view_)) || view_ == nullptr) {
      return Ready(base::Fail("the web view could not be created: no view"));
    }
    // This must come before Navigate: the first request, for index.html, is already answered by
    // OnRequest and needs the handlers and the filter in place.
    if (auto st = Configure(); !st) return Ready(st);
    // A Resize that came before the controller existed had no effect, so the size is read from the
    // parent now.
    RECT r{};
    ::GetClientRect(static_cast<HWND>(opts_.parent), &r);
    controller_->put_Bounds(r);
    controller_->put_IsVisible(TRUE);
    view_->Navigate((std::wstring(kOrigin) + L"index.html").c_str());
    // Reports that the view exists and navigation was asked for, not that the page has loaded.
    Ready({});
  }

  base::Status Configure() {
    ICoreWebView2Settings* s = nullptr;
    if (SUCCEEDED(view_->get_Settings(&s)) && s != nullptr) {
      s->put_IsScriptEnabled(TRUE);
      s->put_IsWebMessageEnabled(TRUE);
      s->put_AreDefaultScriptDialogsEnabled(FALSE);
      s->put_IsStatusBarEnabled(FALSE);
      s->put_AreDevToolsEnabled(opts_.dev_tools);
      s->put_AreDefaultContextMenusEnabled(opts_.dev_tools);
      s->put_AreHostObjectsAllowed(FALSE);
      s->put_IsZoomControlEnabled(FALSE);
      s->Release();
    }
    // Each registration overwrites the same token, because no handler is ever removed on its own.
    EventRegistrationToken t{};
    // The page's messages: the bridge's text in.
    view_->add_WebMessageReceived(
        Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2WebMessageReceivedEventArgs>(
            [this](ICoreWebView2WebMessageReceivedEventArgs* a) {
              // A source left null becomes an empty text, which the prefix test turns away.
              // kOrigin ends in a slash, so a host that merely begins with the same name fails the
              // test too.
              LPWSTR src = nullptr;
              a->get_Source(&src);
              // Only the page itself speaks to the app.
              if (!TakeText(src).starts_with(Narrow(kOrigin))) return;
              LPWSTR text = nullptr;
              if (FAILED(a->TryGetWebMessageAsString(&text))) return;  // not a string: not ours
              if (opts_.on_message) opts_.on_message(TakeText(text));
            }),
        &t);
    // Navigation stays inside the page; no new windows; no permissions.
    view_->add_NavigationStarting(
        Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
            [](ICoreWebView2NavigationStartingEventArgs* a) {
              LPWSTR uri = nullptr;
              a->get_Uri(&uri);
              const std::string u = TakeText(uri);
              if (!u.starts_with(Narrow(kOrigin))) {
                a->put_Cancel(TRUE);
                Log("navigation refused: " + u);
              }
            }),
        &t);
    // Frame navigation is cancelled without looking at the address, so even a page from kOrigin
    // cannot load in a frame.
    view_->add_FrameNavigationStarting(
        Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationStartingEventArgs>(
            [](ICoreWebView2NavigationStartingEventArgs* a) { a->put_Cancel(TRUE); }),
        &t);
    // Marked as handled with no window supplied, the request ends here and nothing opens.
    view_->add_NewWindowRequested(
        Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2NewWindowRequestedEventArgs>(
            [](ICoreWebView2NewWindowRequestedEventArgs* a) { a->put_Handled(TRUE); }),
        &t);
    view_->add_PermissionRequested(
        Handler<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2PermissionRequestedEventArgs>(
            [](ICoreWebView2PermissionRequestedEventArgs* a) { a->put_State(kPermissionDeny); }),
        &t);
    // Every request passes here: the page's own files from memory, the
    // flag images (when an outside flag service is set) through, and
    // anything else refused.
    view_->add_WebResourceRequested(
        Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2WebResourceRequestedEventArgs>(
            [this](ICoreWebView2WebResourceRequestedEventArgs* a) { OnRequest(a); }),
        &t);
    // WebResourceRequested fires only for requests that match a filter. Without this one OnRequest
    // would not run and the page could not be served, so a failure here fails the whole start.
    if (FAILED(view_->AddWebResourceRequestedFilter(L"*", kResourceContextAll))) {
      return base::Fail("the web view's request filter could not be set");
    }
    return {};
  }

  // Wraps fn for an event whose sender is not needed. A null event object is skipped, so fn may
  // use its pointer untested. The creation reference stays in held_ until Close.
  template <class H, class A>
  H* Handler(std::function<void(A*)> fn) {
    auto* h = MakeCallback<H, ICoreWebView2*, A*>([fn = std::move(fn)](ICoreWebView2*, A* a) {
      if (a != nullptr) fn(a);
      return S_OK;
    });
    // The view holds its own reference from here on.
    held_.push_back(h);
    return h;
  }

  void OnRequest(ICoreWebView2WebResourceRequestedEventArgs* a) {
    ICoreWebView2WebResourceRequest* req = nullptr;
    if (FAILED(a->get_Request(&req)) || req == nullptr) return;
    LPWSTR uri_w = nullptr;
    req->get_Uri(&uri_w);
    LPWSTR method_w = nullptr;
    req->get_Method(&method_w);
    req->Release();
    const std::string uri = TakeText(uri_w);
    const std::string method = TakeText(method_w);
    const std::string origin = Narrow(kOrigin);
    // Leaving without put_Response is what lets a request go on to the network, so this test comes
    // before the refusal that is the default below.
    if (FlagImage(uri) && method == "GET") return;  // let it through to the flag service
    int status = 403;
    const char* reason = "Forbidden";
    std::string_view body;
    std::string headers = "Content-Type: text/plain";
    if (uri.starts_with(origin) && method == "GET") {
      // The origin is cut off with its closing slash, the slash is put back, and the query and
      // fragment go: the origin followed by "index.html?v=2#top" becomes "/index.html". With
      // neither mark, find_first_of gives npos and the path stays whole.
      std::string path = "/" + uri.substr(origin.size());
      path = path.substr(0, path.find_first_of("?#"));
      if (const PageAsset* asset = FindPageAsset(path)) {
        status = 200;
        reason = "OK";
        // This is a view of the asset's bytes, not a copy; SHCreateMemStream copies them into the
        // stream.
        body = std::string_view(reinterpret_cast<const char*>(asset->data.data()), asset->data.size());
        headers = fmt::format("Content-Type: {}\r\nContent-Security-Policy: {}\r\nCache-Control: no-store",
                              asset->mime, PageContentSecurityPolicy(opts_.flag_base));
      } else {
        // A path under the origin with no asset gets 404. Another origin, or a method other than
        // GET, keeps the 403 and is logged.
        status = 404;
        reason = "Not Found";
      }
    } else {
      Log("page request refused: " + method + " " + uri);
    }
    IStream* stream = body.empty() ? nullptr
                                   : ::SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                                         static_cast<UINT>(body.size()));
    ICoreWebView2WebResourceResponse* resp = nullptr;
    if (SUCCEEDED(env_->CreateWebResourceResponse(stream, status, Widen(reason).c_str(), Widen(headers).c_str(),
                                                  &resp)) &&
        resp != nullptr) {
      a->put_Response(resp);
      resp->Release();
    }
    if (stream != nullptr) stream->Release();
  }

  // Below the flag service's address, never on a host that merely begins
  // like it ("https://flags.example" must not admit "https://flags.example.evil/").
  bool FlagImage(const std::string& uri) const {
    // An empty base admits nothing. With an ending slash the prefix is enough; without one the
    // next character must be a slash, so a uri equal to the base is refused too.
    const std::string& base = opts_.flag_base;
    if (base.empty() || !uri.starts_with(base)) return false;
    return base.ends_with('/') || (uri.size() > base.size() && uri[base.size()] == '/');
  }

  WebViewOptions opts_;
  ICoreWebView2Environment* env_ = nullptr;
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;
  std::vector<IUnknown*> held_;  // handlers handed to the view (it keeps them)
};

}  // namespace

// A loader that is present settles the matter: if it fails to start, its error is returned and the
// installed runtime is not tried. Success means that the start is under way; on_ready tells
// whether the view came up. The library stays loaded then, because the browser objects go on
// running its code.
base::Result<std::unique_ptr<WebView>> CreateWebView(WebViewOptions options) {
  auto view = std::make_unique<Win32WebView>(std::move(options));
  // A loader beside the program is used when there is one, and only from
  // the program's own folder: never from the current folder, the PATH or
  // the system's folders.
  if (HMODULE loader = ::LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR)) {
    Log("web view: through WebView2Loader.dll beside the program");
    if (auto st = view->StartWithLoader(loader); !st) return base::Fail(st.error());
    return std::unique_ptr<WebView>(std::move(view));
  }
  // Otherwise the installed runtime, found and loaded by its full path.
  auto runtime = FindWebViewRuntime();
  if (!runtime) return base::Fail(RuntimeMissingText());
  Log(fmt::format("web view: runtime {} ({})", runtime->version, runtime->client_dll));
  // Its own folder first for what it loads in turn.
  HMODULE client = ::LoadLibraryExW(Widen(runtime->client_dll).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (client == nullptr) {
    return base::Fail(base::Error::Wrap("the WebView2 Runtime failed to start: cannot load " + runtime->client_dll,
                                        platform::win::LastError()));
  }
  if (auto st = view->StartWithRuntime(client, *runtime); !st) return base::Fail(st.error());
  return std::unique_ptr<WebView>(std::move(view));
}

}  // namespace app::shell
