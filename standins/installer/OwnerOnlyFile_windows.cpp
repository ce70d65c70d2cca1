// Owner-only files on Windows: a protected DACL (nothing inherited from the folder) with one
// entry, full access for the current user.
#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>

#include <memory>
#include <vector>

#include "OwnerOnlyFile.h"
#include "standins/UserOnlyAccess.h"

namespace standins::installer {
namespace {

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// A descriptor with the current user as owner (not the token's default owner, which is the
// Administrators group in an elevated process) and a DACL that gives that user, alone, every
// right; `inheritance` says whether objects made inside (a folder's files and sub-folders) take
// it over.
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
        !SetSecurityDescriptorOwner(&descriptor, user, FALSE) ||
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

bool CreateOwnerOnlyFile(const std::filesystem::path& file) {
  UserOnlyAcl userOnly(NO_INHERITANCE);
  if (!userOnly.Valid()) return false;
  // CREATE_NEW: the descriptor is the file's from its first moment, and an existing file is
  // left as it is.
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              &userOnly.attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  CloseHandle(handle);
  return true;
}

// Inherited by what is made inside the folder (SQLite's journal among them).
bool CreateOwnerOnlyFolder(const std::filesystem::path& folder) {
  UserOnlyAcl userOnly(SUB_CONTAINERS_AND_OBJECTS_INHERIT);
  return userOnly.Valid() && CreateDirectoryW(folder.c_str(), &userOnly.attributes);
}

}  // namespace standins::installer
