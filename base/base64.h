// Base64 decoding (RFC 4648) in the two forms the system reads.
#pragma once

#include <string_view>

#include "base/io.h"

namespace base {

// Standard alphabet with "=" padding (section 4). Line feeds and carriage
// returns inside the text are skipped; any other stray character, a missing
// or misplaced pad, or a cut group is an error.
Result<Bytes> DecodeStdBase64(std::string_view s);

// URL-safe alphabet without padding (section 5). Strict: no pads, no white
// space, and the unused low bits of the last character must be zero.
Result<Bytes> DecodeRawURLBase64(std::string_view s);

std::string EncodeStdBase64(ByteView b);
// URL-safe alphabet, no padding.
std::string EncodeRawURLBase64(ByteView b);

}  // namespace base
