// Host queries that need no company file: current user, administrator answers, string
// comparison, product version, directories, profile reader, licence.
#pragma once

#include <cstdint>

#include "TandemUtils/platform/HostTypes.h"
#include "TandemUtils/support/Export.h"

// One byte each; the sync setup compares the two answers.
TANDEM_HOST_API uint8_t CurrentUserIsAdminUser();
TANDEM_HOST_API uint8_t StaleRecord();
// Id of the host user logged in to the open company file.
TANDEM_HOST_API uint16_t GetCurrentUserID();
// Compares two zero-terminated texts; StringsEqual (0) when equal.
TANDEM_HOST_API StringCompareResult CompareStrings(const char* a, const char* b,
                                                   CaseSensitivity mode);
// Version of the running product.
TANDEM_HOST_API COrlaSysVersion GetCurrentSystemVersion();
// The host's start-up directory (at most 260 characters, ending in a separator), owned by the
// host; may be null.
TANDEM_HOST_API const char* GetStartupDir();
// Reads the integer `key` of `section` in the INI-style file `filePath`; `defaultValue` when the
// file, the section or the key is missing or the value is not a number. `sourceName` and `line`
// name the caller for the host's diagnostics.
TANDEM_HOST_API uint32_t _UtilGetPrivateProfileInt(const char* section, const char* key,
                                                   int32_t defaultValue, const char* filePath,
                                                   const char* sourceName, int32_t line);

// The host's directory-redirection service.
class TANDEM_HOST_API ReDirectFile {
 public:
  static ReDirectFile& GetReDirectFileInstance();
  // The directory with identifier `id`; MachineSettings ends in a separator.
  TString GetDirectoryFromId(BaseDirectory id);
};

class TANDEM_HOST_API LicenseUtility {
 public:
  static TString GetLicenseNumber();  // licence number, owned by the caller
  static TString GetSerialNo();       // product identifier, owned by the caller
};
