// RegularFile: a file opened for reading only when it is a regular file, so that a reader never
// waits on a FIFO, a device or a socket that was put at a path where a file was expected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace TandemUtils {

class RegularFile {
 public:
  enum class Outcome {
    kOpened,         // a regular file, open for reading
    kCannotOpen,     // the system refused to open the path; Error() says why
    kCannotInspect,  // opened, but its kind or size could not be read; Error() says why
    kNotRegular,     // opened without waiting, but it is no regular file: closed again
  };

  // Opens `path` for reading without waiting for a writer, and checks the opened file itself
  // (never the path a second time) to be a regular file. Never raises.
  explicit RegularFile(const std::filesystem::path& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  Outcome Result() const { return m_outcome; }
  // The errno value of kCannotOpen and kCannotInspect, and of a failed Read; 0 otherwise.
  int Error() const { return m_error; }
  // The file's size when it was opened (0 unless kOpened).
  std::uintmax_t Size() const { return m_size; }

  // Reads up to `size` bytes into `buffer`, fewer only at the end of the file. Returns the
  // number of bytes read, or -1 when the system reports an error (Error() says which).
  // Requires Result() == kOpened.
  std::ptrdiff_t Read(char* buffer, std::size_t size);

 private:
  std::intptr_t m_handle = -1;  // the system's handle of the open file
  Outcome m_outcome = Outcome::kCannotOpen;
  int m_error = 0;
  std::uintmax_t m_size = 0;
};

}  // namespace TandemUtils
