// Stand-in sync service client: records its constructions, disposals and setup requests, and
// answers GetFileInfo from the paths the service is said to know. Requests are journaled
// without credentials.
#include "TandemUtils/platform/TandemClientLib.h"

#include <mutex>
#include <optional>

#include "standins/SyncClientControl.h"
#include "standins/TraceControl.h"

namespace standins::sync_client {
namespace {

// Plays the sync service in memory. A client's calls are journaled with its id, can be made to
// fail through one shared fault point, and act on a single mutex-guarded State that all clients
// share. Credentials of a setup request go into SecretRegistry, which the trace logger checks its
// messages against. Known paths and faults are set before the calls they should affect; the
// records and counters are read afterwards.
struct State {
  std::mutex mutex;
  std::vector<SetupRecord> requests;
  std::size_t constructions = 0;
  std::size_t disposals = 0;
  std::set<std::u16string> knownFiles;
  uint64_t nextClientId = 1;
};

State& GetState() {
  static State state;
  return state;
}

void Journal(const char* operation, uint64_t clientId, const std::string& detail = {}) {
  CallJournal::Global().Record(
      "client", operation,
      "client=" + std::to_string(clientId) + (detail.empty() ? "" : " " + detail));
}

// An absent value registers nothing. A present one goes in as UTF-8, the form in which the trace
// logger searches its messages.
void RegisterText(const std::optional<std::u16string>& text) {
  if (text) SecretRegistry::Global().Register(trace::ToUtf8(*text));
}

void RegisterSecrets(const std::shared_ptr<FileSetupRequest>& request,
                     const std::shared_ptr<OrlaDBSyncUserCredentials>& syncUser,
                     const std::shared_ptr<OAuthCredentials>& oauth) {
  if (request) RegisterText(request->RealmId());
  if (syncUser) RegisterText(syncUser->Password());
  if (oauth) {
    RegisterText(oauth->AccessKey());
    RegisterText(oauth->AccessKeySecret());
    RegisterText(oauth->ConsumerKey());
    RegisterText(oauth->ConsumerKeySecret());
  }
}

}  // namespace

FaultPoint& Faults() {
  static FaultPoint faults("client");
  return faults;
}

std::vector<SetupRecord> SetupRequests() {
  std::lock_guard lock(GetState().mutex);
  return GetState().requests;
}

std::size_t Constructions() {
  std::lock_guard lock(GetState().mutex);
  return GetState().constructions;
}

std::size_t Disposals() {
  std::lock_guard lock(GetState().mutex);
  return GetState().disposals;
}

// Both counters are read under one lock, so the difference belongs to a single moment: 3
// constructions and 1 disposal give 2.
std::size_t LiveClients() {
  std::lock_guard lock(GetState().mutex);
  return GetState().constructions - GetState().disposals;
}

void SetKnownFiles(std::set<std::u16string> paths) {
  std::lock_guard lock(GetState().mutex);
  GetState().knownFiles = std::move(paths);
}

// Leaves nextClientId alone, so ids stay unique across resets. Run it when no client is alive: the
// disposal of an older client would count against the zeroed constructions.
void Reset() {
  Faults().Reset();
  std::lock_guard lock(GetState().mutex);
  GetState().requests.clear();
  GetState().constructions = 0;
  GetState().disposals = 0;
  GetState().knownFiles.clear();
}

}  // namespace standins::sync_client

using namespace standins::sync_client;

TandemServiceClient::TandemServiceClient() : m_clientId(0) {
  {
    std::lock_guard lock(GetState().mutex);
    m_clientId = GetState().nextClientId++;
  }
  Journal("Construct", m_clientId);
  // A failure here uses up the id but counts no construction. No destructor runs for an object
  // whose constructor threw, so no disposal is counted either.
  if (Faults().ShouldFail("Construct")) {
    throw standins::InjectedError("the sync service could not be started");
  }
  std::lock_guard lock(GetState().mutex);
  ++GetState().constructions;
}

TandemServiceClient::~TandemServiceClient() {
  // Only a client that was not disposed explicitly is counted here. The fault point is not asked,
  // because an exception leaving a destructor would end the program.
  if (m_disposed) return;
  m_disposed = true;
  Journal("Dispose", m_clientId, "by destructor");
  std::lock_guard lock(GetState().mutex);
  ++GetState().disposals;
}

void TandemServiceClient::Dispose() {
  if (m_disposed) return;
  Journal("Dispose", m_clientId);
  // Counted as disposed whether or not the disposal raises: the connection is gone either way.
  m_disposed = true;
  {
    std::lock_guard lock(GetState().mutex);
    ++GetState().disposals;
  }
  if (Faults().ShouldFail("Dispose")) {
    throw standins::InjectedError("the sync service connection did not close cleanly");
  }
}

std::shared_ptr<FileSyncInfo> TandemServiceClient::GetFileInfo(const std::u16string& path) {
  Journal("GetFileInfo", m_clientId, "path=" + standins::trace::ToUtf8(path));
  // An injected fault gives the same null answer as an unknown path; only the journal entry
  // precedes both.
  if (Faults().ShouldFail("GetFileInfo")) return nullptr;
  std::lock_guard lock(GetState().mutex);
  if (GetState().knownFiles.count(path) == 0) return nullptr;
  return std::make_shared<FileSyncInfo>(path);
}

void TandemServiceClient::SetupCompanyFile(
    const std::shared_ptr<FileSetupRequest>& request,
    const std::shared_ptr<OrlaDBSyncUserCredentials>& syncUserCredentials,
    const std::shared_ptr<OAuthCredentials>& oauthCredentials) {
  Journal("SetupCompanyFile", m_clientId);
  // Registered before the fault point is asked, so the values of a refused request are also
  // recognised in later trace messages.
  RegisterSecrets(request, syncUserCredentials, oauthCredentials);
  if (Faults().ShouldFail("SetupCompanyFile")) {
    throw standins::InjectedError("the sync service refused the setup request");
  }
  std::lock_guard lock(GetState().mutex);
  // Reached only by accepted requests. The record shares the caller's objects instead of copying
  // them, so a later change to them shows in it.
  GetState().requests.push_back({m_clientId, request, syncUserCredentials, oauthCredentials});
}
