// The state folder on Windows: the user's local application data, and the code-page check of
// its name. Folders take the access rules of the folder they are made in.
#include <cstdlib>

#include "Simulator.h"
#include "StateFolder.h"

namespace tandem_host {

std::filesystem::path DefaultStateDir() {
  if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local != nullptr && *local != L'\0') {
    return std::filesystem::path(local) / "tandem-host";
  }
  return std::filesystem::current_path() / ".tandem-host";
}

void PrepareStateFolder(const std::filesystem::path& dir) {
  // The host is given paths in the folder in the thread's code page (HostPath raises when it
  // cannot hold the name).
  HostPath(dir);
  std::error_code ec;
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_directory(dir, ec)) {
    throw ScriptError("it is not a folder");
  }
  CreatePrivateDirectories(dir);
}

}  // namespace tandem_host
