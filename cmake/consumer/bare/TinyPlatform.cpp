// The smallest platform a host can give TandemUtils: a definition of every symbol the library
// needs from the host's libraries, the sync service client and the trace logger, answering as
// a host with no company file open would. Trace messages go to standard output.
#include <cstdio>
#include <string>

#include "TandemUtils/platform/CNotify.h"
#include "TandemUtils/platform/DBManager.h"
#include "TandemUtils/platform/DBPreferences.h"
#include "TandemUtils/platform/HostEnvironment.h"
#include "TandemUtils/platform/HostSecurity.h"
#include "TandemUtils/platform/TandemClientLib.h"
#include "TandemUtils/platform/TraceMessage.h"

namespace {

constexpr int32_t kFailed = 1;

void Print(const char* level, const std::u16string& text) {
  std::string narrow;
  for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  std::printf("[%s] %s\n", level, narrow.c_str());
}

}  // namespace

// Host: no company file is ever open, so no manager, no preferences and no key.
const Status& Status::GetFailed() noexcept {
  static const Status failed(kFailed);
  return failed;
}
IDBFileMgr* DBManager::GetActiveFileMgr() { return nullptr; }
Status DBPreferences::SetUserDBPreference(const TString&, const TString&) {
  return Status(kFailed);
}
Status DBPreferences::GetUserDBPreference(const TString&, TString&) { return Status(kFailed); }
uint8_t CurrentUserIsAdminUser() { return 0; }
uint8_t StaleRecord() { return 0; }
uint16_t GetCurrentUserID() { return 1; }
StringCompareResult CompareStrings(const char* a, const char* b, CaseSensitivity) {
  const int result = std::string(a != nullptr ? a : "").compare(b != nullptr ? b : "");
  return result < 0 ? StringsLess : (result > 0 ? StringsGreater : StringsEqual);
}
COrlaSysVersion GetCurrentSystemVersion() { return COrlaSysVersion{1, 0, 0, 0}; }
const char* GetStartupDir() { return "/nonexistent-tiny-host/"; }
uint32_t _UtilGetPrivateProfileInt(const char*, const char*, int32_t defaultValue, const char*,
                                   const char*, int32_t) {
  return static_cast<uint32_t>(defaultValue);
}
ReDirectFile& ReDirectFile::GetReDirectFileInstance() {
  static ReDirectFile instance;
  return instance;
}
TString ReDirectFile::GetDirectoryFromId(BaseDirectory) {
  return TString("/nonexistent-tiny-host/");
}
TString LicenseUtility::GetLicenseNumber() { return TString(); }
TString LicenseUtility::GetSerialNo() { return TString(); }
Status EncryptSensitiveData(const unsigned char*, uint32_t, const unsigned char*, int32_t,
                            unsigned char*, uint32_t, int32_t) {
  return Status(kFailed);
}
Status DecryptSensitiveData(const unsigned char*, uint32_t, const unsigned char*, int32_t,
                            unsigned char*, uint32_t, int32_t) {
  return Status(kFailed);
}
const unsigned char* GetOrlaIdentityManagerEncryptionKey() { return nullptr; }
int32_t GetOrlaIdentityManagerEncryptionKeyLength() { return 0; }
void ClearKeysOfOrlaIdentityManager() {}

// Notification hub: nothing is ever delivered, so subscribers need not be kept.
CNotificationBase::~CNotificationBase() = default;
void NotificationHubSubscribe(NotificationKind, CNotificationBase*) {}
void NotificationHubUnsubscribe(NotificationKind, CNotificationBase*) noexcept {}

// Sync service client: knows no file and accepts every request.
TandemServiceClient::TandemServiceClient() : m_clientId(1) {}
TandemServiceClient::~TandemServiceClient() { Dispose(); }
void TandemServiceClient::SetupCompanyFile(const std::shared_ptr<FileSetupRequest>&,
                                           const std::shared_ptr<OrlaDBSyncUserCredentials>&,
                                           const std::shared_ptr<OAuthCredentials>&) {}
std::shared_ptr<FileSyncInfo> TandemServiceClient::GetFileInfo(const std::u16string&) {
  return nullptr;
}
void TandemServiceClient::Dispose() { m_disposed = true; }

// Trace logger.
void TraceMessage::Info(const std::u16string& text) { Print("Info", text); }
void TraceMessage::Warning(const std::u16string& text) { Print("Warning", text); }
void TraceMessage::Error(const std::u16string& text) { Print("Error", text); }
