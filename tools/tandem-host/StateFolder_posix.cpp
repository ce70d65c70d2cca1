// The state folder on POSIX systems: XDG's state home, and the checks of a folder that exists.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Simulator.h"
#include "StateFolder.h"
#include "TandemUtils/support/TandemError.h"
#include "TandemUtils/support/TextConversion.h"

namespace tandem_host {

std::filesystem::path DefaultStateDir() {
  // A relative value is ignored: the base directory rules allow only full paths.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    return std::filesystem::path(state) / "tandem-host";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "state" / "tandem-host";
  }
  return std::filesystem::current_path() / ".tandem-host";
}

void PrepareStateFolder(const std::filesystem::path& dir) {
  // The host is given paths in the folder as its own text, which the library reads in the
  // thread's code page: a name that code page cannot hold would fail every call that is given one.
  try {
    TandemUtils::ToWideChar(dir.native());
  } catch (const TandemUtils::ConversionError&) {
    throw ScriptError(
        "the path " + dir.string() + " cannot be held in the host's code page (" +
        TandemUtils::CurrentThreadCodeset() +
        "): use a folder whose name it holds, or a UTF-8 locale (for example LC_ALL=C.UTF-8)");
  }
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) {
    if (errno != ENOENT) throw ScriptError(std::strerror(errno));
    CreatePrivateDirectories(dir);
    return;
  }
  if (!S_ISDIR(status.st_mode)) throw ScriptError("it is not a folder");
  // Company files, the key file and the token records lie in it: a folder that others can write
  // lets them replace any of these.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    throw ScriptError(std::string("others can write to it (mode ") + mode +
                      "): use a folder that only you can write to");
  }
}

}  // namespace tandem_host
