// Owner-only files on POSIX systems: mode 0600.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "OwnerOnlyFile.h"

namespace standins::installer {

// The file is created with mode 0600 before SQLite sees it, so that it never exists with a
// wider mode; an existing file is set back to 0600.
bool CreateOwnerOnly(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  const bool ownerOnly = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  ::close(fd);
  return ownerOnly;
}

// Each missing folder is made with mode 0700 and set to it again, whatever the umask.
bool CreateOwnerOnlyDirectories(const std::filesystem::path& directory) {
  std::filesystem::path built;
  for (const auto& part : directory) {
    built /= part;
    if (::mkdir(built.c_str(), S_IRWXU) == 0) {
      if (::chmod(built.c_str(), S_IRWXU) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  std::error_code error;
  return std::filesystem::is_directory(directory, error);
}

}  // namespace standins::installer
