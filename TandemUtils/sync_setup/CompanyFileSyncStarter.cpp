// CompanyFileSyncStarter: one setup attempt from the realm to the request handed to the sync
// service, and the arming and clearing of the hook for the next company-file open.
#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"

#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/host_access/OrlaInformation.h"
#include "TandemUtils/platform/TraceMessage.h"
#include "TandemUtils/support/ErrorDescription.h"
#include "TandemUtils/support/TextConversion.h"
#include "TandemUtils/sync_setup/CompanyFileEventsReceiver.h"

namespace DataSyncUtils {

const std::u16string CompanyFileSyncStarter::UPGRADEFLOW = u"FileUpgrade";

CompanyFileSyncStarter& CompanyFileSyncStarter::Instance() {
  // Built once, on first use; destroyed when the library unloads, which ends the subscriptions
  // of a receiver that is still armed, so the host never calls into unloaded code.
  static CompanyFileSyncStarter m_instance;
  return m_instance;
}

CompanyFileSyncStarter::CompanyFileSyncStarter() = default;
CompanyFileSyncStarter::~CompanyFileSyncStarter() = default;

void CompanyFileSyncStarter::SetSyncParameters(std::shared_ptr<OAuthCredentials> creds,
                                               std::optional<std::u16string> realmID) {
  m_oAuthTokens = std::move(creds);
  m_realmID = std::move(realmID);
}

void CompanyFileSyncStarter::StartSetupForCompanyFileNow() {
  if (!m_oAuthTokens) return;
  if (!m_realmID || m_realmID->empty()) return;

  std::unique_ptr<TandemServiceClient> client;
  try {
    RunSetupAttempt(client);
  } catch (...) {
    TraceMessage::Error(u"Error while starting sync. Exception: " +
                        TandemUtils::DescribeCurrentError());
  }
  // Disposal comes last, after every message of the attempt. An error it raises reaches the
  // caller; the client object is released either way.
  if (client) client->Dispose();
}

void CompanyFileSyncStarter::RunSetupAttempt(std::unique_ptr<TandemServiceClient>& client) {
  CompanyInformationRetriever retriever;

  // Stored before the readiness check, so a refused attempt still leaves the realm in the file.
  OrlaInformation::SetRealmToBeUsedForSetup(m_realmID);

  if (!retriever.IsCurrentFileReadyForSetup()) {
    TraceMessage::Error(u"Company file is not ready for Sync. Cannot start Sync.");
    return;
  }

  TraceMessage::Info(u"Just before starting Tandem.");
  client = std::make_unique<TandemServiceClient>();
  TraceMessage::Info(u"Tandem Started.");

  std::string companyName;
  std::string companyFilePath;
  retriever.GetCompanyInformation(companyName, companyFilePath);

  int32_t majorVersion = 0;
  int32_t minorVersion = 0;
  int32_t releaseLevel = 0;
  int32_t release = 0;
  retriever.GetOrlaVersionInfo(majorVersion, minorVersion, releaseLevel, release);
  auto version =
      std::make_shared<OrlaVersionInfo>(majorVersion, minorVersion, releaseLevel, release);

  TString dbUserID;
  TString dbPwd;
  if (retriever.CreateSyncDBUser(dbUserID, dbPwd).Failed()) {
    TraceMessage::Error(u"Failed to create SyncDBUser");
    return;
  }
  auto syncUser = std::make_shared<OrlaDBSyncUserCredentials>(
      TandemUtils::ToWideChar(dbUserID.c_str()), TandemUtils::ToWideChar(dbPwd.c_str()));

  auto request =
      std::make_shared<FileSetupRequest>(m_realmID, TandemUtils::ToWideChar(companyFilePath),
                                         TandemUtils::ToWideChar(companyName), version);

  if (retriever.IsCompanyFileUpgraded()) {
    TraceMessage::Info(u"FileUgrade Flow - Adding it to Sync Request");
    request->AddProperty(UPGRADEFLOW, u"true");
  } else {
    TraceMessage::Info(u"Not a FileUgrade Flow - Adding it to Sync Request");
    request->AddProperty(UPGRADEFLOW, u"false");
  }

  TraceMessage::Info(u"Just before sending the company file setup request to Tandem.");
  client->SetupCompanyFile(request, syncUser, m_oAuthTokens);
}

void CompanyFileSyncStarter::StartSetupForCompanyFileAtFileOpen() {
  m_pFileEventsReceiver.reset();
  // A subscription error leaves the starter unarmed: the half-built receiver is unwound by
  // its constructor and never stored.
  m_pFileEventsReceiver = std::make_unique<CompanyFileEventsReceiver>();
}

void CompanyFileSyncStarter::ClearSyncSetupInformation() {
  m_oAuthTokens.reset();
  m_realmID.reset();
  // Moved out first, so the starter already holds no receiver while it is being destroyed
  // (it may be the receiver whose closing handler is running).
  std::unique_ptr<CompanyFileEventsReceiver> receiver = std::move(m_pFileEventsReceiver);
  receiver.reset();
}

}  // namespace DataSyncUtils
