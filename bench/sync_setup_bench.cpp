// One setup attempt that reaches SetupCompanyFile, beside its floor: the same host, sync-client
// and trace calls with the same values, made directly. Both run against the stand-in host with
// an in-memory SQLite company file and the stand-in sync client; before timing, the program
// checks that both make exactly the same calls.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "TandemUtils/platform/DBManager.h"
#include "TandemUtils/platform/HostEnvironment.h"
#include "TandemUtils/platform/TandemClientLib.h"
#include "TandemUtils/platform/TraceMessage.h"
#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"
#include "standins/HostControl.h"
#include "support/BenchSupport.h"

namespace {

using DataSyncUtils::CompanyFileSyncStarter;

constexpr std::size_t kSysEntryArea = 256;
const std::u16string kRealm = u"realm-benchmark-eu-7";

std::shared_ptr<OAuthCredentials> Credentials() {
  auto credentials = std::make_shared<OAuthCredentials>();
  credentials->AccessKey(u"made-up-access-key-0193");
  credentials->AccessKeySecret(u"made-up-access-secret-7741");
  credentials->ConsumerKey(u"made-up-consumer-key-5520");
  credentials->ConsumerKeySecret(u"made-up-consumer-secret-3308");
  return credentials;
}

// An open company file with a name and the upgrade flag set, an administrator as the user.
void PrepareCompanyFile() {
  tandem_bench::ResetStandins();
  standins::host::OpenCompanyFile(":memory:");
  standins::host::PutSysEntry(SysInfoTag::CompanyFileName,
                              "Gr\xC3\xBC"
                              "ne Wiese GmbH");
  standins::host::PutSysEntry(SysInfoTag::FileUpgraded, "Y");
  standins::host::SetVersion(COrlaSysVersion{32, 1, 2, 4711});
  tandem_bench::ForgetStandinRecords();
}

// The attempt's platform calls, made directly. The conversions are tandem_bench::FloorText's, each
// into a new string in the thread's code page.
class DirectAttempt {
 public:
  explicit DirectAttempt(std::shared_ptr<OAuthCredentials> credentials)
      : m_credentials(std::move(credentials)) {}

  void Run() {
    IDBFileMgr* fileMgr = DBManager::GetActiveFileMgr();
    // The realm goes into the company file first.
    IDBFileMgr* realmFileMgr = DBManager::GetActiveFileMgr();
    realmFileMgr->SetSysEntry(SysInfoTag::RealmToBeUsedForSetup, m_text.Narrow(kRealm).c_str(),
                              nullptr);
    // Readiness: the administrator answers and the setup status.
    if (CurrentUserIsAdminUser() != StaleRecord()) return;
    char status[kSysEntryArea] = {};
    fileMgr->GetSysEntry(SysInfoTag::SetupStatus, status, kSysEntryArea);
    if (CompareStrings(status, "C", CaseSensitivity::CaseSensitive) == StringsEqual) return;
    if (CompareStrings(status, "I", CaseSensitivity::CaseSensitive) == StringsEqual) return;

    TraceMessage::Info(u"Just before starting Tandem.");
    TandemServiceClient client;
    TraceMessage::Info(u"Tandem Started.");
    const char* path = fileMgr->GetCompanyFilePath();
    char name[kSysEntryArea] = {};
    fileMgr->GetSysEntry(SysInfoTag::CompanyFileName, name, kSysEntryArea);
    const COrlaSysVersion version = GetCurrentSystemVersion();
    auto versionInfo = std::make_shared<OrlaVersionInfo>(version.majorVersion, version.minorVersion,
                                                         version.releaseLevel, version.release);
    TString userId;
    TString password;
    if (fileMgr->CreateSyncUser(userId, password).Failed()) return;
    auto syncUser = std::make_shared<OrlaDBSyncUserCredentials>(m_text.Wide(userId.c_str()),
                                                                m_text.Wide(password.c_str()));
    auto request = std::make_shared<FileSetupRequest>(kRealm, m_text.Wide(path), m_text.Wide(name),
                                                      versionInfo);
    char upgraded[kSysEntryArea] = {};
    fileMgr->GetSysEntry(SysInfoTag::FileUpgraded, upgraded, kSysEntryArea);
    if (CompareStrings(upgraded, "Y", CaseSensitivity::CaseSensitive) == StringsEqual) {
      TraceMessage::Info(u"FileUgrade Flow - Adding it to Sync Request");
      request->AddProperty(u"FileUpgrade", u"true");
    } else {
      TraceMessage::Info(u"Not a FileUgrade Flow - Adding it to Sync Request");
      request->AddProperty(u"FileUpgrade", u"false");
    }
    TraceMessage::Info(u"Just before sending the company file setup request to Tandem.");
    client.SetupCompanyFile(request, syncUser, m_credentials);
    client.Dispose();
  }

 private:
  std::shared_ptr<OAuthCredentials> m_credentials;
  tandem_bench::FloorText m_text;
};

void LibraryAttempt() { CompanyFileSyncStarter::Instance().StartSetupForCompanyFileNow(); }

void SetupLibrary(benchmark::State& state) {
  PrepareCompanyFile();
  CompanyFileSyncStarter::Instance().SetSyncParameters(Credentials(), kRealm);
  tandem_bench::Loop(state, LibraryAttempt);
  tandem_bench::ReportHeapPerRun(state, LibraryAttempt);
  tandem_bench::ForgetStandinRecords();
}

void SetupFloor(benchmark::State& state) {
  PrepareCompanyFile();
  auto credentials = Credentials();
  CompanyFileSyncStarter::Instance().SetSyncParameters(credentials, kRealm);
  DirectAttempt direct(credentials);
  if (!tandem_bench::SameCalls(
          state, [] { tandem_bench::ForgetStandinRecords(); }, LibraryAttempt,
          [&] { direct.Run(); })) {
    return;
  }
  tandem_bench::Loop(state, [&] { direct.Run(); });
  tandem_bench::ReportHeapPerRun(state, [&] { direct.Run(); });
  tandem_bench::ForgetStandinRecords();
}

}  // namespace

int main(int argc, char** argv) {
  // The host runs in a UTF-8 locale, so the company name converts.
  tandem_bench::ThreadLocale utf8("C.UTF-8");
  tandem_bench::Register("setup.attempt/library", 32, SetupLibrary);
  tandem_bench::Register("setup.attempt/floor", 32, SetupFloor);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
