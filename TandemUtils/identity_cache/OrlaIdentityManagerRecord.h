/// \class DataSyncUtils::OrlaIdentityManagerRecord
/// \brief The identity record of the host user who works in the open company file: a primary
/// and a secondary set of OAuth credentials, opaque token, user identity and user information.
///
/// Shared by reference between the cache and its callers. It takes no lock: use it only as the
/// cache's operations are used, never concurrently with them or with the host's company-file
/// notifications. Its operations raise nothing but a failed allocation (std::bad_alloc).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "TandemUtils/platform/TandemClientLib.h"
#include "TandemUtils/support/Export.h"

namespace DataSyncUtils {

/// Each property has a getter and a setter of the same name. The credential and user-information
/// objects are stored as given, not copied, so whoever shares them sees later changes. Texts
/// start empty, objects absent (null) and conditionStatus 0.
class TANDEMUTILS_API OrlaIdentityManagerRecord {
 public:
  /// An empty record.
  OrlaIdentityManagerRecord() = default;

  ///@{
  /// Primary OAuth credential set; null when absent.
  const std::shared_ptr<OAuthCredentials>& Credentials() const { return m_Credentials; }
  void Credentials(std::shared_ptr<OAuthCredentials> value) { m_Credentials = std::move(value); }
  ///@}
  ///@{
  /// Primary opaque token, never interpreted.
  const std::u16string& OpaqueToken() const { return m_OpaqueToken; }
  void OpaqueToken(std::u16string value) { m_OpaqueToken = std::move(value); }
  ///@}
  ///@{
  /// Primary user identity on the online platform.
  const std::u16string& NexaUserID() const { return m_NexaUserID; }
  void NexaUserID(std::u16string value) { m_NexaUserID = std::move(value); }
  ///@}
  ///@{
  /// Primary user information; null when absent.
  const std::shared_ptr<NexaUserInfo>& UserInfo() const { return m_UserInfo; }
  void UserInfo(std::shared_ptr<NexaUserInfo> value) { m_UserInfo = std::move(value); }
  ///@}

  ///@{
  /// The secondary set, alike.
  const std::shared_ptr<OAuthCredentials>& SecondaryCredentials() const {
    return m_SecondaryCredentials;
  }
  void SecondaryCredentials(std::shared_ptr<OAuthCredentials> value) {
    m_SecondaryCredentials = std::move(value);
  }
  const std::u16string& SecondaryOpaqueToken() const { return m_SecondaryOpaqueToken; }
  void SecondaryOpaqueToken(std::u16string value) { m_SecondaryOpaqueToken = std::move(value); }
  const std::u16string& SecondaryNexaUserID() const { return m_SecondaryNexaUserID; }
  void SecondaryNexaUserID(std::u16string value) { m_SecondaryNexaUserID = std::move(value); }
  const std::shared_ptr<NexaUserInfo>& SecondaryUserInfo() const { return m_SecondaryUserInfo; }
  void SecondaryUserInfo(std::shared_ptr<NexaUserInfo> value) {
    m_SecondaryUserInfo = std::move(value);
  }
  ///@}

  ///@{
  /// A value for callers; the library neither reads nor stores it.
  int32_t conditionStatus() const { return m_conditionStatus; }
  void conditionStatus(int32_t value) { m_conditionStatus = value; }
  ///@}

 private:
  std::shared_ptr<OAuthCredentials> m_Credentials;
  std::u16string m_OpaqueToken;
  std::u16string m_NexaUserID;
  std::shared_ptr<NexaUserInfo> m_UserInfo;
  std::shared_ptr<OAuthCredentials> m_SecondaryCredentials;
  std::u16string m_SecondaryOpaqueToken;
  std::u16string m_SecondaryNexaUserID;
  std::shared_ptr<NexaUserInfo> m_SecondaryUserInfo;
  int32_t m_conditionStatus = 0;
};

}  // namespace DataSyncUtils
