// What the program carries inside itself: the built page (served to the web
// view from memory) and the application icon.
#pragma once

#include <span>
#include <string_view>

namespace app::shell {

struct PageAsset {
  std::string_view path;  // "/index.html", "/assets/index.js"
  std::string_view mime;
  std::span<const unsigned char> data;
};

std::span<const PageAsset> PageAssets();

// The asset at path, or nullptr.
inline const PageAsset* FindPageAsset(std::string_view path) {
  for (const PageAsset& a : PageAssets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

// The application icon (an .ico file).
std::span<const unsigned char> AppIconFile();

}  // namespace app::shell
