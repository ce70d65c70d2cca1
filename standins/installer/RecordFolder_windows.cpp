// The record file's checks on Windows: no reparse point, the current user as owner, and a file
// that lets in that user alone.
#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>

#include <vector>

#include "OwnerOnlyFile.h"
#include "RecordFolder.h"
#include "standins/UserOnlyAccess.h"

namespace standins::installer {
namespace {

struct HandleCloser {
  void operator()(void* handle) const { CloseHandle(static_cast<HANDLE>(handle)); }
};

// The entry itself, never what a reparse point leads to. Without FILE_SHARE_DELETE: while the
// handle is open, no one can rename or remove the entry.
HANDLE OpenEntry(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Empty when the open entry is what `folder` asks for, not a reparse point, owned by `user`
// and, when `userOnly`, closed to every other account; otherwise what is wrong.
std::string CheckEntry(HANDLE entry, const std::filesystem::path& path, bool folder, bool userOnly,
                       PSID user) {
  const std::string shown = path.string();
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(entry, &information)) return shown + " cannot be examined";
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return shown + " is a reparse point (a link or junction)";
  }
  if (((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder) {
    return shown + (folder ? " is not a folder" : " is not a file");
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return shown + " has no readable security descriptor";
  }
  std::string problem;
  if (owner == nullptr || !EqualSid(owner, user)) {
    problem = shown + " is owned by another account";
  } else if (userOnly && !standins::DaclAdmitsOnly(dacl, user)) {
    problem = shown + " is open to other accounts";
  }
  LocalFree(descriptor);
  return problem;
}

bool AlreadyThere() {
  const DWORD error = GetLastError();
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

}  // namespace

std::optional<RecordPlace> CheckRecordPlace(const std::filesystem::path& directory,
                                            const char* fileName, std::string& refusal) {
  const std::filesystem::path folder = FullRecordsFolder(directory);
  std::vector<unsigned char> userBuffer;
  const PSID user = standins::CurrentUserSid(userBuffer);
  if (folder.empty() || user == nullptr) {
    refusal = "no records folder";
    return std::nullopt;
  }
  // Missing folders are made user-only; existing ones on the way keep their protection.
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (!built.has_relative_path() || part.empty()) continue;  // the drive or root itself
    if (!CreateOwnerOnlyFolder(built) && !AlreadyThere()) {
      refusal = built.string() + " cannot be made";
      return std::nullopt;
    }
  }
  const HANDLE folderHandle = OpenEntry(folder);
  if (folderHandle == INVALID_HANDLE_VALUE) {
    refusal = folder.string() + " cannot be opened";
    return std::nullopt;
  }
  std::shared_ptr<void> guard(folderHandle, HandleCloser{});
  if (refusal = CheckEntry(guard.get(), folder, true, false, user); !refusal.empty()) {
    return std::nullopt;
  }

  const std::filesystem::path path = folder / fileName;
  if (!CreateOwnerOnlyFile(path) && !AlreadyThere()) {
    refusal = path.string() + " cannot be made";
    return std::nullopt;
  }
  const HANDLE file = OpenEntry(path);
  if (file == INVALID_HANDLE_VALUE) {
    refusal = path.string() + " cannot be opened";
    return std::nullopt;
  }
  refusal = CheckEntry(file, path, false, true, user);
  CloseHandle(file);
  if (!refusal.empty()) return std::nullopt;
  return RecordPlace{path, std::move(guard)};
}

}  // namespace standins::installer
