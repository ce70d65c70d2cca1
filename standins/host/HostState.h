// State shared by the units of the stand-in host. Private to the stand-in.
#pragma once

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "TandemUtils/platform/DBManager.h"
#include "TandemUtils/platform/HostTypes.h"
#include "standins/HostControl.h"

namespace standins::host::detail {

// The host's paths are 8-bit text in the calling thread's code page. The file system's form of
// one: on Windows its UTF-16 path (an empty one for bytes the code page does not define), on
// POSIX systems its bytes. SQLite's form: UTF-8 on Windows (empty likewise), the bytes elsewhere.
#if defined(_WIN32)
std::wstring FileSystemPath(const std::string& hostPath);
std::string SqliteFileName(const std::string& hostPath);
#else
inline std::string FileSystemPath(const std::string& hostPath) { return hostPath; }
inline std::string SqliteFileName(const std::string& hostPath) { return hostPath; }
#endif

// Status codes the stand-in reports.
inline constexpr int32_t kFailed = 1;    // a fault, or an operation that cannot be done
inline constexpr int32_t kNotFound = 2;  // no such entry
inline constexpr int32_t kClosed = 3;    // the company file was closed

// One company file: a SQLite database with the system-information entries and the per-user
// preferences. Stays alive after it is closed, answering failure, so that a manager borrowed
// before the close never dangles.
class CompanyFile final : public IDBFileMgr {
 public:
  explicit CompanyFile(const std::string& path);  // raises std::runtime_error when it fails
  ~CompanyFile();
  CompanyFile(const CompanyFile&) = delete;
  CompanyFile& operator=(const CompanyFile&) = delete;

  const char* GetCompanyFilePath() override;
  Status GetSysEntry(SysInfoTag tag, char* buffer, uint32_t size) override;
  Status SetSysEntry(SysInfoTag tag, const char* value, DMTransaction* transaction) override;
  Status CreateSyncUser(TString& userId, TString& password) override;

  void Close();
  bool IsOpen() const { return m_db != nullptr; }
  const std::string& Path() const { return m_path; }

  // Direct access without journal or faults; nullopt when missing. Raise when closed.
  std::optional<std::string> ReadSys(SysInfoTag tag);
  void WriteSys(SysInfoTag tag, const std::string& value);
  void EraseSys(SysInfoTag tag);
  std::optional<std::string> ReadPreference(uint16_t userId, const std::string& name);
  bool WritePreference(uint16_t userId, const std::string& name, const std::string& value);

 private:
  void Exec(const char* sql);
  sqlite3* Db();  // raises when closed

  std::string m_path;
  sqlite3* m_db = nullptr;
};

struct HostState {
  std::mutex mutex;
  CompanyFile* active = nullptr;                    // the open company file, or null
  std::vector<std::unique_ptr<CompanyFile>> files;  // every file opened since Reset
  bool fillsWholeArea = false;
  std::optional<std::pair<std::string, std::string>> lastSyncUser;
  uint16_t currentUser = 1;
  uint8_t isAdmin = 1;
  uint8_t staleRecord = 1;
  COrlaSysVersion version{1, 0, 0, 0};
  std::string licenseNumber;
  std::string serialNo;
  std::optional<std::string> startupDir = std::string("/");
  std::map<BaseDirectory, std::string> directories;
  std::vector<unsigned char> key;
  std::optional<int32_t> keyLengthOverride;
  bool keyCleared = false;
};

HostState& State();

// Records a received call (source "host").
void Journal(const char* operation, std::string detail = {});

// What a kFailWithJunk fault leaves in an output area of `size` bytes: `junk`, cut to fit and
// zero-terminated. Does nothing for a null or empty area.
void WriteJunk(const std::string& junk, void* area, std::size_t size);

// Counts an output area of `size` bytes that arrives holding a byte other than zero.
void NoteArrivingArea(const void* area, std::size_t size);
// True when output areas are to be left unwritten (SetOutputAreasLeftUnwritten).
bool OutputAreasLeftUnwritten();
// Both of the above back to their state after Reset.
void ResetOutputAreas();

// A call without output areas: a kFailWithJunk fault fails it as a kFail fault does.
struct NoOutputs {
  void operator()(const std::string& /*junk*/) const {}
};

// How every host call begins: journals the call (with `detail`) and asks the fault point about
// `operation`. True when the call is to report failure; a kFailWithJunk fault has then handed
// its text to `spoil`, which writes it into the call's outputs. A kRaise fault raises.
template <typename Spoil = NoOutputs>
bool CallFails(const char* operation, std::string detail = {}, Spoil spoil = {}) {
  Journal(operation, std::move(detail));
  std::optional<std::string> junk;
  if (!Faults().ShouldFail(operation, junk)) return false;
  if (junk) spoil(*junk);
  return true;
}

// A host call answered from the host state: CallFails, then `failed` when the call is to fail,
// else what `body` answers from the state, under the state's lock.
template <typename Body, typename Answer = std::invoke_result_t<Body&, HostState&>>
Answer StateCall(const char* operation, std::string detail, std::type_identity_t<Answer> failed,
                 Body body) {
  if (CallFails(operation, std::move(detail))) return failed;
  std::lock_guard lock(State().mutex);
  return body(State());
}

// The same for a call that answers nothing: a fault leaves the state as it is.
template <typename Body>
void StateCall(const char* operation, std::string detail, Body body) {
  if (CallFails(operation, std::move(detail))) return;
  std::lock_guard lock(State().mutex);
  body(State());
}

// Hands the error being handled, which `subscriber` let into a delivery of `kind`, to the
// handler set with SetDeliveryErrorHandler (nothing when none is set). Never raises.
void ReportSubscriberError(NotificationKind kind, CNotificationBase& subscriber) noexcept;

// Delivers `kind` to every object subscribed when the delivery begins.
void DeliverNotification(NotificationKind kind, const void* data);

}  // namespace standins::host::detail
