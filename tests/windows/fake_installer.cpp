// Stands in for a downloaded installer: a Windows program with a version
// resource newer than the app's. Run, it notes its command line in the file
// named by VANTEL_TEST_INSTALLER_MARK and ends.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main() {
  const char* mark = std::getenv("VANTEL_TEST_INSTALLER_MARK");
  if (mark == nullptr) return 2;
  std::FILE* f = std::fopen(mark, "wb");
  if (f == nullptr) return 1;
  std::fprintf(f, "ran: %ls\n", ::GetCommandLineW());
  std::fclose(f);
  return 0;
}
