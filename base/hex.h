// Hexadecimal text of bytes, both ways.
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"

namespace base {

std::string ToHex(ByteView b);
// Decodes hex text (either case, even length); fails on anything else.
Result<Bytes> FromHex(std::string_view s);

}  // namespace base
