// Script commands that set the host's state: company files, system-information entries, the
// host's answers, and faults in any host or sync client operation.
#include <filesystem>

#include "Simulator.h"
#include "standins/HostControl.h"
#include "standins/SyncClientControl.h"

namespace tandem_host {
namespace {

// The name table is tried first with an exact, case-sensitive match. An argument that matches no
// name falls through to ParseInt, so `SetupStatus` gives that tag while `setupstatus` is handled
// as a number. The table is static and is built once, at the first call.
SysInfoTag ParseTag(const Arg& arg) {
  static const std::pair<const char*, SysInfoTag> kNames[] = {
      {"CompanyFileName", SysInfoTag::CompanyFileName},
      {"VovuVedaDOCoreCompanyID", SysInfoTag::VovuVedaDOCoreCompanyID},
      {"SetupStatus", SysInfoTag::SetupStatus},
      {"RealmToBeUsedForSetup", SysInfoTag::RealmToBeUsedForSetup},
      {"FileUpgraded", SysInfoTag::FileUpgraded},
  };
  for (const auto& [name, tag] : kNames) {
    if (arg.text == name) return tag;
  }
  // A number reaches tags that have no name in the table. The cast makes no check that SysInfoTag
  // declares the value, so a script can also address an entry by a tag the enumeration does not
  // list.
  return static_cast<SysInfoTag>(ParseInt(arg, 0, 100000));
}

standins::FaultPoint& FaultPointOf(const Arg& arg) {
  if (arg.text == "host") return standins::host::Faults();
  if (arg.text == "client") return standins::sync_client::Faults();
  throw ScriptError("expected host or client, got " + Mention(arg));
}

// Only one company file is open at a time here. The check comes before the path is worked out, so
// a second `open` is refused whatever its argument is.
void OpenFile(Session& s, const Args& a) {
  if (standins::host::IsCompanyFileOpen()) throw ScriptError("a company file is already open");
  std::string path = CompanyFilePath(s, a[0].text);
  const std::string hostPath = HostPath(PathOf(path));
  // Printed before the call, because opening delivers the opened notification. Output caused by
  // that notification then follows this line in the script's log.
  s.Print("host: opening company file " + path);
  standins::host::OpenCompanyFile(hostPath);
}

void Fault(Session& s, const Args& a) {
  standins::FaultRule rule;
  rule.operation = a[1].text;
  if (a[2].text == "fail") {
    rule.kind = standins::FaultKind::kFail;
  } else if (a[2].text == "raise") {
    rule.kind = standins::FaultKind::kRaise;
  } else if (a[2].text.starts_with("junk=")) {
    // The call writes TEXT into its outputs, then fails: a host that leaves leftovers behind.
    rule.kind = standins::FaultKind::kFailWithJunk;
    rule.junk = a[2].text.substr(5);
  } else {
    throw ScriptError("expected fail, raise or junk=TEXT, got " + Mention(a[2]));
  }
  const Countdown countdown = ParseCountdown(a, 3);
  rule.skipCalls = countdown.skipCalls;
  rule.persistent = countdown.persistent;
  FaultPointOf(a[0]).Arm(rule);
  s.Print("fault armed: " + a[0].text + "." + rule.operation + " " + a[2].text);
}

// The user's locale decides the code page of every text that crosses to the host: a name the
// locale cannot write fails cleanly.
#if defined(_WIN32)
// On Windows the thread's locale gives the code page: "é" is in 1252 (de-DE), not in 1251 (ru-RU).
const CommandRegistrar kLocaleDemo(35, "The user's locale",
                                   "Shows: the thread's locale decides the code page of host text; "
                                   "expected: one error that reaches the caller (a ConversionError "
                                   "with its call trace), where the code page cannot hold \"é\".",
                                   R"(open LocaleDemo.tcf
locale de-DE
realm-set "Café"
locale ru-RU
realm-set "Café"
locale global
close
)",
                                   {},
                                   {"realm-set: error reached the caller: "
                                    "TandemUtils::ConversionError"});
#else
const CommandRegistrar kLocaleDemo(35, "The user's locale",
                                   "Shows: the thread's locale decides the code page of host text; "
                                   "expected: one error that reaches the caller (a ConversionError "
                                   "with its call trace), where the code page cannot hold \"é\"; "
                                   "needs the C.UTF-8 locale, whatever the user's locale is.",
                                   R"(open LocaleDemo.tcf
locale C.UTF-8
sysinfo-set CompanyFileName "Café Ltd"
locale C
company-name
locale C.UTF-8
company-name
locale global
close
)",
                                   {},
                                   {"company-name: error reached the caller: "
                                    "TandemUtils::ConversionError"});
