// Owner-only files on Windows: a protected DACL (nothing inherited from the folder) with one
// entry, full access for the current user.
#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>

#include <memory>
#include <system_error>
#include <vector>

#include "OwnerOnlyFile.h"
#include "standins/UserOnlyAccess.h"

namespace standins::installer {
namespace {

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// True when the file's DACL lets nobody in but `user` (and the system's own account, which
// Windows grants to files as a rule).
bool OnlyUserMayAccess(const std::filesystem::path& path, PSID user) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool userOnly = standins::DaclAdmitsOnly(dacl, user);
  LocalFree(descriptor);
  return userOnly;
}

// A DACL that gives the current user, alone, every right; `inheritance` says whether objects
// made inside (a folder's files and sub-folders) take it over.
struct UserOnlyAcl {
  std::vector<unsigned char> userBuffer;
  PSID user = nullptr;
  std::unique_ptr<ACL, LocalFreer> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};

  explicit UserOnlyAcl(DWORD inheritance) {
    user = standins::CurrentUserSid(userBuffer);
    if (user == nullptr) return;
    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = inheritance;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = static_cast<LPWSTR>(user);
    PACL rawAcl = nullptr;
    if (SetEntriesInAclW(1, &access, nullptr, &rawAcl) != ERROR_SUCCESS) return;
    acl.reset(rawAcl);
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl.get(), FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      acl.reset();
      return;
    }
    attributes = {sizeof attributes, &descriptor, FALSE};
  }
  bool Valid() const { return acl != nullptr; }
};

}  // namespace

bool CreateOwnerOnly(const std::filesystem::path& path) {
  UserOnlyAcl userOnly(NO_INHERITANCE);
  if (!userOnly.Valid()) return false;
  // A new file has the descriptor from its first moment; an existing one is given it again.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            &userOnly.attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  if (OnlyUserMayAccess(path, userOnly.user)) return true;
  return SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, userOnly.acl.get(), nullptr) == ERROR_SUCCESS &&
         OnlyUserMayAccess(path, userOnly.user);
}

// Each missing folder is made with the user-only descriptor, inherited by what is made inside
// it (SQLite's journal among them).
bool CreateOwnerOnlyDirectories(const std::filesystem::path& directory) {
  UserOnlyAcl userOnly(SUB_CONTAINERS_AND_OBJECTS_INHERIT);
  if (!userOnly.Valid()) return false;
  std::filesystem::path built;
  for (const auto& part : directory) {
    built /= part;
    if (!built.has_relative_path()) continue;  // the drive or root itself
    if (!CreateDirectoryW(built.c_str(), &userOnly.attributes) &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  std::error_code error;
  return std::filesystem::is_directory(directory, error);
}

}  // namespace standins::installer
