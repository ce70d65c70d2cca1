// The record file's checks on POSIX systems: a walk from the root through descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "OwnerOnlyFile.h"
#include "RecordFolder.h"

namespace standins::installer {
namespace {

// Only the descriptor's own checks need it: a path descriptor cannot read, so a folder on the
// way that the user may only search is walked too.
#if defined(O_PATH)
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kWalkFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

bool WritableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Why `name` in `parent` could not be opened as `kind` ("folder", "file").
std::string WhyNotOpened(int parent, const char* name, const std::string& shown, int error) {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
    return shown + " is a symbolic link";
  }
  return shown + " cannot be opened: " + std::strerror(error);
}

// Empty when the folder open at `folder` may be on the path; `last` for the records folder.
std::string CheckFolder(int folder, const std::string& shown, bool last) {
  struct stat info {};
  if (::fstat(folder, &info) != 0) return shown + " cannot be examined";
  if (!S_ISDIR(info.st_mode)) return shown + " is not a folder";
  const uid_t me = ::geteuid();
  if (info.st_uid != me && (last || info.st_uid != 0)) return shown + " is owned by another user";
  // A sticky folder lets no one rename or remove what he does not own; the records folder
  // must not let anyone else add a file either, a journal among them.
  const bool sticky = (info.st_mode & S_ISVTX) != 0;
  if (WritableByOthers(info) && (last || !sticky)) return shown + " is writable by others";
  return {};
}

}  // namespace

std::optional<RecordPlace> CheckRecordPlace(const std::filesystem::path& directory,
                                            const char* fileName, std::string& refusal) {
  const std::filesystem::path folder = FullRecordsFolder(directory);
  if (folder.empty()) {
    refusal = "no records folder";
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& part : folder.relative_path()) {
    if (!part.empty() && part != ".") names.push_back(part.native());
  }
  Descriptor current(::open("/", kWalkFlags));
  std::string shown = "/";
  if (current.Get() < 0) {
    refusal = "/ cannot be opened";
    return std::nullopt;
  }
  if (refusal = CheckFolder(current.Get(), shown, names.empty()); !refusal.empty()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const char* name = names[i].c_str();
    shown = (shown == "/" ? "/" : shown + "/") + names[i];
    Descriptor next(::openat(current.Get(), name, kWalkFlags));
    if (next.Get() < 0 && errno == ENOENT) {
      next = Descriptor(CreateOwnerOnlyFolderAt(current.Get(), name));
      // Made by someone else in the meantime: checked like any folder that was there.
      if (next.Get() < 0 && errno == EEXIST)
        next = Descriptor(::openat(current.Get(), name, kWalkFlags));
    }
    if (next.Get() < 0) {
      refusal = WhyNotOpened(current.Get(), name, shown, errno);
      return std::nullopt;
    }
    if (refusal = CheckFolder(next.Get(), shown, i + 1 == names.size()); !refusal.empty()) {
      return std::nullopt;
    }
    current = std::move(next);
  }

  const std::string shownFile = (shown == "/" ? "/" : shown + "/") + fileName;
  // O_NONBLOCK: a FIFO planted at the name must not keep the open waiting.
  constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Descriptor file(::openat(current.Get(), fileName, kFileFlags));
  if (file.Get() < 0 && errno == ENOENT) {
    file = Descriptor(CreateOwnerOnlyFileAt(current.Get(), fileName));
    if (file.Get() < 0 && errno == EEXIST)
      file = Descriptor(::openat(current.Get(), fileName, kFileFlags));
  }
  if (file.Get() < 0) {
    refusal = WhyNotOpened(current.Get(), fileName, shownFile, errno);
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0) {
    refusal = shownFile + " cannot be examined";
  } else if (!S_ISREG(info.st_mode)) {
    refusal = shownFile + " is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    refusal = shownFile + " is owned by another user";
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    refusal = shownFile + " is open to group or others";
  }
  if (!refusal.empty()) return std::nullopt;
  return RecordPlace{folder / fileName, nullptr};
}

}  // namespace standins::installer
