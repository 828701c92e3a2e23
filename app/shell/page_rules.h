// What the page may load, in one place for every shell backend: the
// content security policy that the page's responses carry.
#pragma once

#include <string>
#include <string_view>

namespace app::shell {

// Scripts, styles and fonts only from the app's own origin; images from it,
// inline data and the flag images' address (flag_base, for example
// "https://flags.example/"); no connection (fetch, WebSocket, beacon,
// EventSource) beyond the app's origin; no frames, objects, workers, forms
// or base changes. A flag address that could not stand in a policy is left
// out, so that images then come only from the app.
std::string PageContentSecurityPolicy(std::string_view flag_base);

}  // namespace app::shell
