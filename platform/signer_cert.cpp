/*
 * Bytes are parsed first and then go through the same check as a parsed certificate, which returns
 * at the first rule broken, name before key usage.
 */
#include "platform/signer_cert.h"

#include <memory>

#include <fmt/format.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/gotext.h"

namespace platform {

base::Status CheckSignerCertificate(const x509_st* c, const std::string& publisher) {
  X509* cert = const_cast<X509*>(c);
  const X509_NAME* subject = X509_get_subject_name(cert);
  int count = 0;
  std::string cn;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    ++count;
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    if (n < 0) return base::Fail("the signer's common name cannot be read");
    // The explicit length keeps an embedded NUL: "A\0B" stays three bytes and cannot equal "A".
    cn.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  // Each pass overwrites cn, so it can be compared only once the count is known to be 1.
  if (count != 1) return base::Fail(fmt::format("the signer's certificate names {} common names", count));
  if (cn != publisher) return base::Fail(fmt::format("signed by {} instead of {}", base::Quote(cn), base::Quote(publisher)));

  const uint32_t flags = X509_get_extension_flags(cert);
  // Without the extension OpenSSL reports every usage bit set, so the XKU_CODE_SIGN test alone
  // would pass; EXFLAG_XKUSAGE rules that out.
  if ((flags & EXFLAG_INVALID) || !(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN)) {
    return base::Fail("the signer's certificate is not for code signing");
  }
  return {};
}

base::Status CheckSignerCertificateDer(const std::string& der, const std::string& publisher) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  // d2i_X509 moves p past what it parsed, so even one byte trailing the certificate is refused.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Fail("the signer's certificate cannot be read");
  }
  return CheckSignerCertificate(cert.get(), publisher);
}

}  // namespace platform
