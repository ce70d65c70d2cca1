// RegularFile on Windows: CreateFileW on the UTF-16 path, then the kind of the opened handle.
// Opening a named pipe's client end does not wait for a server, so nothing here blocks.
#include <windows.h>

#include <cerrno>

#include "TandemUtils/support/RegularFile.h"

namespace TandemUtils {
namespace {

// The errno value closest to a Windows error, so callers describe both platforms alike.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    default:
      return EIO;
  }
}

}  // namespace

RegularFile::RegularFile(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    m_error = ErrnoOf(::GetLastError());
    return;
  }
  const DWORD type = ::GetFileType(file);
  BY_HANDLE_FILE_INFORMATION info{};
  if (type == FILE_TYPE_DISK && !::GetFileInformationByHandle(file, &info)) {
    m_error = ErrnoOf(::GetLastError());
    m_outcome = Outcome::kCannotInspect;
    ::CloseHandle(file);
    return;
  }
  if (type != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    m_outcome = Outcome::kNotRegular;
    ::CloseHandle(file);
    return;
  }
  m_handle = reinterpret_cast<std::intptr_t>(file);
  m_outcome = Outcome::kOpened;
  m_size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

RegularFile::~RegularFile() {
  if (m_handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

std::ptrdiff_t RegularFile::Read(char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t left = size - done;
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(m_handle), buffer + done, chunk, &got, nullptr)) {
      m_error = ErrnoOf(::GetLastError());
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<std::ptrdiff_t>(done);
}

}  // namespace TandemUtils
