#include "app/shell/page_rules.h"

namespace app::shell {
namespace {

// An http(s) address made only of the characters a policy source may hold
// (no white space, ";", ",", quotes or controls).
bool UsableSource(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F || c == ';' || c == ',' || c == '\'' || c == '"') return false;
  }
  return true;
}

}  // namespace

std::string PageContentSecurityPolicy(std::string_view flag_base) {
  std::string images = "'self' data:";
  if (UsableSource(flag_base)) images += " " + std::string(flag_base);
  return "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self' data:; img-src " + images +
         "; connect-src 'self'; media-src 'none'; object-src 'none'; frame-src 'none'; worker-src 'none'; "
         "manifest-src 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace app::shell
