// RegularFile on POSIX: open(2) with O_NONBLOCK, so a FIFO does not wait for a writer, then
// fstat(2) on the descriptor.
#include "TandemUtils/support/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace TandemUtils {

RegularFile::RegularFile(const std::filesystem::path& path) {
  // O_NOCTTY keeps a terminal at this path from becoming the controlling one; O_CLOEXEC keeps the
  // descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    m_error = errno;
    return;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Saved before close(), which may overwrite errno.
    m_error = errno;
    m_outcome = Outcome::kCannotInspect;
    ::close(fd);
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    m_outcome = Outcome::kNotRegular;
    ::close(fd);
    return;
  }
  // Set only on success: the failing branches close the descriptor themselves, and the destructor
  // skips a handle of -1.
  m_handle = fd;
  m_outcome = Outcome::kOpened;
  m_size = static_cast<std::uintmax_t>(info.st_size);
}

RegularFile::~RegularFile() {
  if (m_handle >= 0) ::close(static_cast<int>(m_handle));
}

std::ptrdiff_t RegularFile::Read(char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // One read may return less than asked: for a size of 10, 6 bytes and then 4 give 10.
    const ssize_t got = ::read(static_cast<int>(m_handle), buffer + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      m_error = errno;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::ptrdiff_t>(done);
}

}  // namespace TandemUtils
