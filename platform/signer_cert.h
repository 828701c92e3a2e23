// Whether an installer's signer is the publisher, read from the signer's
// certificate itself (never from a text rendering of its subject, where a
// "/" or a second name inside a field can pass for the name): exactly one
// common name, equal to the publisher, and a certificate meant for code
// signing. The same check on every system.
#pragma once

#include <string>

#include "base/error.h"

struct x509_st;  // OpenSSL's X509

namespace platform {

base::Status CheckSignerCertificate(const x509_st* cert, const std::string& publisher);

// The same for a DER-encoded certificate.
base::Status CheckSignerCertificateDer(const std::string& der, const std::string& publisher);

}  // namespace platform
