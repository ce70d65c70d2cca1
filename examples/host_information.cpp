// A host component that asks about the running product and the open company file, and stores
// the realm of the coming setup in it. OrlaInformation is a static facade: nothing to construct.
//
// Threads: every call runs on the caller's thread with its own connection to the host and
// shares nothing, so any thread may call; the answers are those of the file open at that call.
//
// What reaches the caller: GetLicenseKey and GetProductId never raise (empty text on any error).
// The other calls let through what the host raises, and TandemUtils::ConversionError when a text
// cannot be converted between UTF-16 and the code page of the calling thread's locale.
#include <TandemUtils/host_access/OrlaInformation.h>
#include <TandemUtils/support/TandemError.h>  // TandemUtils::ConversionError

#include <cstdio>
#include <exception>
#include <string>

#include "StandinHost.h"

namespace {

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

int main() {
  example::UseUsersLocale();  // a host runs in its user's locale
  example::StartStandinHost();
  example::MakeCompanyFile("Books.tcf", "Books Ltd");
  using DataSyncUtils::OrlaInformation;

  std::printf("licence: %s, product: %s\n", Narrow(OrlaInformation::GetLicenseKey()).c_str(),
              Narrow(OrlaInformation::GetProductId()).c_str());
  example::OpenCompanyFile("Books.tcf");
  bool stored = false;
  bool refused = false;
  try {
    std::printf("company: %s\n", Narrow(OrlaInformation::GetCurrentCompanyName()).c_str());
    stored = OrlaInformation::SetRealmToBeUsedForSetup(u"example-realm");
    std::printf("realm stored: %s\n", stored ? "yes" : "no");
    // A name that the thread's code page cannot hold is refused with an error, never cut.
    example::UseLocaleWithoutAccentedLetters();
    OrlaInformation::SetVovuVedaDOCoreCompanyID(u"Caf\u00e9");
  } catch (const TandemUtils::ConversionError& error) {
    refused = true;
    std::printf("not converted (a ConversionError, as expected in that locale): %s\n",
                error.what());
  } catch (const std::exception& error) {
    std::printf("the host raised: %s\n", error.what());  // a host error reaches the caller too
  }
  example::UseUsersLocale();
  example::CloseCompanyFile();
  // With no company file open the calls answer as for none: empty text, false.
  std::printf("realm with no file open: \"%s\"\n",
              Narrow(OrlaInformation::GetRealmToBeUsedForSetup()).c_str());
  return example::StopStandinHost(stored && refused);
}
