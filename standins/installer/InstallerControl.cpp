// The installer stand-in's shared state: the record file (SQLite), the fault point and the last
// received record block.
#include "standins/InstallerControl.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "RecordFolder.h"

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

// Written to standard error, where an operator sees why the store answers failure. Never a
// record's content: only the path and what is wrong with it.
void Refuse(const std::string& reason) {
  std::fprintf(stderr, "installer stand-in: records refused: %s\n", reason.c_str());
}

// Waits for another connection's lock in steps of a millisecond, up to kBusyTimeoutMs from the
// first attempt; `since` holds when that was. SQLite's own busy timeout sleeps up to 100 ms at a
// time, long enough for processes that use the file in quick succession to take the lock again
// and again while the sleeper is away.
int WaitBriefly(void* since, int attempts) {
  auto& start = *static_cast<std::chrono::steady_clock::time_point*>(since);
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) start = now;
  if (now - start >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The statement, prepared on `db`, with the table created first where the file has none yet
// (new, or left so by a process killed before it made it); a file that has its table costs no
// statement more.
Statement Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  int prepared = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  if (prepared == SQLITE_ERROR && std::strstr(sqlite3_errmsg(db), "no such table") != nullptr &&
      Exec(db, kSchema)) {
    prepared = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  }
  if (prepared != SQLITE_OK) return nullptr;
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

struct RecordFile::Connection {
  RecordPlace place;  // its guard is kept as long as the connection
  Database db;
  std::chrono::steady_clock::time_point waitingSince;  // for WaitBriefly
};

RecordFile::RecordFile(std::unique_ptr<Connection> connection)
    : m_connection(std::move(connection)) {}
RecordFile::~RecordFile() = default;

std::unique_ptr<RecordFile> RecordFile::Open(const std::filesystem::path& directory) {
  std::string refusal;
  std::optional<RecordPlace> place = CheckRecordPlace(directory, kRecordFileName, refusal);
  if (!place) {
    Refuse(refusal);
    return nullptr;
  }
  sqlite3* raw = nullptr;
  // SQLite takes file names as UTF-8 (on POSIX systems the path's own bytes). NOFOLLOW: the
  // file checked is the file opened, also if it were replaced by a link after the check.
  const std::u8string name = place->file.u8string();
  const int opened = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  auto connection = std::make_unique<Connection>(Connection{std::move(*place), Database(raw), {}});
  sqlite3* db = connection->db.get();
  if (opened != SQLITE_OK) return nullptr;
  sqlite3_busy_handler(db, WaitBriefly, &connection->waitingSince);
  // A rollback journal (SQLite's default, removed at each commit), every commit synced before it
  // is answered: a crash leaves the last committed state. The setting is the connection's own.
  // A write-ahead log costs more here: a store's connection is as a rule the file's only one
  // and closes with the store, so either it writes the log back into the file as it closes
  // (one sync more per save) or the log is kept and the next connection must read it all again.
  if (!Exec(db, "PRAGMA synchronous=FULL")) return nullptr;
  return std::unique_ptr<RecordFile>(new RecordFile(std::move(connection)));
}

bool RecordFile::Put(const std::string& licenseNumber, const std::string& userId,
                     const Record& record) {
  Statement statement =
      Prepare(m_connection->db.get(),
              "INSERT OR REPLACE INTO oauth_records VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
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

std::optional<Record> RecordFile::Get(const std::string& licenseNumber, const std::string& userId) {
  Statement statement = Prepare(m_connection->db.get(),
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

bool RecordFile::Erase(const std::string& licenseNumber, const std::string& userId) {
  Statement statement = Prepare(
      m_connection->db.get(), "DELETE FROM oauth_records WHERE license_number = ? AND user_id = ?");
  return statement && Bind(statement.get(), 1, licenseNumber) && Bind(statement.get(), 2, userId) &&
         sqlite3_step(statement.get()) == SQLITE_DONE;
}

std::optional<std::size_t> RecordFile::Count() {
  Statement statement = Prepare(m_connection->db.get(), "SELECT COUNT(*) FROM oauth_records");
  if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
  return static_cast<std::size_t>(sqlite3_column_int64(statement.get(), 0));
}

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
  return RecordFile::Open(directory) != nullptr;
}

bool PutRecord(const std::filesystem::path& directory, const std::string& licenseNumber,
               const std::string& userId, const Record& record) {
  const auto file = RecordFile::Open(directory);
  return file && file->Put(licenseNumber, userId, record);
}

std::optional<Record> GetRecord(const std::filesystem::path& directory,
                                const std::string& licenseNumber, const std::string& userId) {
  const auto file = RecordFile::Open(directory);
  return file ? file->Get(licenseNumber, userId) : std::nullopt;
}

bool EraseRecord(const std::filesystem::path& directory, const std::string& licenseNumber,
                 const std::string& userId) {
  const auto file = RecordFile::Open(directory);
  return file && file->Erase(licenseNumber, userId);
}

std::optional<std::size_t> RecordCount(const std::filesystem::path& directory) {
  const auto file = RecordFile::Open(directory);
  return file ? file->Count() : std::nullopt;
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
