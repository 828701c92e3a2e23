// What the handshake needs of a connection: a byte stream in both directions
// and the TLS keying-material exporter of the session under it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace glint1 {

class Conn : public base::Reader, public base::Writer {
 public:
  // length bytes of keying material for label and context. Fails where the
  // TLS session cannot give it safely (TLS 1.2 without extended master secret).
  virtual base::Result<base::Bytes> ExportKeyingMaterial(std::string_view label, base::ByteView context,
                                                          size_t length) = 0;
};

}  // namespace glint1
