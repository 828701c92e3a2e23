// Installer launch on Windows: the file is held open against writers and
// deleters from the check to the launch; WinVerifyTrust checks the
// Authenticode signature (present, intact, trusted); the signer's
// certificate, taken from the verified signature itself, goes through the
// same publisher check as on every system; ShellExecuteExW "runas" starts it.
#include <windows.h>
// Order matters: the trust headers need windows.h first.
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/gotext.h"
#include "platform/installer.h"
#include "platform/signer_cert.h"
#include "platform/windows/installer_windows.h"
#include "platform/windows/win_text.h"

namespace platform {
namespace {

using win::Narrow;
using win::Widen;

// The shell and the trust provider want backslashes.
std::wstring WinPath(const std::string& path) {
  std::wstring w = Widen(path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  return w;
}

std::string HexCode(LONG code) { return fmt::format("0x{:08X}", static_cast<uint32_t>(code)); }

// Why WinVerifyTrust refused, in words a user can pass on.
std::string TrustText(LONG code) {
  switch (static_cast<uint32_t>(code)) {
    case 0x800B0100: return "no signature found";                       // TRUST_E_NOSIGNATURE
    case 0x80096010: return "the file does not match its signature";    // TRUST_E_BAD_DIGEST
    case 0x800B0109: return "the signature's root authority is not trusted";  // CERT_E_UNTRUSTEDROOT
    case 0x800B010A: return "the signer's certificate chain is incomplete";   // CERT_E_CHAINING
    case 0x800B0101: return "the signer's certificate has expired";          // CERT_E_EXPIRED
    case 0x80092010: return "the signer's certificate has been revoked";     // CRYPT_E_REVOKED
    case 0x800B0111: return "the publisher is explicitly distrusted";        // TRUST_E_EXPLICIT_DISTRUST
    case 0x800B0110: return "the certificate is not for code signing";       // CERT_E_WRONG_USAGE
    case 0x80096001: return "the signature is damaged";                      // TRUST_E_SYSTEM_ERROR
    case 0x800B0003: return "the file has no signature of a known kind";     // TRUST_E_SUBJECT_FORM_UNKNOWN
    default: break;
  }
  return fmt::format("{} ({})", win::ErrorText(static_cast<uint32_t>(code)), HexCode(code));
}

constexpr uint32_t kCertTrustIsRevoked = 0x00000004;          // CERT_TRUST_IS_REVOKED
constexpr uint32_t kCryptRevoked = 0x80092010;                // CRYPT_E_REVOKED
constexpr uint32_t kCertRevoked = 0x800B010C;                 // CERT_E_REVOKED
constexpr uint32_t kRevocationOffline = 0x80092013;           // CRYPT_E_REVOCATION_OFFLINE
constexpr uint32_t kRevocationFailure = 0x800B010E;           // CERT_E_REVOCATION_FAILURE
constexpr uint32_t kNoRevocationCheck = 0x80092012;           // CRYPT_E_NO_REVOCATION_CHECK

class WinInstaller final : public Installer {
 public:
  base::Status VerifySignature(const std::string& path, const SignaturePolicy& policy) override {
    const std::wstring wpath = WinPath(path);
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wpath.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG rc = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The state stays open for the signer's certificate and is closed on
    // every way out.
    struct Close {
      GUID& action;
      WINTRUST_DATA& data;
      ~Close() {
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
      }
    } close{action, data};
    CRYPT_PROVIDER_DATA* prov = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = prov ? ::WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
    std::vector<uint32_t> chainErrors;
    if (signer != nullptr && signer->pChainContext != nullptr && signer->pChainContext->cChain > 0) {
      const CERT_SIMPLE_CHAIN* chain = signer->pChainContext->rgpChain[0];
      for (DWORD i = 0; i < chain->cElement; ++i) chainErrors.push_back(chain->rgpElement[i]->TrustStatus.dwErrorStatus);
    }
    const win::TrustDecision decision = win::DecideTrust(static_cast<uint32_t>(rc), chainErrors);
    if (decision.revoked) {
      if (policy.log) policy.log("installer signature: a certificate of the signer's chain is revoked; refused");
      return base::Fail("signature check failed: the signer's certificate has been revoked");
    }
    if (decision.accepted && decision.revocationUnknown) {
      if (policy.log) {
        policy.log(fmt::format("installer signature: the revocation status could not be checked ({}); accepted, "
                               "the signature is otherwise valid",
                               TrustText(rc)));
      }
      rc = 0;
    }
    if (rc != 0) return base::Fail(fmt::format("signature check failed: {}", TrustText(rc)));

    if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr ||
        signer->pasCertChain[0].pCert == nullptr) {
      return base::Fail("the signer's certificate is missing");
    }
    PCCERT_CONTEXT cert = signer->pasCertChain[0].pCert;
    return CheckSignerCertificateDer(
        std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded), policy.publisher);
  }

