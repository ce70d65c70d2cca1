// Uses the public classes of an installed TandemUtils.
#include <TandemUtils/host_access/OrlaInformation.h>
#include <TandemUtils/sync_setup/CompanyFileSyncStarter.h>

#include <cstdio>

int main() {
  auto& starter = DataSyncUtils::CompanyFileSyncStarter::Instance();
  starter.SetSyncParameters(std::make_shared<OAuthCredentials>(), u"consumer-realm");
  starter.StartSetupForCompanyFileNow();  // no company file open: refused and logged
  bool stored = DataSyncUtils::OrlaInformation::SetRealmToBeUsedForSetup(u"consumer-realm");
  std::printf("consumer: linked TandemUtils; realm stored without a company file: %s\n",
              stored ? "yes" : "no");
  return stored ? 1 : 0;
}
