// A host project's test that uses the public classes of an installed TandemUtils against the
// installed stand-ins: the stand-in host opens a company file in memory, and the realm stored
// through the library is read back.
#include <TandemUtils/host_access/OrlaInformation.h>
#include <standins/HostControl.h>

#include <cstdio>

int main() {
  standins::host::Reset();
  standins::host::OpenCompanyFile(":memory:");
  const bool stored = DataSyncUtils::OrlaInformation::SetRealmToBeUsedForSetup(u"consumer-realm");
  const bool readBack =
      DataSyncUtils::OrlaInformation::GetRealmToBeUsedForSetup() == u"consumer-realm";
  standins::host::CloseCompanyFile();
  std::printf("stand-ins consumer: realm stored in the stand-in company file: %s; read back: %s\n",
              stored ? "yes" : "no", readBack ? "yes" : "no");
  return stored && readBack ? 0 : 1;
}
