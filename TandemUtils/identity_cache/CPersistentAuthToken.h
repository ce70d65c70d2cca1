// CPersistentAuthToken: the per-machine token store. It keeps nothing itself; it loads the
// host's installer library at run time and hands it one token record at a time. Also the paths
// of the per-machine settings.
#pragma once

#include <memory>
#include <string>

#include "TandemUtils/platform/HostTypes.h"
#include "TandemUtils/platform/InstallerLibrary.h"

namespace TandemUtils {
class DynamicLibrary;
}  // namespace TandemUtils

namespace DataSyncUtils {

// The host directory with identifier `id`.
TString GetDirectoryFromId(BaseDirectory id);
// The per-machine settings file: directory 0 followed by
// "components\Services\PersistentAuthSettings.dat".
std::string GetOCDableINIPath();

class CPersistentAuthToken {
 public:
  CPersistentAuthToken();   // the library is not loaded yet
  ~CPersistentAuthToken();  // releases a loaded library
  CPersistentAuthToken(const CPersistentAuthToken&) = delete;
  CPersistentAuthToken& operator=(const CPersistentAuthToken&) = delete;

  // Releases a loaded library; safe to call twice.
  void Dispose();
  // Loads the installer library and calls its "Initialize" with directory 1. False (with a
  // message) when it cannot be loaded, lacks the entry, or "Initialize" answers 0; the library
  // stays loaded once it has been loaded.
  bool Init();
  // Saves one record; true exactly when the library answers 1. False (no write) when a value
  // does not fit a field.
  bool SaveAuthTokenToFile(const std::string& LicenseNumber, const std::string& UserId,
                           const std::string& ConsumerKey, const std::string& ConsumerSecret,
                           const std::string& AccessToken, const std::string& AccessSecret,
                           const std::string& OathId);
  // Reads the record of (LicenseNumber, UserId). On success fills the six outputs and returns
  // true; otherwise leaves them unchanged and returns false.
  bool ReadAuthTokenFromFile(const std::string& LicenseNumber, const std::string& UserId,
                             std::string& ConsumerKey, std::string& ConsumerSecret,
                             std::string& AccessToken, std::string& AccessSecret,
                             std::string& OathId, std::string& OauthSource);
  // Removes the record; true exactly when the library answers 1.
  bool RemoveAuthTokenFromFile(const std::string& LicenseNumber, const std::string& UserId);

 private:
  std::unique_ptr<TandemUtils::DynamicLibrary> m_hOrlaInstal;  // null while not loaded
};

}  // namespace DataSyncUtils