  long Launch(const std::string& path) override {
    // Called on a pool thread: the shell needs COM on the calling thread
    // (its verbs and extensions are COM objects), as its documentation asks.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    struct Uninit {
      bool on;
      ~Uninit() {
        if (on) ::CoUninitialize();
      }
    } uninit{SUCCEEDED(com)};
    const std::wstring wpath = WinPath(path);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = wpath.c_str();
    info.nShow = SW_SHOWNORMAL;
    const BOOL ok = ::ShellExecuteExW(&info);
    const auto code = reinterpret_cast<INT_PTR>(info.hInstApp);
    if (ok && code > 32) return static_cast<long>(code);
    if (code > 0 && code <= 32) return static_cast<long>(code);
    // No SE_ERR_ value: as ShellExecuteW would answer for the cause.
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND: return SE_ERR_FNF;
      case ERROR_PATH_NOT_FOUND: return SE_ERR_PNF;
      case ERROR_CANCELLED:
      case ERROR_ACCESS_DENIED: return SE_ERR_ACCESSDENIED;
      case ERROR_NOT_ENOUGH_MEMORY: return SE_ERR_OOM;
      default: return ok ? 33 : 0;
    }
  }
};

class HeldHandle final : public HeldFile {
 public:
  HeldHandle(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~HeldHandle() override { ::CloseHandle(h_); }
  const std::string& path() const override { return path_; }

 private:
  const HANDLE h_;
  const std::string path_;
};

}  // namespace

namespace win {

TrustDecision DecideTrust(uint32_t rc, std::span<const uint32_t> chainErrors) {
  TrustDecision d;
  bool revokedInChain = false;
  for (uint32_t e : chainErrors) revokedInChain = revokedInChain || (e & kCertTrustIsRevoked) != 0;
  if (revokedInChain || rc == kCryptRevoked || rc == kCertRevoked) {
    d.revoked = true;
    return d;
  }
  if (rc == 0) {
    d.accepted = true;
  } else if (rc == kRevocationOffline || rc == kRevocationFailure || rc == kNoRevocationCheck) {
    // The signature, its chain and its trust were checked in full; only
    // whether a certificate was withdrawn stays unknown.
    d.accepted = true;
    d.revocationUnknown = true;
  }
  return d;
}

}  // namespace win

// Held open with read sharing only: while this lives, nobody can open the
// file for writing, delete it or rename it, so what the check sees is what
// the shell starts. A link (reparse point) is refused.
base::Result<std::unique_ptr<HeldFile>> HoldFile(const std::string& path) {
  HANDLE h = ::CreateFileW(WinPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::Fail(base::Error::Wrap(fmt::format("hold the installer: open {}", path), win::LastError()));
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    const base::Error e = win::LastError();
    ::CloseHandle(h);
    return base::Fail(base::Error::Wrap(fmt::format("hold the installer: {}", path), e));
  }
  if (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return base::Fail(fmt::format("hold the installer: {} is not a regular file", path));
  }
  return std::unique_ptr<HeldFile>(new HeldHandle(h, path));
}

Installer& SystemInstaller() {
  static WinInstaller installer;
  return installer;
}

base::Result<std::string> LocalDataDir() {
  wchar_t* folder = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(hr)) {
    if (folder != nullptr) ::CoTaskMemFree(folder);
    return base::Fail(fmt::format("the local application data folder is unknown: {}",
                                  win::ErrorText(static_cast<uint32_t>(hr))));
  }
  std::string out = Narrow(folder);
  ::CoTaskMemFree(folder);
  return out;
}

}  // namespace platform
