// Host paths on Windows: the UTF-16 path, which the file functions open as it is (_wfopen,
// CreateFileW), so that backslashes separate folders and no character is lost to a code page.
#include "TandemUtils/support/FileSystemPath.h"

#include "TandemUtils/support/TextConversion.h"

namespace TandemUtils {

std::filesystem::path FileSystemPathOf(const std::string& hostPath) {
  return std::filesystem::path(ToWideChar(hostPath));
}

}  // namespace TandemUtils
