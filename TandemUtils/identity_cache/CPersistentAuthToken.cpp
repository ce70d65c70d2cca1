// CPersistentAuthToken: hands token records to the host's installer library, loaded at run time
// from the host's start-up directory, and builds the path of the per-machine settings file.
#include "TandemUtils/identity_cache/CPersistentAuthToken.h"

#include <cstring>
#include <string_view>

#include "TandemUtils/platform/HostEnvironment.h"
#include "TandemUtils/platform/TraceMessage.h"
#include "TandemUtils/support/DynamicLibrary.h"
#include "TandemUtils/support/TextConversion.h"

namespace DataSyncUtils {
namespace {

using TandemUtils::DynamicLibrary;
namespace installer = InstallerLibrary;

constexpr char kSourceApplication[] = "ORLADESK";
constexpr char kSettingsFileName[] = "components\\Services\\PersistentAuthSettings.dat";

// The installer library from the host's start-up directory, by full path: without a trusted
// directory there is nothing to load, and a relative one is refused by DynamicLibrary, since it
// would resolve against the current directory.
std::unique_ptr<DynamicLibrary> LoadInstallerLibrary() {
  const char* startupDir = GetStartupDir();
  if (startupDir == nullptr || *startupDir == '\0') return nullptr;
  return DynamicLibrary::Open(DynamicLibrary::ModulePath(startupDir, installer::kModuleBaseName));
}

// Text that the installer library can receive intact as zero-terminated text.
bool IsPlainText(const std::string& text) { return text.find('\0') == std::string::npos; }

// Text that fits a record field with its terminating zero byte. A value that does not fit is
// refused rather than shortened: a shortened credential is a corrupted one.
bool FitsField(const std::string& text) {
  return text.size() < OauthDetails::FIELD_SIZE && IsPlainText(text);
}

void CopyToField(char (&field)[OauthDetails::FIELD_SIZE], const std::string& text) {
  std::memcpy(field, text.data(), text.size());  // the rest of the field stays zero
}

// A field's text up to its first zero byte, never beyond the field. A field without a zero
// byte is cut at its end, perhaps inside a character, which is then dropped so that the rest
// converts.
std::string ReadField(const char (&field)[OauthDetails::FIELD_SIZE]) {
  const void* end = std::memchr(field, '\0', sizeof field);
  if (end == nullptr) {
    return std::string(
        TandemUtils::WithoutIncompleteTrailingCharacter(std::string_view(field, sizeof field)));
  }
  return std::string(field, static_cast<std::size_t>(static_cast<const char*>(end) - field));
}

// A token record that is wiped when it goes out of scope, so that the credentials it held do not
// stay behind on the stack after a save or read, also when an entry or a field read raises.
class WipedRecord {
 public:
  WipedRecord() = default;
  ~WipedRecord() {
    volatile char* bytes = reinterpret_cast<volatile char*>(&m_record);
    for (std::size_t i = 0; i < sizeof m_record; ++i) bytes[i] = 0;
  }
  WipedRecord(const WipedRecord&) = delete;
  WipedRecord& operator=(const WipedRecord&) = delete;

  OauthDetails& Record() { return m_record; }

