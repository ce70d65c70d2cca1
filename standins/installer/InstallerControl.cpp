// The installer stand-in's shared state: the record file (SQLite), the fault point and the last
// received record block.
#include "standins/InstallerControl.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "OwnerOnlyFile.h"

namespace standins::installer {
namespace {

constexpr int kBusyTimeoutMs = 10000;

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS oauth_records("
    " license_number BLOB NOT NULL, user_id BLOB NOT NULL,"
    " consumer_key BLOB NOT NULL, consumer_secret BLOB NOT NULL,"
    " access_token BLOB NOT NULL, access_secret BLOB NOT NULL,"
    " oath_id BLOB NOT NULL, oauth_source BLOB NOT NULL,"
    " PRIMARY KEY (license_number, user_id))";

struct ArmedAnswer {
  AnswerRule rule;
  int seen = 0;
  bool spent = false;
};

struct SharedState {
  std::mutex mutex;
  std::optional<Block> lastSavedBlock;
  std::vector<ArmedAnswer> answers;
};

SharedState& State() {
  static SharedState state;
  return state;
}

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A connection to the record file of `directory`, with its table; null on failure.
Database Open(const std::filesystem::path& directory) {
  if (directory.empty()) return nullptr;
  if (!CreateOwnerOnlyDirectories(directory)) return nullptr;
  const std::filesystem::path path = RecordFilePath(directory);
  if (!CreateOwnerOnly(path)) return nullptr;

  sqlite3* raw = nullptr;
  // SQLite takes file names as UTF-8 (on POSIX systems the path's own bytes).
  const std::u8string name = path.u8string();
  const int opened = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw,
                                     SQLITE_OPEN_READWRITE, nullptr);
  Database db(raw);
  if (opened != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // A rollback journal synced at every commit: a crash leaves the last committed state.
  if (sqlite3_exec(db.get(), "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  return db;
}

Statement Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  return Statement(raw);
}

// Binds text as a blob: 8-bit text in any code page, stored byte for byte. An empty value
// stays an empty blob, not NULL.
bool Bind(sqlite3_stmt* statement, int index, const std::string& value) {
  return sqlite3_bind_blob(statement, index, value.data() != nullptr ? value.data() : "",
                           static_cast<int>(value.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

std::string Column(sqlite3_stmt* statement, int index) {
  const void* bytes = sqlite3_column_blob(statement, index);
  const int size = sqlite3_column_bytes(statement, index);
  if (bytes == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

}  // namespace

FaultPoint& Faults() {
  static FaultPoint faults("installer");
  return faults;
}

void Reset() {
  Faults().Reset();
  SharedState& state = State();
  std::lock_guard lock(state.mutex);
  state.lastSavedBlock.reset();
  state.answers.clear();
}

void SetAnswer(AnswerRule rule) {
  SharedState& state = State();
  std::lock_guard lock(state.mutex);
  state.answers.push_back({std::move(rule)});
}

std::optional<int> TakeAnswer(std::string_view entry) {
  SharedState& state = State();
  std::lock_guard lock(state.mutex);
  ArmedAnswer* firing = nullptr;
  for (auto& armed : state.answers) {
    if (armed.spent || (armed.rule.entry != "*" && armed.rule.entry != entry)) continue;
    if (armed.seen++ < armed.rule.skipCalls) continue;
    if (firing == nullptr) firing = &armed;
  }
  if (firing == nullptr) return std::nullopt;
  if (!firing->rule.persistent) firing->spent = true;
  return firing->rule.value;
}

std::filesystem::path RecordFilePath(const std::filesystem::path& directory) {
  return directory / kRecordFileName;
}

bool PrepareRecordFile(const std::filesystem::path& directory) {
  return Open(directory) != nullptr;
}

bool PutRecord(const std::filesystem::path& directory, const std::string& licenseNumber,
               const std::string& userId, const Record& record) {
  Database db = Open(directory);
  if (!db) return false;
  Statement statement =
      Prepare(db.get(), "INSERT OR REPLACE INTO oauth_records VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!statement) return false;
  const std::string* values[] = {&licenseNumber,      &userId,
                                 &record.consumerKey, &record.consumerSecret,
                                 &record.accessToken, &record.accessSecret,
                                 &record.oathId,      &record.oauthSource};
  for (int i = 0; i < 8; ++i) {
    if (!Bind(statement.get(), i + 1, *values[i])) return false;
  }
  return sqlite3_step(statement.get()) == SQLITE_DONE;
}

std::optional<Record> GetRecord(const std::filesystem::path& directory,
                                const std::string& licenseNumber, const std::string& userId) {
  Database db = Open(directory);
  if (!db) return std::nullopt;
  Statement statement = Prepare(db.get(),
                                "SELECT consumer_key, consumer_secret, access_token, access_secret,"
                                " oath_id, oauth_source FROM oauth_records"
                                " WHERE license_number = ? AND user_id = ?");
  if (!statement || !Bind(statement.get(), 1, licenseNumber) || !Bind(statement.get(), 2, userId) ||
      sqlite3_step(statement.get()) != SQLITE_ROW) {
    return std::nullopt;
  }
  sqlite3_stmt* row = statement.get();
  return Record{Column(row, 0), Column(row, 1), Column(row, 2),
                Column(row, 3), Column(row, 4), Column(row, 5)};
}

bool EraseRecord(const std::filesystem::path& directory, const std::string& licenseNumber,
                 const std::string& userId) {
  Database db = Open(directory);
  if (!db) return false;
  Statement statement =
      Prepare(db.get(), "DELETE FROM oauth_records WHERE license_number = ? AND user_id = ?");
  return statement && Bind(statement.get(), 1, licenseNumber) && Bind(statement.get(), 2, userId) &&
         sqlite3_step(statement.get()) == SQLITE_DONE;
}

std::optional<std::size_t> RecordCount(const std::filesystem::path& directory) {
  Database db = Open(directory);
  if (!db) return std::nullopt;
  Statement statement = Prepare(db.get(), "SELECT COUNT(*) FROM oauth_records");
  if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
  return static_cast<std::size_t>(sqlite3_column_int64(statement.get(), 0));
}

std::optional<Block> LastSavedBlock() {
  SharedState& state = State();
  std::lock_guard lock(state.mutex);
  return state.lastSavedBlock;
}

void NoteSavedBlock(const void* block) {
  Block copy{};
  std::memcpy(copy.data(), block, copy.size());
  SharedState& state = State();
  std::lock_guard lock(state.mutex);
  state.lastSavedBlock = copy;
}

}  // namespace standins::installer
