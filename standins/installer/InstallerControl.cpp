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

// Write-ahead logging: a commit syncs the log alone, not a journal and the file; readers do not
// wait for a writer. The log and its index live beside the file, in the checked folder.
constexpr char kJournalMode[] = "PRAGMA journal_mode=WAL";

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

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Sets a file without the table up: WAL mode, then the table, so a file with the table is in
// WAL mode. Both statements are harmless when repeated, by a process that finds the file as one
// killed in the middle of this left it, or by several processes at once. While several
// processes set up a new file together, SQLite may answer busy at once instead of waiting in
// its busy handler, so this waits for the lock itself, as long as the busy timeout.
bool SetUp(sqlite3* db) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    if (Exec(db, kJournalMode) && Exec(db, kSchema)) return true;
    if ((sqlite3_errcode(db) & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The statement, prepared on `db`, the file set up first where it has no table yet (new, or
// left so by a killed process); a file that has its table costs no statement more.
Statement Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  int prepared = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  if (prepared == SQLITE_ERROR && std::strstr(sqlite3_errmsg(db), "no such table") != nullptr &&
      SetUp(db)) {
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
  Database db(raw);
  if (opened != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // Every commit synced before it is answered: a crash leaves the last committed state. The
  // setting is the connection's own; the journal mode and the table are the file's (Prepare).
  if (!Exec(db.get(), "PRAGMA synchronous=FULL")) return nullptr;
  // Closing leaves the log for the next connection instead of writing it back into the file and
  // removing it: no closing connection takes the file's exclusive lock, which SQLite lets other
  // processes meet without waiting, and a store pays no extra sync when it is released. The log
  // is written back once it reaches SQLite's automatic checkpoint size.
  if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  return std::unique_ptr<RecordFile>(
      new RecordFile(std::make_unique<Connection>(Connection{std::move(*place), std::move(db)})));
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
  sqlite3* db = m_connection->db.get();
  Statement statement =
      Prepare(db, "DELETE FROM oauth_records WHERE license_number = ? AND user_id = ?");
  if (!statement || !Bind(statement.get(), 1, licenseNumber) || !Bind(statement.get(), 2, userId) ||
      sqlite3_step(statement.get()) != SQLITE_DONE) {
    return false;
  }
  // SQLite overwrites a removed record's cells (secure delete), but the log still holds the
  // pages as they were before. They are written back and the log emptied now, where no other
  // connection is reading or writing; where one is, the removal does not wait for it and the
  // log is emptied by a later removal or when SQLite starts it over after a checkpoint.
  sqlite3_busy_timeout(db, 0);
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return true;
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
