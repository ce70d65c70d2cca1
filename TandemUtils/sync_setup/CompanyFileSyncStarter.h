/// \class DataSyncUtils::CompanyFileSyncStarter
/// \brief Starts the one-time sync setup of the company file open in the host, at once or armed
/// for the next company-file open.
///
/// Threads: the starter takes no lock and starts no thread. Its operations are to be called one
/// at a time, as the host's notifications and its components call them; nothing guards against
/// two attempts at once, or against SetSyncParameters() or ClearSyncSetupInformation() during an
/// attempt. A setup attempt blocks its calling thread until the sync service has the request;
/// an armed attempt runs on the host's thread that delivers the opened notification, inside
/// that delivery.
///
/// What reaches the caller: an attempt's outcome goes to the host's trace logger only, and its
/// errors are caught and logged; only an error raised while the sync client is disposed, and an
/// error raised while arming subscribes to the host's notifications, reach the caller.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "TandemUtils/platform/TandemClientLib.h"
#include "TandemUtils/support/Export.h"

namespace DataSyncUtils {

class CompanyFileEventsReceiver;

class TANDEMUTILS_API CompanyFileSyncStarter {
 public:
  /// The single instance; built once, also when several threads arrive together. Raises
  /// nothing.
  static CompanyFileSyncStarter& Instance();

  CompanyFileSyncStarter(const CompanyFileSyncStarter&) = delete;
  CompanyFileSyncStarter& operator=(const CompanyFileSyncStarter&) = delete;

  /// Keeps `creds` (the object itself, not a copy; may be null) and `realmID` (may be absent or
  /// empty) for later setup attempts, replacing earlier values. Raises nothing.
  void SetSyncParameters(std::shared_ptr<OAuthCredentials> creds,
                         std::optional<std::u16string> realmID);
  /// One setup attempt for the open company file. Returns at once, doing nothing, without
  /// credentials or realm. Every outcome goes to the trace logger; errors of the attempt are
  /// caught and logged. Only an error raised while disposing the sync client reaches the caller.
  void StartSetupForCompanyFileNow();
  /// Arms the setup for the next company-file open: replaces any receiver by a new one
  /// subscribed to the opened and closing notifications. An error raised while subscribing
  /// reaches the caller and leaves the starter with no receiver.
  void StartSetupForCompanyFileAtFileOpen();
  /// Forgets credentials and realm and destroys the receiver (ending its subscriptions). Raises
  /// nothing of its own.
  void ClearSyncSetupInformation();

  /// True while a receiver exists.
  bool IsArmedForFileOpen() const { return m_pFileEventsReceiver != nullptr; }

 private:
  CompanyFileSyncStarter();
  ~CompanyFileSyncStarter();

  // Steps of one attempt from the readiness check to the request; raises what the platform
  // raises. Constructs the client into `client`.
  void RunSetupAttempt(std::unique_ptr<TandemServiceClient>& client);

  static const std::u16string UPGRADEFLOW;  // "FileUpgrade"

  std::unique_ptr<CompanyFileEventsReceiver> m_pFileEventsReceiver;
  std::shared_ptr<OAuthCredentials> m_oAuthTokens;
  std::optional<std::u16string> m_realmID;
};

}  // namespace DataSyncUtils
