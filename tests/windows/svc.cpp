// What the service control manager knows of "vantelsvc", for the tests
// under Wine:
//   wine_svc.exe state    RUNNING, STOPPED, START_PENDING, STOP_PENDING, or
//                         "not installed" (exit status 1), or why the
//                         service could not be opened (exit status 2)
//   wine_svc.exe spoil    an outdated registration: started on demand, from
//                         C:\elsewhere\old.exe, under other names
//   wine_svc.exe pid      the id of the process the service runs in (0: none)
//   wine_svc.exe config   start type, type, error control, account, path,
//                         display name, description and failure actions
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/win_text.h"

namespace {

using platform::win::Narrow;

const char* StateName(DWORD s) {
  switch (s) {
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    default: return "OTHER";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "state";
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) {
    std::printf("no service manager: %s\n", platform::win::ErrorText(::GetLastError()).c_str());
    return 2;
  }
  SC_HANDLE svc = ::OpenServiceW(scm, L"vantelsvc",
                                 SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | (what == "spoil" ? SERVICE_CHANGE_CONFIG : 0));
  if (svc == nullptr) {
    const DWORD err = ::GetLastError();
    // Only a missing service is "not installed"; any other refusal is shown
    // as it is, so that a test waiting for a state does not mistake it.
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) {
      std::printf("not installed\n");
      return 1;
    }
    std::printf("open service: %s\n", platform::win::ErrorText(err).c_str());
    return 2;
  }
  if (what == "state") {
    SERVICE_STATUS st{};
    ::QueryServiceStatus(svc, &st);
    std::printf("%s\n", StateName(st.dwCurrentState));
    if (st.dwCurrentState == SERVICE_RUNNING) {
      std::printf("accepts stop=%d shutdown=%d\n", (st.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0,
                  (st.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) != 0);
      std::printf("accepts preshutdown=%d\n", (st.dwControlsAccepted & SERVICE_ACCEPT_PRESHUTDOWN) != 0);
    }
    return 0;
  }
  if (what == "spoil") {
    wchar_t old_desc[] = L"old description";
    SERVICE_DESCRIPTIONW sd{old_desc};
    if (!::ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                L"C:\\elsewhere\\old.exe", nullptr, nullptr, nullptr, nullptr, nullptr, L"old name") ||
        !::ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &sd)) {
      std::printf("change config: %s\n", platform::win::ErrorText(::GetLastError()).c_str());
      return 2;
    }
    return 0;
  }
  if (what == "pid") {
    // The process the service runs in (0 when it runs in none).
    SERVICE_STATUS_PROCESS st{};
    DWORD got = 0;
    if (!::QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &got)) {
      std::printf("query status: %s\n", platform::win::ErrorText(::GetLastError()).c_str());
      return 2;
    }
    std::printf("%lu\n", st.dwProcessId);
    return 0;
  }
  DWORD need = 0;
  ::QueryServiceConfigW(svc, nullptr, 0, &need);
  std::vector<BYTE> buf(need);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!::QueryServiceConfigW(svc, cfg, need, &need)) return 3;
  std::printf("type=%lu start=%lu error=%lu\n", cfg->dwServiceType, cfg->dwStartType, cfg->dwErrorControl);
  std::printf("account=%s\n", cfg->lpServiceStartName ? Narrow(cfg->lpServiceStartName).c_str() : "");
  std::printf("path=%s\n", Narrow(cfg->lpBinaryPathName).c_str());
  std::printf("display=%s\n", Narrow(cfg->lpDisplayName).c_str());
  need = 0;
  ::QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
  std::vector<BYTE> d(need + 2);
  if (::QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, d.data(), need, &need)) {
    auto* desc = reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data());
    std::printf("description=%s\n", desc->lpDescription ? Narrow(desc->lpDescription).c_str() : "");
  }
  need = 0;
  ::QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need);
  std::vector<BYTE> f(need + 8);
  if (::QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, f.data(), need, &need)) {
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(f.data());
    std::printf("reset=%lu actions=", fa->dwResetPeriod);
    for (DWORD i = 0; i < fa->cActions; ++i) {
      std::printf("%s%d/%lu", i ? "," : "", static_cast<int>(fa->lpsaActions[i].Type), fa->lpsaActions[i].Delay);
    }
    std::printf("\n");
  } else {
    std::printf("failure actions: %s\n", platform::win::ErrorText(::GetLastError()).c_str());
  }
  SERVICE_PRESHUTDOWN_INFO pre{};
  if (::QueryServiceConfig2W(svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, reinterpret_cast<BYTE*>(&pre), sizeof pre, &need)) {
    std::printf("preshutdown=%lu\n", pre.dwPreshutdownTimeout);
  } else {
    std::printf("preshutdown: %s\n", platform::win::ErrorText(::GetLastError()).c_str());
  }
  return 0;
}
