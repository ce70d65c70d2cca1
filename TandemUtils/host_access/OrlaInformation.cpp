// OrlaInformation: the public facade over the retriever, in Unicode text. Each call makes its
// own retriever, so it answers for the company file open at that moment.
#include "TandemUtils/host_access/OrlaInformation.h"

#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/platform/TraceMessage.h"
#include "TandemUtils/support/TextConversion.h"

namespace DataSyncUtils {
namespace {

// The presence test comes first, since an absent optional must not be dereferenced.
bool IsAbsentOrEmpty(const std::optional<std::u16string>& text) { return !text || text->empty(); }

}  // namespace

std::u16string OrlaInformation::GetLicenseKey() {
  try {
    CompanyInformationRetriever retriever;
    // The conversion runs inside the try too, so a licence number that cannot be converted also
    // gives empty text. The identity cache counts on this: OpenTokenStore takes empty text to mean
    // that the token store cannot be used.
    return TandemUtils::ToWideChar(retriever.GetOrlaLicenseKey());
  } catch (...) {
    return {};
  }
}

std::u16string OrlaInformation::GetProductId() {
  try {
    CompanyInformationRetriever retriever;
    return TandemUtils::ToWideChar(retriever.GetOrlaProductId());
  } catch (...) {
    return {};
  }
}

std::u16string OrlaInformation::GetCurrentCompanyName() {
  CompanyInformationRetriever retriever;
  std::string companyName;
  std::string companyFilePath;
  // The Status is dropped on purpose of the result: a failed call leaves companyName unchanged, so
  // it is still the empty text it was constructed with.
  retriever.GetCompanyInformation(companyName, companyFilePath);
  return TandemUtils::ToWideChar(companyName);
}

std::u16string OrlaInformation::GetRealmToBeUsedForSetup() {
  CompanyInformationRetriever retriever;
  std::string realm = retriever.GetRealmToBeUsedForSetup();
  if (realm.empty()) return {};
  return TandemUtils::ToWideChar(realm);
}

bool OrlaInformation::SetRealmToBeUsedForSetup(const std::optional<std::u16string>& realmID) {
  // Refusing here keeps the host out of it and guarantees that *realmID below has a value.
  if (IsAbsentOrEmpty(realmID)) {
    TraceMessage::Warning(
        u"SetRealmToBeUsedForSetup: cannot save a empty string for RealmToBeUsedForSetup");
    return false;
  }
  CompanyInformationRetriever retriever;
  // The text is converted before the retriever's method is entered, so a conversion error leaves
  // entry 77 as it was.
  return !retriever.SetRealmToBeUsedForSetup(TandemUtils::ToMultiByte(*realmID)).Failed();
}

bool OrlaInformation::SetVovuVedaDOCoreCompanyID(const std::optional<std::u16string>& id) {
  if (IsAbsentOrEmpty(id)) {
    TraceMessage::Warning(
        u"SetVovuVedaDOCoreCompanyID: cannot save a empty string for VovuVedaDOCoreCompanyID");
    return false;
  }
  CompanyInformationRetriever retriever;
  return !retriever.SetVovuVedaDOCoreCompanyID(TandemUtils::ToMultiByte(*id)).Failed();
}

void OrlaInformation::SetUpgradeFlow(bool bUpgrade) {
  CompanyInformationRetriever retriever;
  // True stores "Y" and false "N" in entry 79, which IsCompanyFileUpgraded reads back. With no
  // company file open nothing is written, and the caller cannot tell.
  retriever.SetUpgradeFlagInCFSysInfo(bUpgrade);
}

}  // namespace DataSyncUtils
