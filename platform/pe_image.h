// Reading the few parts of a PE file (a Windows program) that an installer's
// launch looks at: the certificate table that holds its signature, and the
// file version of its version resource. Every offset in the file is outside
// input and is checked before use. The same code serves on every system.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "base/error.h"

namespace platform {

// The first entry of the certificate table, when it is a PKCS#7
// SignedData (the Authenticode signature): its DER bytes.
base::Result<std::string> PeSignatureBlob(std::istream& in);

// The file version of the version resource, "a.b.c.d".
base::Result<std::string> PeFileVersion(std::istream& in);

}  // namespace platform
