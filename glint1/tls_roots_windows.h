// The Windows system trust store for OpenSSL.
#pragma once

typedef struct x509_store_st X509_STORE;

namespace glint1 {

// Adds every certificate of the system's ROOT store to store; returns how
// many were added.
int LoadSystemRoots(X509_STORE* store);

}  // namespace glint1