 private:
  OauthDetails m_record{};
};

}  // namespace

TString GetDirectoryFromId(BaseDirectory id) {
  return ReDirectFile::GetReDirectFileInstance().GetDirectoryFromId(id);
}

std::string GetOCDableINIPath() {
  // Directory 0 already ends in a separator, so the name follows directly.
  return std::string(GetDirectoryFromId(BaseDirectory::MachineSettings).c_str()) +
         kSettingsFileName;
}

CPersistentAuthToken::CPersistentAuthToken() = default;

CPersistentAuthToken::~CPersistentAuthToken() { Dispose(); }

void CPersistentAuthToken::Dispose() { m_hOrlaInstal.reset(); }

bool CPersistentAuthToken::Init() {
  // A library loaded by an earlier call stays; it is released only by Dispose or destruction.
  if (!m_hOrlaInstal) {
    m_hOrlaInstal = LoadInstallerLibrary();
    if (!m_hOrlaInstal) {
      TraceMessage::Error(u"PAT: Failed load the image.");
      return false;
    }
  }
  auto* initialize =
      m_hOrlaInstal->GetFunction<installer::InitializeEntry>(installer::kInitializeName);
  if (initialize == nullptr) {
    TraceMessage::Error(u"PAT: Failed lookup required image entry 1.");
    return false;
  }
  const TString directory = GetDirectoryFromId(BaseDirectory::InstallerData);
  if (initialize(directory.c_str()) == installer::kInitializeFailed) {
    TraceMessage::Error(u"PAT: Failed initialize.");
    return false;
  }
  return true;
}

bool CPersistentAuthToken::SaveAuthTokenToFile(
    const std::string& LicenseNumber, const std::string& UserId, const std::string& ConsumerKey,
    const std::string& ConsumerSecret, const std::string& AccessToken,
    const std::string& AccessSecret, const std::string& OathId) {
  if (!m_hOrlaInstal) {
    TraceMessage::Error(u"PAT: Image was not successfully loaded 3.");
    return false;
  }
  auto* saveOauthData =
      m_hOrlaInstal->GetFunction<installer::SaveOauthDataEntry>(installer::kSaveOauthDataName);
  if (saveOauthData == nullptr) {
    TraceMessage::Error(u"PAT: Failed lookup required image entry 4.");
    return false;
  }
  if (!IsPlainText(LicenseNumber) || !FitsField(UserId) || !FitsField(ConsumerKey) ||
      !FitsField(ConsumerSecret) || !FitsField(AccessToken) || !FitsField(AccessSecret) ||
      !FitsField(OathId)) {
    return false;  // the caller reports the failed save
  }

  WipedRecord wiped;
  OauthDetails& record = wiped.Record();
  CopyToField(record.UserId, UserId);
  CopyToField(record.ConsumerKey, ConsumerKey);
  CopyToField(record.ConsumerSecret, ConsumerSecret);
  CopyToField(record.AccessToken, AccessToken);
  CopyToField(record.AccessSecret, AccessSecret);
  CopyToField(record.OathId, OathId);
  CopyToField(record.OauthSource, kSourceApplication);
  return saveOauthData(LicenseNumber.c_str(), &record) == installer::kDone;
}

bool CPersistentAuthToken::ReadAuthTokenFromFile(
    const std::string& LicenseNumber, const std::string& UserId, std::string& ConsumerKey,
    std::string& ConsumerSecret, std::string& AccessToken, std::string& AccessSecret,
    std::string& OathId, std::string& OauthSource) {
  if (!m_hOrlaInstal) {
    TraceMessage::Error(u"PAT: Image was not successfully loaded 2.");
    return false;
  }
  auto* readOauthData =
      m_hOrlaInstal->GetFunction<installer::ReadOauthDataEntry>(installer::kReadOauthDataName);
  if (readOauthData == nullptr) {
    TraceMessage::Error(u"PAT: Failed lookup required image entry 3.");
    return false;
  }
  // A user id that does not fit its field cannot address a record; shortened, it would
  // address somebody else's.
  if (!IsPlainText(LicenseNumber) || !FitsField(UserId)) return false;

  WipedRecord wiped;
  OauthDetails& record = wiped.Record();
  CopyToField(record.UserId, UserId);
  if (readOauthData(LicenseNumber.c_str(), &record, installer::kFillCredentials) ==
      installer::kNotFound) {
    TraceMessage::Info(u"PAT: User data not found.");
    return false;
  }
  ConsumerKey = ReadField(record.ConsumerKey);
  ConsumerSecret = ReadField(record.ConsumerSecret);
  AccessToken = ReadField(record.AccessToken);
  AccessSecret = ReadField(record.AccessSecret);
  OathId = ReadField(record.OathId);
  OauthSource = ReadField(record.OauthSource);
  return true;
}

bool CPersistentAuthToken::RemoveAuthTokenFromFile(const std::string& LicenseNumber,
                                                   const std::string& UserId) {
  if (!m_hOrlaInstal) {
    TraceMessage::Error(u"PAT: Image was not successfully loaded 1.");
    return false;
  }
  auto* deleteOauthData =
      m_hOrlaInstal->GetFunction<installer::DeleteOauthDataEntry>(installer::kDeleteOauthDataName);
  if (deleteOauthData == nullptr) {
    TraceMessage::Error(u"PAT: Failed lookup required image entry 2.");
    return false;
  }
  if (!IsPlainText(LicenseNumber) || !IsPlainText(UserId)) return false;
  return deleteOauthData(LicenseNumber.c_str(), UserId.c_str()) == installer::kDone;
}

}  // namespace DataSyncUtils
