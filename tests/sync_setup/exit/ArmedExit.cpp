// A host process that returns from main while the setup hook is armed and the identity cache's
// notifier is subscribed; with the argument "open" a company file is still open as well. The
// subscriptions end during the process's exit, after main: the process must end with status 0
// (under the sanitizers, without a report).
#include <cstring>
#include <memory>

#include "TandemUtils/identity_cache/OrlaIdentityManagerCache.h"
#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"
#include "standins/HostControl.h"

int main(int argc, char** argv) {
  const bool leaveFileOpen = argc > 1 && std::strcmp(argv[1], "open") == 0;
  auto credentials = std::make_shared<OAuthCredentials>();
  credentials->AccessKey(u"exit-access-key");

  auto& starter = DataSyncUtils::CompanyFileSyncStarter::Instance();
  starter.SetSyncParameters(credentials, u"exit-realm");
  starter.StartSetupForCompanyFileAtFileOpen();
  DataSyncUtils::OrlaIdentityManagerCache cache;
  cache.CacheSyncParameters(u"exit-user", credentials, u"");
  if (leaveFileOpen) {
    standins::host::OpenCompanyFile(":memory:");
  }
  return 0;
}
