// Windows test helpers for who may open a file or folder: the current user's SID, what an
// entry's owner and DACL let others do, and whether the tests run under Wine.
#pragma once

#if defined(_WIN32)
#include <windows.h>
// windows.h first: aclapi.h and sddl.h need its types.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "standins/UserOnlyAccess.h"

namespace tandem_test {

// The current user's SID, kept in `buffer`.
inline PSID CurrentUser(std::vector<unsigned char>& buffer) {
  return standins::CurrentUserSid(buffer);
}

// Empty when the entry is owned by the current user and its DACL lets in nobody else (the
// system's own account aside); otherwise what is wrong, with the descriptor in SDDL. Nullopt
// when the entry does not exist.
inline std::optional<std::string> WhoElseMayAccess(const std::filesystem::path& path) {
  std::vector<unsigned char> userBuffer;
  const PSID user = CurrentUser(userBuffer);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    return std::string("no security descriptor");
  }
  std::string problems;
  if (owner == nullptr || !EqualSid(owner, user)) problems += "owned by another; ";
  if (dacl == nullptr) {
    problems += "no DACL (everyone may access); ";
  } else if (!standins::DaclAdmitsOnly(dacl, user)) {
    problems += "an entry for another account; ";
  }
  if (!problems.empty()) {
    LPSTR text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
            descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &text, nullptr)) {
      problems += text;
      LocalFree(text);
    }
  }
  LocalFree(descriptor);
  return problems;
}

inline bool RunsUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace tandem_test
#endif
