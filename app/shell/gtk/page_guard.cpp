// Loaded by WebKit into the page's process: every request the page makes is
// checked before it leaves. The page may load its own files (vantel://app/,
// its flags included) and inline data; only when the build names an outside
// flag service may its images load too. Nothing else reaches the network.
#include <webkit2/webkit-web-extension.h>

#include <unistd.h>

#include <string>
#include <string_view>

namespace {

std::string g_flag_base;  // "https://flags.example/" or empty: no outside host (set once at load)

bool Allowed(std::string_view uri) {
  if (uri.starts_with("vantel://app/") || uri.starts_with("data:") || uri.starts_with("blob:vantel://app/")) {
    return true;
  }
  return !g_flag_base.empty() && uri.starts_with(g_flag_base) && uri.ends_with(".png");
}

gboolean OnSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri && Allowed(uri)) return FALSE;
  // One write per line, in the app's log form (this runs in the page's
  // process, whose standard error is the app's).
  std::string line = std::string("[vantelui] page request refused: ") + (uri ? uri : "") + "\n";
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') c = '?';
  }
  (void)!write(2, line.data(), line.size());
  return TRUE;  // cancels the request
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(OnSendRequest), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                 GVariant* data) {
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) {
    g_flag_base = g_variant_get_string(data, nullptr);
    if (!g_flag_base.empty() && !g_flag_base.ends_with('/')) g_flag_base += '/';
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
}
