// Host paths on POSIX systems: file names are the host's bytes themselves, once they are known
// to be text in the thread's code page.
#include "TandemUtils/support/FileSystemPath.h"

#include "TandemUtils/support/TextConversion.h"

namespace TandemUtils {

std::filesystem::path FileSystemPathOf(const std::string& hostPath) {
  static_cast<void>(ToWideChar(hostPath));  // raises for bytes that are not text
  return std::filesystem::path(hostPath);
}

}  // namespace TandemUtils
