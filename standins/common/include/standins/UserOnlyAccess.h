// Windows: who may reach a file. The current user's SID and whether a DACL lets in that user
// alone, shared by the stand-ins, the simulator and the tests that keep files to their owner.
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include <vector>

namespace standins {

// The current user's SID, kept in `buffer`; null when it cannot be read.
inline PSID CurrentUserSid(std::vector<unsigned char>& buffer) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  buffer.resize(size);
  const bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  return ok ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid : nullptr;
}

// True when `dacl` lets nobody in but `user` and the system's own account, which Windows grants
// to files as a rule. No DACL at all lets everyone in.
inline bool DaclAdmitsOnly(PACL dacl, PSID user) {
  if (dacl == nullptr) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const PSID grantee = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!EqualSid(grantee, user) && !IsWellKnownSid(grantee, WinLocalSystemSid)) return false;
  }
  return true;
}

}  // namespace standins
#endif
