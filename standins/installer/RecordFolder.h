// The file-system checks of the installer stand-in's record file: before SQLite opens the file
// by name, the path to it is walked and every folder on it and the file itself are checked, and
// made owner-only where missing, so that no other user can put a link, a file or a journal of
// his own where the store reads and writes. Private to the stand-in; one unit per platform.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace standins::installer {

// A record file that passed the checks.
struct RecordPlace {
  std::filesystem::path file;  // its full path, for SQLite
  // Kept while the file is in use: on Windows an open handle of the folder, so that it cannot be
  // renamed or replaced; nothing on POSIX systems, where no one else may change the folders.
  std::shared_ptr<void> guard;
};

// Checks the file `fileName` in `directory`, creating what is missing owner-only: the folders
// 0700 (on Windows with a protected DACL for the current user alone) and the file 0600 (the
// same DACL). Nullopt when the place is refused, with the reason in `refusal`: a path and what
// is wrong with it, never anything read from a file.
//
// POSIX: each folder from the root down is opened relative to the one above without following
// a link (openat, O_NOFOLLOW, O_DIRECTORY) and must be owned by the current user or root and
// not writable by group or others, unless it has the sticky bit (as /tmp does); the records
// folder itself must be the current user's and not writable by group or others, and the file
// the current user's, regular, and closed to group and others. No other user can then rename a
// folder on the path, so SQLite's own opens by name, its journal's included, reach what was
// checked. Windows: the records folder and the file must not be reparse points (symbolic links,
// junctions), must be owned by the current user, and the file's DACL must let in that user
// alone.
// `directory` as a full, normalised path; empty when it is empty or cannot be made full.
inline std::filesystem::path FullRecordsFolder(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(directory, error).lexically_normal();
  return directory.empty() || error ? std::filesystem::path() : folder;
}

std::optional<RecordPlace> CheckRecordPlace(const std::filesystem::path& directory,
                                            const char* fileName, std::string& refusal);

}  // namespace standins::installer
