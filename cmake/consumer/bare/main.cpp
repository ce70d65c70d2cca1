// A host component using the public classes of an installed TandemUtils whose platform is the
// consumer's own tiny one: no company file is ever open there.
#include <TandemUtils/ecosystem_config/OrlaEcoSystemConfiguration.h>
#include <TandemUtils/host_access/OrlaInformation.h>
#include <TandemUtils/identity_cache/OrlaIdentityManagerCache.h>
#include <TandemUtils/identity_cache/OrlaIdentityManagerRecord.h>
#include <TandemUtils/sync_setup/CompanyFileSyncStarter.h>

#include <cstdio>

int main() {
  auto& starter = DataSyncUtils::CompanyFileSyncStarter::Instance();
  starter.SetSyncParameters(std::make_shared<OAuthCredentials>(), u"consumer-realm");
  starter.StartSetupForCompanyFileNow();  // no company file open: refused and logged
  const bool stored = DataSyncUtils::OrlaInformation::SetRealmToBeUsedForSetup(u"consumer-realm");
  const bool enabled = EcoSystemConfiguration::OrlaEcoSystemConfiguration::Instance()
                           .EcoSystemEnableInESI();  // no configuration file: on
  std::printf("bare consumer: realm stored without a company file: %s; ecosystem enabled: %s\n",
              stored ? "yes" : "no", enabled ? "yes" : "no");
  return !stored && enabled ? 0 : 1;
}
