// Script commands of the per-machine token store (CPersistentAuthToken) and of the stand-in
// installer library behind it. At start the host's start-up directory is the simulator's own
// folder, where the installer module sits, and the installer keeps its records in the state
// folder.
#if defined(_WIN32)
#include <windows.h>
#endif

#include <filesystem>
#include <string>

#include "Simulator.h"
#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "TandemUtils/platform/HostEnvironment.h"
#include "TandemUtils/platform/HostTypes.h"
#include "TandemUtils/support/FileSystemPath.h"
#include "standins/HostControl.h"
#include "standins/InstallerControl.h"

namespace tandem_host {
namespace {

using DataSyncUtils::CPersistentAuthToken;

// Finds the folder of the running program, not the one it was started from. The current directory
// is only the fallback when the system cannot tell.
std::filesystem::path ProgramDir() {
#if defined(_WIN32)
  wchar_t program[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
  // Zero means the call failed. A length equal to the buffer size means the path was cut off, and
  // the parent of a cut path could be a wrong folder, so both cases use the fallback.
  if (length == 0 || length == MAX_PATH) return std::filesystem::current_path();
  return std::filesystem::path(program).parent_path();
#else
  std::error_code error;
  // The error_code overload reports a failure through `error` instead of throwing, so a system
  // without this link still gets the fallback.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : program.parent_path();
#endif
}

// The folder as the host's directory text, ending in a separator.
std::string WithSeparator(const std::filesystem::path& dir) {
  // "/data/x" becomes "/data/x/", "/data/x/" stays as it is, and an empty text becomes "/". The
  // empty test must come first because back() on an empty string is undefined.
  std::string text = HostPath(dir);
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

std::filesystem::path InstallerDataDir(const Session& s) { return s.StateDir() / "installer"; }

// Shared by the start-up hook and by `installer-missing off`, so switching back restores exactly
// the folder that was set at start.
void UseProgramDirAsStartupDir() { standins::host::SetStartupDir(WithSeparator(ProgramDir())); }

// Runs as a start-up hook, so the directories are in place before token commands look up the
// settings file, the installer module or its records.
void SetUpHost(Session& s) {
  UseProgramDirAsStartupDir();
  standins::host::SetDirectory(BaseDirectory::MachineSettings,
                               WithSeparator(s.StateDir() / "machine-settings"));
  // Passed without a closing separator, unlike the two directories above. Paths reads this same
  // entry back when it prints the record file.
  standins::host::SetDirectory(BaseDirectory::InstallerData, HostPath(InstallerDataDir(s)));
}

// A store for one command, as the identity cache makes one per operation. The operation runs
// whatever Init() answered, so that a script also shows how the store reports an unusable
// library.
CPersistentAuthToken& Initialised(Session& s, CPersistentAuthToken& store) {
  if (!store.Init()) s.Print("token store: Init failed");
  // Hands back the caller's own object so that the operation can be chained onto it. The store
  // must therefore be a local that outlives the whole expression.
  return store;
}

// The token commands all take the licence first and the user second, while the text names the user
// first; hence index 1 before index 0.
std::string Address(const Args& a) {
  return "user \"" + a[1].text + "\", licence \"" + a[0].text + "\"";
}

void Save(Session& s, const Args& a) {
  ReportCallerErrors(s, "token-save", [&] {
    CPersistentAuthToken store;
    // The registrar admits six or seven arguments, and only a seventh supplies this value. With
    // six it stays empty and the save still goes ahead.
    const std::string oathId = a.size() > 6 ? HostText(a[6]) : std::string();
    const bool saved = Initialised(s, store).SaveAuthTokenToFile(
        HostText(a[0]), HostText(a[1]), HostText(a[2]), HostText(a[3]), HostText(a[4]),
        HostText(a[5]), oathId);
    // A refused save is an ordinary result and prints "not saved"; only an exception skips this
    // line and goes to ReportCallerErrors.
    s.Print(std::string("token-save: ") + (saved ? "saved" : "not saved") + " (" + Address(a) +
            ")");
  });
}

// The store fills six strings passed by reference. They are printed only after a successful read,
// and the four credentials go through Shown so that they stay masked unless revealing is switched
// on.
void ReadRecord(Session& s, const Args& a) {
  CPersistentAuthToken store;
  std::string consumerKey, consumerSecret, accessToken, accessSecret, oathId, oauthSource;
  const bool found = Initialised(s, store).ReadAuthTokenFromFile(
      HostText(a[0]), HostText(a[1]), consumerKey, consumerSecret, accessToken, accessSecret,
      oathId, oauthSource);
  if (!found) {
    s.Print("token-read: no record (" + Address(a) + ")");
    return;
  }
  s.Print("token-read: record of " + Address(a));
  s.Print("  ConsumerKey:    " + s.Shown(consumerKey));
  s.Print("  ConsumerSecret: " + s.Shown(consumerSecret));
  s.Print("  AccessToken:    " + s.Shown(accessToken));
  s.Print("  AccessSecret:   " + s.Shown(accessSecret));
  s.Print("  OathId:         \"" + Printable(oathId) + "\"");
  s.Print("  OauthSource:    \"" + Printable(oauthSource) + "\"");
}

void Read(Session& s, const Args& a) {
  ReportCallerErrors(s, "token-read", [&] { ReadRecord(s, a); });
}

// Uses a new store, as the other token commands do, so nothing carries over from an earlier
// command except what the installer has recorded.
void Remove(Session& s, const Args& a) {
  ReportCallerErrors(s, "token-remove", [&] {
    CPersistentAuthToken store;
    const bool removed =
        Initialised(s, store).RemoveAuthTokenFromFile(HostText(a[0]), HostText(a[1]));
    s.Print(std::string("token-remove: ") + (removed ? "removed" : "not removed") + " (" +
            Address(a) + ")");
  });
}

// Only moves the host's start-up directory. It reaches later token commands because each of them
// builds its own store and calls Init again.
void InstallerMissing(Session& s, const Args& a) {
  if (!ParseBool(a[0])) {
    UseProgramDirAsStartupDir();
    s.Print("host: start-up directory is the simulator's folder again; the installer is there");
    return;
  }
  const auto empty = s.StateDir() / "no-installer";
  // The folder is made before the host is pointed at it, so the directory exists and only the
  // library is missing from it.
  CreatePrivateDirectories(empty);
  standins::host::SetStartupDir(WithSeparator(empty));
  s.Print("host: start-up directory " + Utf8Of(empty) + "/ holds no installer library");
}

// Declared ahead because InstallerFault uses it before its definition below.
const std::string& EntryName(const Arg& arg);

void InstallerFault(Session& s, const Args& a) {
  if (a[0].text == "clear") {
    standins::installer::Reset();
    s.Print("installer faults and answers cleared");
    return;
  }
  standins::FaultRule rule;
  rule.operation = EntryName(a[0]);
  if (a.size() > 1) {
    if (a[1].text != "always") throw ScriptError("expected 'always', got " + Mention(a[1]));
    rule.persistent = true;
  }
  standins::installer::Faults().Arm(rule);
  s.Print("fault armed: installer." + rule.operation + " answers 0" +
          (rule.persistent ? " (always)" : " (once)"));
}

// An installer entry name, or "*".
const std::string& EntryName(const Arg& arg) {
  static const char* const kEntries[] = {"Initialize", "SaveOauthData", "ReadOauthData",
                                         "DeleteOauthData", "*"};
  for (const char* entry : kEntries) {
    if (arg.text == entry) return arg.text;
  }
  throw ScriptError("expected an installer entry, * or clear, got " + Mention(arg));
}

void InstallerAnswer(Session& s, const Args& a) {
  if (a[0].text == "clear") {
    if (a.size() > 1) throw ScriptError("installer-answer clear takes no further argument");
    standins::installer::Reset();
    s.Print("installer answers and faults cleared");
    return;
  }
  // The registrar's minimum of one argument exists for `clear`; any other first word also needs a
  // value, which is checked here before a[1] is read.
  if (a.size() < 2) UsageError("installer-answer");
  standins::installer::AnswerRule rule;
  rule.entry = EntryName(a[0]);
  // The bounds passed to ParseInt keep the number within 32 bits, so the cast to int loses
  // nothing.
  rule.value = static_cast<int>(ParseInt(a[1], INT32_MIN, INT32_MAX));
  // Parsing starts at index 2, after entry and value. `installer-answer ReadOauthData 5 after 2
  // always` gives value 5, skipCalls 2 and persistent true, and prints "installer.ReadOauthData
  // answers 5 after 2 call(s) (always)". Those five words are also the registrar's maximum.
  const Countdown countdown = ParseCountdown(a, 2);
  rule.skipCalls = countdown.skipCalls;
  rule.persistent = countdown.persistent;
  standins::installer::SetAnswer(rule);
  s.Print("installer." + rule.entry + " answers " + std::to_string(rule.value) +
          (rule.skipCalls > 0 ? " after " + std::to_string(rule.skipCalls) + " call(s)" : "") +
          (rule.persistent ? " (always)" : " (once)"));
}

// The paths as the library finds them: the settings file from host directory 0, the records in
// host directory 1, which the store hands to the installer.
void Paths(Session& s, const Args&) {
  ReportCallerErrors(s, "token-paths", [&] {
    s.Print("settings file: " + Printable(DataSyncUtils::GetOCDableINIPath()));
    // Asks the host's directory lookup instead of InstallerDataDir, so the line shows what the
    // library would really resolve, even if the entry was changed since start.
    const TString records =
        ReDirectFile::GetReDirectFileInstance().GetDirectoryFromId(BaseDirectory::InstallerData);
    s.Print("installer records: " + Utf8Of(standins::installer::RecordFilePath(
                                        TandemUtils::FileSystemPathOf(records.c_str()))));
  });
}

const CommandRegistrar kRegistrar(
    45, "Per-machine token store",
    "Shows: token records saved, read and removed; expected: [Info] \"User data not found\" for "
    "absent records, and [Error] \"Failed load the image\" lines while the installer library is "
    "missing.",
    R"(secret TOKEN_CONSUMER_KEY random
secret TOKEN_CONSUMER_SECRET random
secret TOKEN_ACCESS_TOKEN random
secret TOKEN_ACCESS_SECRET random
token-paths
token-save LIC-1001 nexa-user-1 $TOKEN_CONSUMER_KEY $TOKEN_CONSUMER_SECRET $TOKEN_ACCESS_TOKEN $TOKEN_ACCESS_SECRET auth-77
token-read LIC-1001 nexa-user-1
token-read LIC-2002 nexa-user-1
installer-fault SaveOauthData
token-save LIC-1001 nexa-user-1 $TOKEN_CONSUMER_KEY $TOKEN_CONSUMER_SECRET $TOKEN_ACCESS_TOKEN $TOKEN_ACCESS_SECRET
token-remove LIC-1001 nexa-user-1
token-read LIC-1001 nexa-user-1
installer-missing on
token-save LIC-1001 nexa-user-1 $TOKEN_CONSUMER_KEY $TOKEN_CONSUMER_SECRET $TOKEN_ACCESS_TOKEN $TOKEN_ACCESS_SECRET
token-read LIC-1001 nexa-user-1
token-remove LIC-1001 nexa-user-1
installer-missing off
)",
    {
        {"token-save",
         "token-save LICENCE USER CONSUMER_KEY CONSUMER_SECRET ACCESS_TOKEN ACCESS_SECRET "
         "[OATH_ID]",
         "saves a token record through a fresh token store (give credentials as $NAME)", 6, 7,
         Save},
        {"token-read", "token-read LICENCE USER",
         "reads a token record through a fresh token store; credentials masked unless "
         "`reveal on`",
         2, 2, Read},
        {"token-remove", "token-remove LICENCE USER",
         "removes a token record through a fresh token store", 2, 2, Remove},
        {"installer-missing", "installer-missing on|off",
         "on: the host's start-up directory becomes an empty folder, so the installer library "
         "cannot be loaded; off: back to the simulator's folder",
         1, 1, InstallerMissing},
        {"installer-fault", "installer-fault ENTRY|*|clear [always]",
         "makes an installer entry answer 0 (once, or always); clear removes every fault and "
         "answer",
         1, 2, InstallerFault},
        {"installer-answer", "installer-answer ENTRY|*|clear [VALUE [after N] [always]]",
         "makes an installer entry answer VALUE (any integer) instead of working, once, after N "
         "calls, or always; clear removes every answer and fault",
         1, 5, InstallerAnswer},
        {"token-paths", "token-paths",
         "prints the per-machine settings file path and the installer's record file", 0, 0, Paths},
    },
    {"[Error] PAT: Failed load the image", "[Error] PAT: Image was not successfully loaded"});

// Construction only registers SetUpHost; the directories depend on the state folder, which is
// known once a session exists.
struct HostSetUpAtStartup {
  HostSetUpAtStartup() { RegisterStartupHook(SetUpHost); }
} kHostSetUpAtStartup;

}  // namespace
}  // namespace tandem_host