#endif

// Each entry gives name, usage, summary, least and greatest argument count, and handler. The
// handlers index their arguments without looking at the size, so the least count must cover the
// highest index a handler uses unconditionally. Raise it together with any new a[n].
const CommandRegistrar kRegistrar({
    {"open", "open NAME|PATH|:memory:",
     "opens a company file (a bare name lives in the state folder) and delivers the opened "
     "notification",
     1, 1, OpenFile},
    {"close", "close", "delivers the closing notification, then closes the company file", 0, 0,
     [](Session& s, const Args&) {
       if (!standins::host::IsCompanyFileOpen()) throw ScriptError("no company file is open");
       // As with `open`, the line is printed first, so that whatever the closing notification
       // prints comes after it.
       s.Print("host: closing company file");
       standins::host::CloseCompanyFile();
     }},
    {"sysinfo-set", "sysinfo-set TAG VALUE", "writes a system-information entry directly", 2, 2,
     [](Session& s, const Args& a) {
       if (!standins::host::IsCompanyFileOpen()) throw ScriptError("no company file is open");
       // The value is converted to host text before it is stored, so a character the current code
       // page lacks is an error here. The confirmation below names the tag only and does not
       // repeat the value.
       standins::host::PutSysEntry(ParseTag(a[0]), HostText(a[1]));
       s.Print("host: entry " + a[0].text + " set");
     }},
    {"sysinfo-erase", "sysinfo-erase TAG", "removes a system-information entry", 1, 1,
     [](Session& s, const Args& a) {
       if (!standins::host::IsCompanyFileOpen()) throw ScriptError("no company file is open");
       standins::host::EraseSysEntry(ParseTag(a[0]));
       s.Print("host: entry " + a[0].text + " erased");
     }},
    {"sysinfo-show", "sysinfo-show TAG", "prints a system-information entry", 1, 1,
     [](Session& s, const Args& a) {
       if (!standins::host::IsCompanyFileOpen()) throw ScriptError("no company file is open");
       auto value = standins::host::SysEntry(ParseTag(a[0]));
       // The parsed tag is compared, not the word, so the realm entry is masked also when the
       // script gives its tag as a number.
       bool secret = ParseTag(a[0]) == SysInfoTag::RealmToBeUsedForSetup;
       // A missing entry prints (missing), while an entry that exists but is empty prints "" when
       // it is not secret. Keep the two apart: the optional is the only thing that tells them from
       // each other.
       s.Print("entry " + a[0].text + ": " +
               (value ? (secret ? s.Shown(*value) : "\"" + *value + "\"") : "(missing)"));
     }},
    {"admin", "admin IS_ADMIN STALE_RECORD", "sets the two administrator answers (bytes)", 2, 2,
     [](Session& s, const Args& a) {
       // The range is that of a byte, not of a yes/no answer, so a script can try values such as 2
       // or 255. Within it the casts lose nothing.
       standins::host::SetAdminAnswers(static_cast<uint8_t>(ParseInt(a[0], 0, 255)),
                                       static_cast<uint8_t>(ParseInt(a[1], 0, 255)));
       s.Print("host: administrator answers " + a[0].text + " " + a[1].text);
     }},
    {"user", "user ID", "sets the host's current user", 1, 1,
     [](Session& s, const Args& a) {
       standins::host::SetCurrentUser(static_cast<uint16_t>(ParseInt(a[0], 0, 65535)));
       s.Print("host: current user " + a[0].text);
     }},
    {"version", "version MAJOR MINOR RELEASE_LEVEL RELEASE", "sets the product version", 4, 4,
     [](Session& s, const Args& a) {
       // The full 32-bit range is allowed, negative numbers included, so the casts keep every
       // accepted value.
       standins::host::SetVersion({static_cast<int32_t>(ParseInt(a[0], INT32_MIN, INT32_MAX)),
                                   static_cast<int32_t>(ParseInt(a[1], INT32_MIN, INT32_MAX)),
                                   static_cast<int32_t>(ParseInt(a[2], INT32_MIN, INT32_MAX)),
                                   static_cast<int32_t>(ParseInt(a[3], INT32_MIN, INT32_MAX))});
       s.Print("host: version " + a[0].text + "." + a[1].text + "." + a[2].text + "." + a[3].text);
     }},
    {"licence", "licence NUMBER PRODUCT_ID", "sets the licence number and product identifier", 2, 2,
     [](Session& s, const Args& a) {
       standins::host::SetLicense(HostText(a[0]), HostText(a[1]));
       s.Print("host: licence set");
     }},
    {"startup-dir", "startup-dir DIR|@none", "sets the host's start-up directory", 1, 1,
     [](Session& s, const Args& a) {
       // @none becomes an empty optional, which differs from an empty directory text. The explicit
       // optional in the other branch is needed to compile: nullopt and a plain string have no
       // common type for the conditional.
       standins::host::SetStartupDir(a[0].absent ? std::nullopt
                                                 : std::optional<std::string>(HostText(a[0])));
       s.Print("host: start-up directory " + (a[0].absent ? "(none)" : a[0].text));
     }},
    {"directory", "directory ID DIR", "sets a redirected host directory (0 or 1)", 2, 2,
     [](Session& s, const Args& a) {
       // The limits 0 and 1 match the two directories the command offers. A wider range would let
       // the cast produce other BaseDirectory values.
       standins::host::SetDirectory(static_cast<BaseDirectory>(ParseInt(a[0], 0, 1)),
                                    HostText(a[1]));
       s.Print("host: directory " + a[0].text + " is " + a[1].text);
     }},
    {"service-knows", "service-knows PATH...",
     "the sync service holds a record of these company file paths (none clears)", 0, 16,
     [](Session& s, const Args& a) {
       // A set drops duplicates, so the same path given twice is counted once in the message. With
       // no arguments the set stays empty, and handing it over clears the service's records.
       std::set<std::u16string> paths;
       for (const auto& arg : a) paths.insert(Utf16(arg));
       standins::sync_client::SetKnownFiles(paths);
       s.Print("service: knows " + std::to_string(paths.size()) + " company file(s)");
     }},
    {"sysinfo-fill", "sysinfo-fill on|off",
     "on: GetSysEntry fills the whole 256-byte area without a terminator for a value that does "
     "not fit",
     1, 1,
     [](Session& s, const Args& a) {
       const bool on = ParseBool(a[0]);
       standins::host::SetSysEntryFillsWholeArea(on);
       // The explicit std::string is needed, since the literal and the conditional are both plain
       // character pointers, which cannot be added.
       s.Print(std::string("host: GetSysEntry ") +
               (on ? "fills the whole area for a long value" : "cuts a long value at 255 bytes"));
     }},
    {"crypt-fill", "crypt-fill on|off",
     "on: EncryptSensitiveData and DecryptSensitiveData succeed but fill the whole 4096-byte "
     "area without a terminator",
     1, 1,
     [](Session& s, const Args& a) {
       const bool on = ParseBool(a[0]);
       standins::host::SetCryptoFillsWholeArea(on);
       s.Print(std::string("host: encryption and decryption ") +
               (on ? "fill the whole area without a terminator" : "work normally"));
     }},
    {"areas-unwritten", "areas-unwritten on|off",
     "on: GetSysEntry, EncryptSensitiveData and DecryptSensitiveData succeed without writing into "
     "their output area",
     1, 1,
     [](Session& s, const Args& a) {
       const bool on = ParseBool(a[0]);
       standins::host::SetOutputAreasLeftUnwritten(on);
       s.Print(std::string("host: output areas ") +
               (on ? "are left as they arrive" : "are written normally"));
     }},
    {"areas-check", "areas-check",
     "prints how many output areas of GetSysEntry, EncryptSensitiveData and DecryptSensitiveData "
     "arrived holding a byte other than zero",
     0, 0,
     [](Session& s, const Args&) {
       s.Print("host: " + std::to_string(standins::host::OutputAreasNotZeroOnArrival()) +
               " output area(s) arrived not all zero");
     }},
    {"fault", "fault host|client OPERATION fail|raise|junk=TEXT [after N] [always]",
     "makes a stand-in operation ('*' for any) fail, raise, or write TEXT into its outputs and "
     "fail",
     3, 6, Fault},
    {"faults-clear", "faults-clear", "removes every armed fault", 0, 0,
     [](Session& s, const Args&) {
       // `fault` can arm either side, so both fault points have to be reset.
       standins::host::Faults().Reset();
       standins::sync_client::Faults().Reset();
       s.Print("faults cleared");
     }},
});

}  // namespace
}  // namespace tandem_host
