// Script commands of the host information facade (OrlaInformation).
#include "Simulator.h"
#include "TandemUtils/host_access/OrlaInformation.h"

namespace tandem_host {
namespace {

using DataSyncUtils::OrlaInformation;

// The quotes make an empty answer visible as "". Quotation marks inside the text are not escaped.
std::string Quoted(const std::u16string& text) { return "\"" + Utf8(text) + "\""; }

// The two numbers in each entry are its least and greatest argument counts. RunLine checks them
// before it calls the handler, which is why handlers read a[0] unchecked. A command name
// registered twice aborts the program.
const CommandRegistrar kRegistrar(
    30, "Host information",
    "Shows: the host-information answers for the open file; expected: one [Warning], as the core "
    "company id is stored after the file closed.",
    R"(open DemoCompany.tcf
licence-key
product-id
company-name
realm-get
core-id-set "CORE-7781"
upgrade-flow on
sysinfo-show FileUpgraded
upgrade-flow off
close
core-id-set "CORE-7781"
)",
    {
        {"licence-key", "licence-key", "OrlaInformation::GetLicenseKey", 0, 0,
         [](Session& s, const Args&) {
           // An error from the library becomes a printed line and the script goes on; a
           // ScriptError passes through and ends the script with status 2.
           ReportCallerErrors(s, "licence-key", [&] {
             s.Print("licence key: " + Quoted(OrlaInformation::GetLicenseKey()));
           });
         }},
        {"product-id", "product-id", "OrlaInformation::GetProductId", 0, 0,
         [](Session& s, const Args&) {
           ReportCallerErrors(s, "product-id", [&] {
             s.Print("product id: " + Quoted(OrlaInformation::GetProductId()));
           });
         }},
        {"company-name", "company-name", "OrlaInformation::GetCurrentCompanyName", 0, 0,
         [](Session& s, const Args&) {
           ReportCallerErrors(s, "company-name", [&] {
             s.Print("company name: " + Quoted(OrlaInformation::GetCurrentCompanyName()));
           });
         }},
        {"realm-get", "realm-get", "OrlaInformation::GetRealmToBeUsedForSetup", 0, 0,
         [](Session& s, const Args&) {
           ReportCallerErrors(s, "realm-get", [&] {
             std::u16string realm = OrlaInformation::GetRealmToBeUsedForSetup();
             // Shown masks the realm, so five bytes print as "<hidden, 5 bytes>", unless `reveal
             // on` is set and the realm equals one of the script's secrets. Empty is tested first,
             // as it would otherwise read as hidden text of 0 bytes.
             s.Print("stored realm: " +
                     (realm.empty() ? std::string("(empty)") : s.Shown(Utf8(realm))));
           });
         }},
        {"realm-set", "realm-set TEXT|@none", "OrlaInformation::SetRealmToBeUsedForSetup", 1, 1,
         [](Session& s, const Args& a) {
           ReportCallerErrors(s, "realm-set", [&] {
             // An unquoted @none arrives as nullopt, while "" arrives as a present but empty
             // string.
             bool stored = OrlaInformation::SetRealmToBeUsedForSetup(OptionalUtf16(a[0]));
             s.Print(std::string("realm stored: ") + (stored ? "true" : "false"));
           });
         }},
        {"core-id-set", "core-id-set TEXT|@none", "OrlaInformation::SetVovuVedaDOCoreCompanyID", 1,
         1,
         [](Session& s, const Args& a) {
           ReportCallerErrors(s, "core-id-set", [&] {
             bool stored = OrlaInformation::SetVovuVedaDOCoreCompanyID(OptionalUtf16(a[0]));
             // A false result is only printed; it does not stop the script.
             s.Print(std::string("core company id stored: ") + (stored ? "true" : "false"));
           });
         }},
        {"upgrade-flow", "upgrade-flow on|off", "OrlaInformation::SetUpgradeFlow", 1, 1,
         [](Session& s, const Args& a) {
           // Parsed before the library is called, so a word that is not a boolean ends the script
           // with the flow unchanged.
           const bool on = ParseBool(a[0]);
           ReportCallerErrors(s, "upgrade-flow", [&] {
             OrlaInformation::SetUpgradeFlow(on);
             // Echoes the word as typed: `upgrade-flow 1` prints "upgrade flow set to 1".
             s.Print("upgrade flow set to " + a[0].text);
           });
         }},
    });

}  // namespace
}  // namespace tandem_host
