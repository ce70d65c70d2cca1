// The sync service client library: its data types and the client. All objects are held by
// shared reference (std::shared_ptr).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TandemUtils/support/Export.h"

/// \brief One OAuth credential set of the sync service client: four texts, each of which may be
/// absent.
///
/// Absent and empty values stay apart. The library keeps the object a caller hands over (a
/// shared reference, not a copy), so changes made through the caller's pointer later are seen.
/// The values are secrets: the library never logs them.
class OAuthCredentials {
 public:
  /// A credential value: absent (std::nullopt) or a text, possibly empty.
  using Text = std::optional<std::u16string>;
  /// All four values absent.
  OAuthCredentials() = default;

  ///@{
  /// The consumer key.
  const Text& ConsumerKey() const { return m_consumerKey; }
  void ConsumerKey(Text value) { m_consumerKey = std::move(value); }
  ///@}
  ///@{
  /// The consumer key's secret.
  const Text& ConsumerKeySecret() const { return m_consumerKeySecret; }
  void ConsumerKeySecret(Text value) { m_consumerKeySecret = std::move(value); }
  ///@}
  ///@{
  /// The access key.
  const Text& AccessKey() const { return m_accessKey; }
  void AccessKey(Text value) { m_accessKey = std::move(value); }
  ///@}
  ///@{
  /// The access key's secret.
  const Text& AccessKeySecret() const { return m_accessKeySecret; }
  void AccessKeySecret(Text value) { m_accessKeySecret = std::move(value); }
  ///@}

 private:
  Text m_consumerKey;
  Text m_consumerKeySecret;
  Text m_accessKey;
  Text m_accessKeySecret;
};

/// \brief Information about a user of the online platform, as the sync service client gives
/// it; read-only once made.
class NexaUserInfo {
 public:
  /// Makes the information from its eight values.
  NexaUserInfo(std::u16string authId, bool isVerified, std::u16string screenName,
               std::u16string emailId, std::u16string loginId, std::u16string lastName,
               std::u16string firstName, std::u16string externalAuth)
      : m_authId(std::move(authId)),
        m_isVerified(isVerified),
        m_screenName(std::move(screenName)),
        m_emailId(std::move(emailId)),
        m_loginId(std::move(loginId)),
        m_lastName(std::move(lastName)),
        m_firstName(std::move(firstName)),
        m_externalAuth(std::move(externalAuth)) {}

  /// The authentication identifier (the identity cache can complete an empty one).
  const std::u16string& AuthId() const { return m_authId; }
  /// Whether the platform verified the user.
  bool IsVerified() const { return m_isVerified; }
  /// The user's screen name.
  const std::u16string& ScreenName() const { return m_screenName; }
  /// The user's e-mail address.
  const std::u16string& EmailId() const { return m_emailId; }
  /// The user's login name.
  const std::u16string& LoginId() const { return m_loginId; }
  /// The user's last name (the identity cache stores it).
  const std::u16string& LastName() const { return m_lastName; }
  /// The user's first name (the identity cache stores it).
  const std::u16string& FirstName() const { return m_firstName; }
  /// The external authentication text.
  const std::u16string& ExternalAuth() const { return m_externalAuth; }

 private:
  std::u16string m_authId;
  bool m_isVerified;
  std::u16string m_screenName;
  std::u16string m_emailId;
  std::u16string m_loginId;
  std::u16string m_lastName;
  std::u16string m_firstName;
  std::u16string m_externalAuth;
};

class OrlaVersionInfo {
 public:
  OrlaVersionInfo(int32_t major, int32_t minor, int32_t releaseLevel, int32_t release)
      : m_major(major), m_minor(minor), m_releaseLevel(releaseLevel), m_release(release) {}
  int32_t Major() const { return m_major; }
  int32_t Minor() const { return m_minor; }
  int32_t ReleaseLevel() const { return m_releaseLevel; }
  int32_t Release() const { return m_release; }

 private:
  int32_t m_major;
  int32_t m_minor;
  int32_t m_releaseLevel;
  int32_t m_release;
};

// The sync database user that the host created.
class OrlaDBSyncUserCredentials {
 public:
  OrlaDBSyncUserCredentials(std::u16string userId, std::u16string password)
      : m_userId(std::move(userId)), m_password(std::move(password)) {}
  const std::u16string& UserId() const { return m_userId; }
  const std::u16string& Password() const { return m_password; }

 private:
  std::u16string m_userId;
  std::u16string m_password;
};

class FileSetupRequest {
 public:
  FileSetupRequest(std::optional<std::u16string> realmId, std::u16string companyFilePath,
                   std::u16string companyName, std::shared_ptr<OrlaVersionInfo> version)
      : m_realmId(std::move(realmId)),
        m_companyFilePath(std::move(companyFilePath)),
        m_companyName(std::move(companyName)),
        m_version(std::move(version)) {}

  void AddProperty(std::u16string name, std::u16string value) {
    m_properties.emplace_back(std::move(name), std::move(value));
  }
  const std::optional<std::u16string>& RealmId() const { return m_realmId; }
  const std::u16string& CompanyFilePath() const { return m_companyFilePath; }
  const std::u16string& CompanyName() const { return m_companyName; }
  const std::shared_ptr<OrlaVersionInfo>& Version() const { return m_version; }
  const std::vector<std::pair<std::u16string, std::u16string>>& Properties() const {
    return m_properties;
  }

 private:
  std::optional<std::u16string> m_realmId;
  std::u16string m_companyFilePath;
  std::u16string m_companyName;
  std::shared_ptr<OrlaVersionInfo> m_version;
  std::vector<std::pair<std::u16string, std::u16string>> m_properties;
};

// The service's record of one company file.
class FileSyncInfo {
 public:
  explicit FileSyncInfo(std::u16string companyFilePath)
      : m_companyFilePath(std::move(companyFilePath)) {}
  const std::u16string& CompanyFilePath() const { return m_companyFilePath; }

 private:
  std::u16string m_companyFilePath;
};

// Client of the cloud sync service. Constructing it starts the service connection; every
// operation may raise. Dispose() ends the connection; the destructor disposes a client that was
// not disposed, and never raises.
class TANDEM_CLIENT_API TandemServiceClient {
 public:
  TandemServiceClient();
  ~TandemServiceClient();
  TandemServiceClient(const TandemServiceClient&) = delete;
  TandemServiceClient& operator=(const TandemServiceClient&) = delete;

  // Hands the setup request of one company file to the service; a normal return means handed
  // over.
  void SetupCompanyFile(const std::shared_ptr<FileSetupRequest>& request,
                        const std::shared_ptr<OrlaDBSyncUserCredentials>& syncUserCredentials,
                        const std::shared_ptr<OAuthCredentials>& oauthCredentials);
  // The service's record of the file at `companyFilePath`, or null when it has none.
  std::shared_ptr<FileSyncInfo> GetFileInfo(const std::u16string& companyFilePath);
  // Ends the connection. A second call does nothing.
  void Dispose();

 private:
  uint64_t m_clientId;
  bool m_disposed = false;
};
