// Stand-in company files: SQLite databases holding the system-information entries and the
// per-user preferences, the active-file manager and the preference store.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "Cipher.h"
#include "HostState.h"
#include "TandemUtils/platform/DBPreferences.h"

namespace standins::host::detail {
namespace {

// Gives two lowercase digits per byte, so 6 bytes make 12 characters. It throws when the generator
// fails, so no predictable name or password is ever handed out.
std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (!cipher::RandomBytes(raw.data(), raw.size())) {
    throw std::runtime_error("no random bytes available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : raw) {
    // The high half comes first: 0xAF becomes "af".
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  return text;
}

// A prepared statement that finalizes itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    // The destructor does not run after this throw, but nothing leaks, because SQLite sets the
    // statement to null when preparing fails.
    if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("company file: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() { return m_stmt; }
  // Parameter indexes start at 1, while the column numbers passed to Blob start at 0.
  void Bind(int index, int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }
  void Bind(int index, const std::string& value) {
    // Text is bound as a blob for writes and lookups alike; SQLite never treats a blob and a text
    // value as equal, so mixing the two would miss rows. SQLITE_TRANSIENT makes SQLite copy the
    // bytes, so value may be a temporary.
    sqlite3_bind_blob(m_stmt, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
  }
  // True means a row is ready to read, false that the statement has finished. Anything else, such
  // as a lock still held after the busy timeout, is thrown.
  bool Step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("company file: ") +
                             sqlite3_errmsg(sqlite3_db_handle(m_stmt)));
  }
  std::string Blob(int column) {
    const void* data = sqlite3_column_blob(m_stmt, column);
    int size = sqlite3_column_bytes(m_stmt, column);
    // SQLite returns a null pointer for a zero-length blob, which becomes an empty string here.
    // The bytes are copied because the pointer dies with the next step or finalize.
    return data != nullptr ? std::string(static_cast<const char*>(data), size) : std::string();
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace

// The state is built on first use, and the language makes that first call thread-safe. Its fields
// still need State().mutex.
HostState& State() {
  static HostState state;
  return state;
}

void Journal(const char* operation, std::string detail) {
  CallJournal::Global().Record("host", operation, std::move(detail));
}

namespace {
// These two are atomic so that they can be read and changed without taking State().mutex.
std::atomic<std::size_t> g_areasNotZero{0};
std::atomic<bool> g_leaveAreasUnwritten{false};
}  // namespace

void NoteArrivingArea(const void* area, std::size_t size) {
  if (area == nullptr) return;
  const auto* bytes = static_cast<const unsigned char*>(area);
  // Counts areas, not bytes: an area with one or with fifty non-zero bytes adds 1. Up to size
  // bytes are read, so the whole area must be readable.
  if (std::any_of(bytes, bytes + size, [](unsigned char b) { return b != 0; })) ++g_areasNotZero;
}

bool OutputAreasLeftUnwritten() { return g_leaveAreasUnwritten; }

void ResetOutputAreas() {
  g_areasNotZero = 0;
  g_leaveAreasUnwritten = false;
}

void WriteJunk(const std::string& junk, void* area, std::size_t size) {
  // A size of 0 has to leave here, since size - 1 would wrap around to a huge length.
  if (area == nullptr || size == 0) return;
  // Long junk is cut to leave room for the terminator: 10 characters into an area of 4 give 3
  // characters and a zero byte.
  const std::size_t length = std::min(junk.size(), size - 1);
  std::memcpy(area, junk.data(), length);
  static_cast<char*>(area)[length] = '\0';
}

namespace {

// A new company file is created owner-only before SQLite sees it, whatever the umask; SQLite
// gives its journal the same mode. An existing file keeps its mode. (On Windows the file takes
// its folder's access rules.)
void CreateOwnerOnlyIfMissing(const std::string& path) {
#if defined(_WIN32)
  static_cast<void>(path);
#else
  // SQLite keeps these two on its own terms; creating a file first would leave a stray one named
  // ":memory:" on disk.
  if (path.empty() || path == ":memory:") return;
  // O_EXCL makes the call fail when the file exists, which is how an existing file keeps its mode.
  // Failures are not reported here, because SQLite's own open follows and raises its error.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) {
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
  }
#endif
}

}  // namespace

CompanyFile::CompanyFile(const std::string& path) : m_path(path) {
  CreateOwnerOnlyIfMissing(path);
  // The host's path in SQLite's form (UTF-8 on Windows); the host keeps its own text.
  const std::string fileName = SqliteFileName(path);
  // An empty result for a non-empty path means the conversion failed. Passed on, the empty name
  // would make SQLite open a temporary database in place of the requested file.
  if (fileName.empty() && !path.empty()) {
    throw std::runtime_error("cannot open company file " + path +
                             ": the path is not text in the code page");
  }
  if (sqlite3_open_v2(fileName.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails, and the message lives in it.
    // The text is therefore copied before the connection is closed.
    std::string error = m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory";
    sqlite3_close(m_db);
    m_db = nullptr;
    throw std::runtime_error("cannot open company file " + path + ": " + error);
  }
  // A statement that meets another connection's lock keeps trying for up to 5 seconds before it
  // fails.
  sqlite3_busy_timeout(m_db, 5000);
  // A file that is not a company file opens but has no tables to make; the constructor then
  // raises, so the destructor will not run and the connection is closed here.
  try {
    // SQLite reads the file only when a statement needs it, so a file of another format is first
    // noticed here and not at the open above.
    Exec("CREATE TABLE IF NOT EXISTS sysinfo (tag INTEGER PRIMARY KEY, value BLOB NOT NULL)");
    Exec(
        "CREATE TABLE IF NOT EXISTS preferences (user INTEGER NOT NULL, name BLOB NOT NULL, "
        "value BLOB NOT NULL, PRIMARY KEY (user, name))");
  } catch (const std::exception& error) {
    Close();
    throw std::runtime_error("cannot open company file " + path + ": " + error.what());
  }
}

CompanyFile::~CompanyFile() { Close(); }

// May be called repeatedly: the handle becomes null after the first close, so the destructor does
// nothing for a file that CloseCompanyFile has already closed.
void CompanyFile::Close() {
  if (m_db != nullptr) {
    sqlite3_close(m_db);
    m_db = nullptr;
  }
}

void CompanyFile::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(Db(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied and freed before the throw.
    std::string text = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("company file: " + text);
  }
}

// Statements take their connection from here, so using a closed file raises a logic_error and does
// not pass SQLite a null handle.
sqlite3* CompanyFile::Db() {
  if (m_db == nullptr) throw std::logic_error("the company file is closed");
  return m_db;
}

std::optional<std::string> CompanyFile::ReadSys(SysInfoTag tag) {
  Statement stmt(Db(), "SELECT value FROM sysinfo WHERE tag = ?");
  stmt.Bind(1, static_cast<int64_t>(tag));
  // No row gives nullopt, which keeps a missing entry apart from one stored as an empty string.
  if (!stmt.Step()) return std::nullopt;
  return stmt.Blob(0);
}

void CompanyFile::WriteSys(SysInfoTag tag, const std::string& value) {
  // The tag is the primary key, so writing it again replaces the old row and there is never more
  // than one value per tag.
  Statement stmt(Db(), "INSERT OR REPLACE INTO sysinfo (tag, value) VALUES (?, ?)");
  stmt.Bind(1, static_cast<int64_t>(tag));
  stmt.Bind(2, value);
  stmt.Step();
}

void CompanyFile::EraseSys(SysInfoTag tag) {
  Statement stmt(Db(), "DELETE FROM sysinfo WHERE tag = ?");
  stmt.Bind(1, static_cast<int64_t>(tag));
  stmt.Step();
}

std::optional<std::string> CompanyFile::ReadPreference(uint16_t userId, const std::string& name) {
  Statement stmt(Db(), "SELECT value FROM preferences WHERE user = ? AND name = ?");
  stmt.Bind(1, userId);
  stmt.Bind(2, name);
  if (!stmt.Step()) return std::nullopt;
  return stmt.Blob(0);
}

// True is the only value returned; a failed write leaves as an exception from Statement. The key
// is the pair of user and name, so users do not overwrite each other's entries.
bool CompanyFile::WritePreference(uint16_t userId, const std::string& name,
                                  const std::string& value) {
  Statement stmt(Db(), "INSERT OR REPLACE INTO preferences (user, name, value) VALUES (?, ?, ?)");
  stmt.Bind(1, userId);
  stmt.Bind(2, name);
  stmt.Bind(3, value);
  stmt.Step();
  return true;
}

const char* CompanyFile::GetCompanyFilePath() {
  if (CallFails("GetCompanyFilePath") || !IsOpen()) return nullptr;
  // The pointer leads into this object's own string; the caller must not free it.
  return m_path.c_str();
}

Status CompanyFile::GetSysEntry(SysInfoTag tag, char* buffer, uint32_t size) {
  // The area is examined before CallFails, whose callback may fill it with junk and so spoil the
  // count.
  NoteArrivingArea(buffer, size);
  if (CallFails("GetSysEntry", "tag=" + std::to_string(static_cast<int>(tag)),
                [&](const std::string& junk) { WriteJunk(junk, buffer, size); })) {
    return Status(kFailed);
  }
  if (!IsOpen()) return Status(kClosed);
  if (buffer == nullptr || size == 0) return Status(kFailed);
  std::optional<std::string> value = ReadSys(tag);
  if (!value) return Status(kNotFound);
  // Reports success with the buffer untouched. It comes after the lookup, so a missing tag still
  // answers kNotFound.
  if (OutputAreasLeftUnwritten()) return Status();
  bool fillsWholeArea;
  {
    // The flag is copied under the lock, which is released before the buffer is filled.
    std::lock_guard lock(State().mutex);
    fillsWholeArea = State().fillsWholeArea;
  }
  // Strictly less, because the terminator needs a byte too. A value of 4 characters fits an area
  // of 5; in an area of 4 it is cut to 3 plus the zero byte, or fills all 4 without one when
  // fillsWholeArea is set. Each case returns success, so the status does not tell of a cut.
  if (value->size() < size) {
    std::memcpy(buffer, value->data(), value->size());
    buffer[value->size()] = '\0';
  } else if (fillsWholeArea) {
    std::memcpy(buffer, value->data(), size);
  } else {
    std::memcpy(buffer, value->data(), size - 1);
    buffer[size - 1] = '\0';
  }
  return Status();
}

// The transaction only shows up in the detail text; the write itself goes straight to the
// database.
Status CompanyFile::SetSysEntry(SysInfoTag tag, const char* value, DMTransaction* transaction) {
  if (CallFails("SetSysEntry", "tag=" + std::to_string(static_cast<int>(tag)) +
                                   (transaction == nullptr ? "" : " transaction"))) {
    return Status(kFailed);
  }
  if (!IsOpen()) return Status(kClosed);
  if (value == nullptr) return Status(kFailed);
  // The value of this tag is registered as a secret before it is stored.
  if (tag == SysInfoTag::RealmToBeUsedForSetup) SecretRegistry::Global().Register(value);
  WriteSys(tag, value);
  return Status();
}

Status CompanyFile::CreateSyncUser(TString& userId, TString& password) {
  if (CallFails("CreateSyncUser", {}, [&](const std::string& junk) {
        userId = junk.c_str();
        password = junk.c_str();
      })) {
    return Status(kFailed);
  }
  if (!IsOpen()) return Status(kClosed);
  // The name ends in 12 random hex digits, and the password below has 32.
  std::string id = "tandem_sync_" + RandomHex(6);
  std::string secret = RandomHex(16);
  SecretRegistry::Global().Register(secret);
  userId = id.c_str();
  password = secret.c_str();
  std::lock_guard lock(State().mutex);
  // The strings are moved only now, after userId and password have been filled from them.
  State().lastSyncUser = std::make_pair(std::move(id), std::move(secret));
  return Status();
}

namespace {

// The lock covers the lookup alone, not the caller's later use of the file.
CompanyFile& RequireOpenFile() {
  std::lock_guard lock(State().mutex);
  if (State().active == nullptr) throw std::logic_error("no company file is open");
  return *State().active;
}

CompanyFile* ActiveFile() {
  std::lock_guard lock(State().mutex);
  return State().active;
}

uint16_t CurrentUser() {
  std::lock_guard lock(State().mutex);
  return State().currentUser;
}

}  // namespace
}  // namespace standins::host::detail

namespace standins::host {

using detail::State;

void OpenCompanyFile(const std::string& path) {
  {
    std::lock_guard lock(State().mutex);
    if (State().active != nullptr) throw std::logic_error("a company file is already open");
  }
  // The file is opened before any state changes, so if the constructor throws, no file becomes
  // active.
  auto file = std::make_unique<detail::CompanyFile>(path);
  {
    std::lock_guard lock(State().mutex);
    // The raw pointer must be taken before the move below, which leaves file null. State().files
    // owns the object and active merely points at it.
    State().active = file.get();
    State().files.push_back(std::move(file));
    State().keyCleared = false;  // the host supplies its key again for the opened file
  }
  CNotifyDataOpenSystem data;
  data.companyFilePath = State().active->Path().c_str();
  // Delivered after the lock is released, since receivers may call functions that take
  // State().mutex, such as ActiveFile.
  detail::DeliverNotification(NotificationKind::CompanyFileOpened, &data);
}

void CloseCompanyFile() {
  detail::CompanyFile* file = detail::ActiveFile();
  // Closing with no file open does nothing and sends no notification.
  if (file == nullptr) return;
  CNotifyDataCloseSystem data;
  data.companyFilePath = file->Path().c_str();
  // Sent while the database is still open, so receivers can read and write entries one last time.
  detail::DeliverNotification(NotificationKind::CompanyFileClosing, &data);
  std::lock_guard lock(State().mutex);
  // Only the connection goes; this function leaves the object in State().files. A caller still
  // holding the pointer gets kClosed from GetSysEntry rather than touching freed memory.
  file->Close();
  if (State().active == file) State().active = nullptr;
}

bool IsCompanyFileOpen() { return detail::ActiveFile() != nullptr; }

// This and the next four functions go straight to the database without passing through CallFails,
// and they throw a logic_error when no file is open.
void PutSysEntry(SysInfoTag tag, const std::string& value) {
  detail::RequireOpenFile().WriteSys(tag, value);
}
void EraseSysEntry(SysInfoTag tag) { detail::RequireOpenFile().EraseSys(tag); }
std::optional<std::string> SysEntry(SysInfoTag tag) {
  return detail::RequireOpenFile().ReadSys(tag);
}
// The user is given explicitly here, whereas DBPreferences works with State().currentUser.
void PutPreference(uint16_t userId, const std::string& name, const std::string& value) {
  detail::RequireOpenFile().WritePreference(userId, name, value);
}
std::optional<std::string> Preference(uint16_t userId, const std::string& name) {
  return detail::RequireOpenFile().ReadPreference(userId, name);
}

void SetOutputAreasLeftUnwritten(bool enabled) { detail::g_leaveAreasUnwritten = enabled; }
// Counts since the last ResetOutputAreas, over the company file and encryption calls together.
std::size_t OutputAreasNotZeroOnArrival() { return detail::g_areasNotZero; }

// Affects GetSysEntry only; the encryption functions have their own switch,
// SetCryptoFillsWholeArea.
void SetSysEntryFillsWholeArea(bool enabled) {
  std::lock_guard lock(State().mutex);
  State().fillsWholeArea = enabled;
}

// Hands out a copy made under the lock, or nullopt if no sync user has been recorded.
std::optional<std::pair<std::string, std::string>> LastSyncUser() {
  std::lock_guard lock(State().mutex);
  return State().lastSyncUser;
}

}  // namespace standins::host

// Every call returns the same static object, so the reference stays valid after the call.
const Status& Status::GetFailed() noexcept {
  static const Status failed(standins::host::detail::kFailed);
  return failed;
}

// Null means either a call made to fail or no open file; the caller cannot tell which.
IDBFileMgr* DBManager::GetActiveFileMgr() {
  if (standins::host::detail::CallFails("GetActiveFileMgr")) return nullptr;
  return standins::host::detail::ActiveFile();
}

Status DBPreferences::SetUserDBPreference(const TString& name, const TString& value) {
  using namespace standins::host::detail;
  if (CallFails("SetUserDBPreference", std::string("name=") + name.c_str())) {
    return Status(kFailed);
  }
  CompanyFile* file = ActiveFile();
  if (file == nullptr || !file->IsOpen()) return Status(kClosed);
  // Entries that hold tokens or (encrypted) credentials carry secrets.
  const std::string entry = name.c_str();
  // The search is case-sensitive and matches anywhere in the name: "MY_TOKEN_2" counts, "my_token"
  // does not.
  if (entry.find("TOKEN") != std::string::npos || entry.find("CREDENTIALS") != std::string::npos) {
    standins::SecretRegistry::Global().Register(value.c_str());
  }
  // The value passes through c_str(), so it is stored only up to its first zero byte.
  file->WritePreference(CurrentUser(), entry, value.c_str());
  return Status();
}

Status DBPreferences::GetUserDBPreference(const TString& name, TString& value) {
  using namespace standins::host::detail;
  if (CallFails("GetUserDBPreference", std::string("name=") + name.c_str(),
                [&](const std::string& junk) { value = junk.c_str(); })) {
    return Status(kFailed);
  }
  CompanyFile* file = ActiveFile();
  if (file == nullptr || !file->IsOpen()) return Status(kClosed);
  std::optional<std::string> stored = file->ReadPreference(CurrentUser(), name.c_str());
  // The caller's value is left as it was when the current user has no such entry.
  if (!stored) return Status(kNotFound);
  value = stored->c_str();
  return Status();
}
