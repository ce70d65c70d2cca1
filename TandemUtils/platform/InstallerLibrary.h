// The host's installer library: the module the token store loads at run time by its base name,
// the token record it exchanges, its four C entries and what they answer. The library looks
// the entries up by name and calls them through the types below; a module that provides them
// includes this header, so that its definitions are checked against these declarations.
#pragma once

#include <cstddef>

#include "TandemUtils/support/Export.h"

namespace DataSyncUtils {

// The token record exchanged with the installer library: seven zero-terminated 8-bit text
// fields of 256 bytes each.
struct OauthDetails {
  static constexpr std::size_t FIELD_SIZE = 256;
  char UserId[FIELD_SIZE];
  char ConsumerKey[FIELD_SIZE];
  char ConsumerSecret[FIELD_SIZE];
  char AccessToken[FIELD_SIZE];
  char AccessSecret[FIELD_SIZE];
  char OathId[FIELD_SIZE];
  char OauthSource[FIELD_SIZE];
};
static_assert(sizeof(OauthDetails) == 1792, "the installer library expects 1792 bytes");

}  // namespace DataSyncUtils

namespace InstallerLibrary {

// The module's base name; its file name follows the platform ("ORLAINSTAL.dll" on Windows).
inline constexpr char kModuleBaseName[] = "ORLAINSTAL";

// The entries' calling convention: the C convention (__cdecl, the caller removes the
// arguments). It matters on 32-bit Windows, where __cdecl and __stdcall differ and a call
// through the wrong one corrupts the caller's stack at the first call; it is named there, so
// that a module that defines its entries against these declarations, and a library that calls
// through these types, use it whatever their compiler's default (/Gz, -mrtd). Elsewhere there
// is one convention.
#if defined(_WIN32) && !defined(_WIN64)
#define INSTALLER_LIBRARY_CALL __cdecl
#else
#define INSTALLER_LIBRARY_CALL
#endif

// The entries, by the names they are looked up with, and their types. Every text is
// zero-terminated 8-bit text.
inline constexpr char kInitializeName[] = "Initialize";
inline constexpr char kSaveOauthDataName[] = "SaveOauthData";
inline constexpr char kReadOauthDataName[] = "ReadOauthData";
inline constexpr char kDeleteOauthDataName[] = "DeleteOauthData";

// Prepares the module to keep its records in `directory`.
using InitializeEntry = int INSTALLER_LIBRARY_CALL(const char* directory);
// Stores the filled record under (licenseNumber, record->UserId).
using SaveOauthDataEntry = int INSTALLER_LIBRARY_CALL(const char* licenseNumber,
                                                      DataSyncUtils::OauthDetails* record);
// Looks up (licenseNumber, record->UserId); when found, fills the fields after UserId, as far
// as `fillCredentials` asks.
using ReadOauthDataEntry = int INSTALLER_LIBRARY_CALL(const char* licenseNumber,
                                                      DataSyncUtils::OauthDetails* record,
                                                      unsigned char fillCredentials);
// Removes the record (licenseNumber, userId).
using DeleteOauthDataEntry = int INSTALLER_LIBRARY_CALL(const char* licenseNumber,
                                                        const char* userId);

// What the entries answer. "Initialize": kInitializeFailed, any other value is success.
// "SaveOauthData" and "DeleteOauthData": exactly kDone is success, any other value failure.
// "ReadOauthData": kNotFound, any other value means found.
inline constexpr int kInitializeFailed = 0;
inline constexpr int kDone = 1;
inline constexpr int kNotFound = 0;

// The flag of "ReadOauthData" that asks for the credential fields.
inline constexpr unsigned char kFillCredentials = 1;

}  // namespace InstallerLibrary

// The entries as a module defines and exports them (unmangled C names).
#define INSTALLER_LIBRARY_ENTRY extern "C" TANDEM_DECL_EXPORT

INSTALLER_LIBRARY_ENTRY InstallerLibrary::InitializeEntry Initialize;
INSTALLER_LIBRARY_ENTRY InstallerLibrary::SaveOauthDataEntry SaveOauthData;
INSTALLER_LIBRARY_ENTRY InstallerLibrary::ReadOauthDataEntry ReadOauthData;
INSTALLER_LIBRARY_ENTRY InstallerLibrary::DeleteOauthDataEntry DeleteOauthData;
