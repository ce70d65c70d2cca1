// Owner-only folders and files on POSIX systems: 0700 and 0600.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OwnerOnlyFile.h"

namespace standins::installer {

// A folder this call made is set to 0700 again, as the umask may have taken bits away.
int CreateOwnerOnlyFolderAt(int parent, const char* name) {
  if (::mkdirat(parent, name, S_IRWXU) != 0) return -1;
  const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return -1;
  if (::fchmod(folder, S_IRWXU) != 0) {
    ::close(folder);
    return -1;
  }
  return folder;
}

// O_EXCL: the file is new, so its mode may be set; it never exists with a wider one.
int CreateOwnerOnlyFileAt(int parent, const char* name) {
  const int file =
      ::openat(parent, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (file < 0) return -1;
  if (::fchmod(file, S_IRUSR | S_IWUSR) != 0) {
    ::close(file);
    return -1;
  }
  return file;
}

}  // namespace standins::installer
