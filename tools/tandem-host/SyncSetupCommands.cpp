// Script commands of the sync setup: parameters, a setup attempt now, arming for the next
// company-file open, clearing, and what the sync service received. Plays the sync service too:
// a company file whose setup request arrived is remembered in the state folder, and the host
// marks it as being set up, so a second run shows what the stored state does.
#include <fstream>

#include "Simulator.h"
#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"
#include "standins/HostControl.h"
#include "standins/SyncClientControl.h"

namespace tandem_host {
namespace {

using DataSyncUtils::CompanyFileSyncStarter;

// Name of the list inside the state folder. SaveServiceFiles writes it and LoadServiceFiles reads
// it back, so both must keep the same format of one UTF-8 path per line.
constexpr char kServiceFilesName[] = "sync-service-files.txt";

// The files the played service knows, shared by load, save and AfterAttempt. A function-local
// static is built at its first use, whatever the order of static initializers. Being a set, it
// keeps a file set up twice as one entry.
std::set<std::u16string>& ServiceFiles() {
  static std::set<std::u16string> files;
  return files;
}

// Rewrites the whole list rather than appending, so the file on disk mirrors the set. An empty set
// gives an empty file, and a failed write raises ScriptError.
void SaveServiceFiles(Session& s) {
  std::string list;
  for (const auto& path : ServiceFiles()) list += Utf8(path) + "\n";
  WritePrivateFile(s.StateDir() / kServiceFilesName, list);
}

// Startup hook. On a first run the list is missing, the stream fails to open, the loop ends at
// once and the set stays empty.
void LoadServiceFiles(Session& s) {
  std::ifstream in(s.StateDir() / kServiceFilesName);
  std::string line;
  while (std::getline(in, line)) {
    // Arg{line} leaves `absent` and `secret` false, so the line is taken literally as text. Utf16
    // raises ScriptError if it is not well-formed UTF-8.
    if (!line.empty()) ServiceFiles().insert(Utf16(Arg{line}));
  }
  standins::sync_client::SetKnownFiles(ServiceFiles());
}

// Keeps absent and empty apart: nullopt prints "(absent)", while empty text still goes through
// Shown.
std::string Optional(Session& s, const std::optional<std::u16string>& text) {
  return text ? s.Shown(Utf8(*text)) : "(absent)";
}

// Needs record.request to be set, as it is dereferenced unchecked. Version, sync user and OAuth
// data may each be missing. Realm, sync user and OAuth values pass through Shown because they may
// be secrets.
void PrintRequest(Session& s, const standins::sync_client::SetupRecord& record) {
  const FileSetupRequest& r = *record.request;
  s.Print("service received a setup request (client " + std::to_string(record.clientId) + "):");
  s.Print("  realm:        " + Optional(s, r.RealmId()));
  s.Print("  file path:    " + Utf8(r.CompanyFilePath()));
  s.Print("  company name: \"" + Utf8(r.CompanyName()) + "\"");
  if (r.Version()) {
    s.Print("  version:      " + std::to_string(r.Version()->Major()) + "." +
            std::to_string(r.Version()->Minor()) + "." +
            std::to_string(r.Version()->ReleaseLevel()) + "." +
            std::to_string(r.Version()->Release()));
  }
  for (const auto& [name, value] : r.Properties()) {
    s.Print("  property:     " + Utf8(name) + " = " + Utf8(value));
  }
  if (record.syncUser) {
    s.Print("  sync user:    id " + s.Shown(Utf8(record.syncUser->UserId())) + ", password " +
            s.Shown(Utf8(record.syncUser->Password())));
  }
  if (record.oauth) {
    s.Print("  OAuth:        AccessKey " + Optional(s, record.oauth->AccessKey()) +
            ", AccessKeySecret " + Optional(s, record.oauth->AccessKeySecret()) + ", ConsumerKey " +
            Optional(s, record.oauth->ConsumerKey()) + ", ConsumerKeySecret " +
            Optional(s, record.oauth->ConsumerKeySecret()));
  } else {
    s.Print("  OAuth:        (none)");
  }
}

// Shows requests that arrived since `before`, and lets the service remember their files.
void AfterAttempt(Session& s, std::size_t before) {
  // The list only has meaning against `before`, the count taken ahead of the attempt: with before
  // = 2 and three requests now, just index 2 is printed and remembered.
  auto requests = standins::sync_client::SetupRequests();
  if (requests.size() == before) {
    s.Print("service received no setup request");
    return;
  }
  for (std::size_t i = before; i < requests.size(); ++i) {
    PrintRequest(s, requests[i]);
    ServiceFiles().insert(requests[i].request->CompanyFilePath());
  }
  // The service learns the enlarged set before it is saved, so a ScriptError from the write does
  // not undo what this run already knows.
  standins::sync_client::SetKnownFiles(ServiceFiles());
  SaveServiceFiles(s);
  if (standins::host::IsCompanyFileOpen())
    standins::host::PutSysEntry(SysInfoTag::SetupStatus, "I");
  s.Print("service: it now holds a record of the file; the host marks it SetupStatus \"I\"");
}

// The command table admits 2 to 5 arguments, but just 2 and 5 have a meaning; 3 or 4 end in
// UsageError, which does not return.
void SyncParams(Session& s, const Args& a) {
  std::shared_ptr<OAuthCredentials> creds;
  std::optional<std::u16string> realm;
  if (a.size() == 2) {
    // The short form must start with @none, so that a lone key followed by a realm is refused
    // instead of being dropped silently.
    if (!a[0].absent) UsageError("sync-params");
    realm = OptionalUtf16(a[1]);
  } else if (a.size() == 5) {
    // Each of the four values may itself be @none. Even with all four absent the starter gets a
    // credentials object, unlike the null pointer of the two-argument form.
    creds = std::make_shared<OAuthCredentials>();
    creds->AccessKey(OptionalUtf16(a[0]));
    creds->AccessKeySecret(OptionalUtf16(a[1]));
    creds->ConsumerKey(OptionalUtf16(a[2]));
    creds->ConsumerKeySecret(OptionalUtf16(a[3]));
    realm = OptionalUtf16(a[4]);
  } else {
    UsageError("sync-params");
  }
  CompanyFileSyncStarter::Instance().SetSyncParameters(creds, realm);
  s.Print(std::string("sync parameters handed over (") +
          (creds ? "credentials" : "no credentials") + ", realm " +
          (realm ? s.Shown(Utf8(*realm)) : "(absent)") + ")");
}

// The four credentials and the realm defined as secrets here are used again by the section with
// order 20, so this one has to run first. The closing `close` leaves no company file open for it.
const CommandRegistrar kRegistrar(
    10, "Sync setup of the open company file",
    "Shows: a setup started at once for the open file, with what the sync service receives; "
    "no error is expected on a first run; on a later run with the same state folder the service "
    "knows the file, and two [Error] lines (\"Can't start the sync\", \"not ready for Sync\") "
    "say that the setup is refused.",
    R"(# Credentials and realm come from the script (here: made up for this run), never from
# the command line, and are never printed.
secret ACCESS_KEY random
secret ACCESS_SECRET random
secret CONSUMER_KEY random
secret CONSUMER_SECRET random
secret REALM random
licence 4410-2218-3305 PRO-27-US
version 27 0 3 12
open DemoCompany.tcf
sysinfo-set CompanyFileName "Demo Company Ltd"
sysinfo-show SetupStatus
sync-params $ACCESS_KEY $ACCESS_SECRET $CONSUMER_KEY $CONSUMER_SECRET $REALM
setup-now
close
)",
    {
        {"sync-params",
         "sync-params (ACCESS_KEY ACCESS_SECRET CONSUMER_KEY CONSUMER_SECRET | @none) REALM",
         "hands credentials and realm to the starter (sync-params @none REALM: no credentials)", 2,
         5, SyncParams},
        {"setup-now", "setup-now", "runs StartSetupForCompanyFileNow and shows what arrived", 0, 0,
         [](Session& s, const Args&) {
           // Counted before the call, so that AfterAttempt can tell new requests from earlier
           // ones.
           std::size_t before = standins::sync_client::SetupRequests().size();
           ReportCallerErrors(s, "setup-now", [] {
             CompanyFileSyncStarter::Instance().StartSetupForCompanyFileNow();
           });
           // Reached even when the library call failed, since ReportCallerErrors prints that error
           // and returns; a ScriptError skips it.
           AfterAttempt(s, before);
         }},
        {"arm", "arm", "StartSetupForCompanyFileAtFileOpen: set up at the next company-file open",
         0, 0,
         [](Session& s, const Args&) {
           ReportCallerErrors(s, "arm", [] {
             CompanyFileSyncStarter::Instance().StartSetupForCompanyFileAtFileOpen();
           });
           // Asks the starter for its state instead of assuming that arming worked, as the call
           // above may have ended in a printed error.
           s.Print(std::string("hook: ") +
                   (CompanyFileSyncStarter::Instance().IsArmedForFileOpen() ? "armed" : "unarmed"));
         }},
        {"clear", "clear", "ClearSyncSetupInformation: forgets parameters, unarms", 0, 0,
         [](Session& s, const Args&) {
           // The confirmation is printed inside the action, so an error from the clearing call
           // suppresses it.
           ReportCallerErrors(s, "clear", [&] {
             CompanyFileSyncStarter::Instance().ClearSyncSetupInformation();
             s.Print("sync setup information cleared");
           });
         }},
        {"hook", "hook", "prints whether the setup is armed for the next open", 0, 0,
         [](Session& s, const Args&) {
           s.Print(std::string("hook: ") +
                   (CompanyFileSyncStarter::Instance().IsArmedForFileOpen() ? "armed" : "unarmed"));
         }},
        {"open-armed", "open-armed NAME|PATH",
         "opens a company file and shows the setup requests the notification caused", 1, 1,
         [](Session& s, const Args& a) {
           // Opening the file can trigger the armed setup, so the count must be taken before the
           // host opens it.
           std::size_t before = standins::sync_client::SetupRequests().size();
           ReportCallerErrors(s, "open-armed", [&] {
             const std::string path = CompanyFilePath(s, a[0].text);
             const std::string hostPath = HostPath(PathOf(path));
             s.Print("host: opening company file " + path);
             standins::host::OpenCompanyFile(hostPath);
           });
           AfterAttempt(s, before);
         }},
        {"requests", "requests", "prints every setup request the sync service received", 0, 0,
         [](Session& s, const Args&) {
           // Prints the full list without marking or saving anything, so it can be repeated at
           // will.
           auto requests = standins::sync_client::SetupRequests();
           if (requests.empty()) s.Print("service received no setup request");
           for (const auto& record : requests) PrintRequest(s, record);
         }},
    },
    {"[Error] Can't start the sync", "[Error] Company file is not ready for Sync"});

// Adds no commands of its own: the empty list is passed on, and the script uses those registered
// above. `hook` runs twice, with the file open and again after it is closed.
const CommandRegistrar kArmedDemo(
    20, "Setup armed for the next company-file open",
    "Shows: a setup armed now and run when the next file opens; expected: one [Error] "
    "\"GetCompanyInformation error\", as this new file has no company name yet (on a later run "
    "the two refusal lines of the first section instead).",
    R"(sync-params $ACCESS_KEY $ACCESS_SECRET $CONSUMER_KEY $CONSUMER_SECRET $REALM
arm
open-armed ArmedCompany.tcf
hook
close
hook
)",
    {},
    {"[Error] GetCompanyInformation error", "[Error] Can't start the sync",
     "[Error] Company file is not ready for Sync"});

// Its constructor merely registers the hook during static initialization; the list is read later,
// once a Session and its state folder exist.
struct LoadAtStartup {
  LoadAtStartup() { RegisterStartupHook(LoadServiceFiles); }
} kLoadAtStartup;

}  // namespace
}  // namespace tandem_host
