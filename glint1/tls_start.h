// OpenSSL's start, before any other call into it.
#pragma once

#include <openssl/crypto.h>

namespace glint1 {

// On Windows no configuration file is read: OpenSSL's configuration folder
// means nothing to these programs, and a file there could change what a
// LocalSystem service trusts or loads. Elsewhere OpenSSL starts as usual.
// Later calls, and OpenSSL's own start-up, keep the first choice.
inline void StartOpenSsl() {
#ifdef _WIN32
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
#endif
}

}  // namespace glint1
