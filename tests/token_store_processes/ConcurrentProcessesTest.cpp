// The token store used by eight processes at once through the stand-in installer module: each
// saves, reads and removes records of its own and records that all of them share, one store
// object per operation as the identity cache uses it. Every value names its pair, writer and
// sequence number and carries a checksum, so a torn or misplaced record shows. Each process logs
// every operation with its start and end time into shared memory; afterwards every read and
// the final record of every pair must be explained by a write that may have been the latest
// one at that moment, and the record file must still be owner-only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "standins/HostControl.h"
#include "standins/InstallerControl.h"
#include "standins/TraceControl.h"
#include "support/ScratchDir.h"
#include "support/TandemTest.h"

namespace {

using DataSyncUtils::CPersistentAuthToken;

constexpr int kProcesses = 8;
constexpr int kOperationsPerProcess = 150;
// Each process stops early when its time is up; the test waits this long for all of them.
constexpr std::chrono::seconds kProcessTimeLimit{30};
constexpr std::chrono::seconds kWaitLimit{60};

// The (licence, user) pairs: three that every process uses (one user id under both licence
// numbers), then two of each process's own.
struct Pair {
  std::string license;
  std::string user;
};
constexpr int kSharedPairs = 3;
constexpr int kOwnPairsPerProcess = 2;
constexpr int kPairCount = kSharedPairs + kProcesses * kOwnPairsPerProcess;

Pair PairAt(int index) {
  if (index == 0) {
    return {"LIC-A", "shared-1"};
  }
  if (index == 1) {
    return {"LIC-A", "shared-2"};
  }
  if (index == 2) {
    return {"LIC-B", "shared-1"};
  }
  const int process = (index - kSharedPairs) / kOwnPairsPerProcess;
  const bool second = (index - kSharedPairs) % kOwnPairsPerProcess != 0;
  return {second ? "LIC-B" : "LIC-A", "own-" + std::to_string(process)};
}

int PairOfProcess(int process, int choice) {
  return choice < kSharedPairs
             ? choice
             : kSharedPairs + process * kOwnPairsPerProcess + (choice - kSharedPairs);
}

// --- Self-checking values ---

// The identity of one save: which pair, which process, which of its operations.
struct Stamp {
  int pair = -1;
  int writer = -1;
  int sequence = -1;
  bool operator==(const Stamp&) const = default;
};

constexpr std::array<const char*, 5> kFieldNames = {"ConsumerKey", "ConsumerSecret", "AccessToken",
                                                    "AccessSecret", "OathId"};

uint32_t Checksum(const std::string& text) {  // FNV-1a
  uint32_t hash = 2166136261u;
  for (const char c : text) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return hash;
}

// "p<pair>.w<writer>.s<sequence>.<field>.<filler>#<checksum>", of a length that varies with the
// save and always fits a record field.
std::string FieldValue(const Stamp& stamp, int field) {
  std::string text = "p" + std::to_string(stamp.pair) + ".w" + std::to_string(stamp.writer) + ".s" +
                     std::to_string(stamp.sequence) + "." + kFieldNames[field] + ".";
  text.append(100 + (stamp.sequence * 37 + field * 11) % 110, static_cast<char>('a' + field));
  char sum[16];
  std::snprintf(sum, sizeof sum, "#%08x", Checksum(text));
  return text + sum;
}

// The stamp of a field written by FieldValue; nullopt when the text is not such a value.
std::optional<Stamp> ParseField(const std::string& text, int field) {
  const std::size_t hash = text.rfind('#');
  if (hash == std::string::npos) {
    return std::nullopt;
  }
  Stamp stamp;
  if (std::sscanf(text.c_str(), "p%d.w%d.s%d.", &stamp.pair, &stamp.writer, &stamp.sequence) != 3 ||
      stamp.sequence < 0 || FieldValue(stamp, field) != text) {
    return std::nullopt;
  }
  return stamp;
}

// The stamp of a whole record of `pair`: every field from the same save of that pair, and the
// source application of every save. Nullopt when the record is torn, foreign or garbled.
std::optional<Stamp> ParseRecord(const std::array<std::string, 5>& fields,
                                 const std::string& source, int pair) {
  if (source != "ORLADESK") {
    return std::nullopt;
  }
  std::optional<Stamp> first = ParseField(fields[0], 0);
  if (!first || first->pair != pair) {
    return std::nullopt;
  }
  for (int field = 1; field < 5; ++field) {
    if (ParseField(fields[field], field) != first) {
      return std::nullopt;
    }
  }
  return first;
}

// --- The operation log in memory shared by all processes ---

enum class Kind : uint8_t { kSave, kRead, kRemove };
enum class Outcome : uint8_t { kOk, kNotFound, kFailed, kTorn };

struct Operation {
  Kind kind = Kind::kRead;
  Outcome outcome = Outcome::kFailed;
  int16_t pair = -1;
  int32_t readWriter = -1;  // a read that found a whole record: the save it shows
  int32_t readSequence = -1;
  int64_t startNs = 0;  // CLOCK_MONOTONIC, the same clock in every process
  int64_t endNs = 0;
};

struct ProcessLog {
  int32_t count;
  Operation operations[kOperationsPerProcess];
};

int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A read whose false result is not the library's "not found" message failed.
bool LastMessageIsNotFound() {
  const auto messages = standins::trace::Captured();
  return !messages.empty() && messages.back().level == standins::trace::Level::kInfo &&
         messages.back().text == u"PAT: User data not found.";
}

// One process's share of the work. Returns its exit status (0 unless it could not start).
int RunProcess(int process, int startSignal, ProcessLog& log) {
  char go = 0;
  if (::read(startSignal, &go, 1) != 0) {
    return 3;  // released when the parent closes the pipe
  }
  std::mt19937 random(static_cast<unsigned>(7919 * (process + 1)));
  const int64_t deadline =
      NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(kProcessTimeLimit).count();
  for (int sequence = 0; sequence < kOperationsPerProcess && NowNs() < deadline; ++sequence) {
    const int pair = PairOfProcess(process, static_cast<int>(random() % (kSharedPairs + 2)));
    const unsigned roll = random() % 100;
    Operation& op = log.operations[sequence];
    op = Operation{};
    op.kind = roll < 50 ? Kind::kSave : roll < 80 ? Kind::kRead : Kind::kRemove;
    op.pair = static_cast<int16_t>(pair);
    op.startNs = NowNs();
    const Pair address = PairAt(pair);
    standins::trace::Clear();
    {
      CPersistentAuthToken store;  // one store per operation, as the identity cache does
      const bool ready = store.Init();
      if (ready && op.kind == Kind::kSave) {
        const Stamp stamp{pair, process, sequence};
        if (store.SaveAuthTokenToFile(address.license, address.user, FieldValue(stamp, 0),
                                      FieldValue(stamp, 1), FieldValue(stamp, 2),
                                      FieldValue(stamp, 3), FieldValue(stamp, 4))) {
          op.outcome = Outcome::kOk;
        }
      } else if (ready && op.kind == Kind::kRemove) {
        if (store.RemoveAuthTokenFromFile(address.license, address.user)) {
          op.outcome = Outcome::kOk;
        }
      } else if (ready) {
        std::array<std::string, 5> fields;
        std::string source;
        if (store.ReadAuthTokenFromFile(address.license, address.user, fields[0], fields[1],
                                        fields[2], fields[3], fields[4], source)) {
          const std::optional<Stamp> stamp = ParseRecord(fields, source, pair);
          op.outcome = stamp ? Outcome::kOk : Outcome::kTorn;
          if (stamp) {
            op.readWriter = stamp->writer;
            op.readSequence = stamp->sequence;
          }
        } else if (LastMessageIsNotFound()) {
          op.outcome = Outcome::kNotFound;
        }
      }
    }
    op.endNs = NowNs();
    log.count = sequence + 1;
  }
  return 0;
}

// --- Checking the history ---

struct Timed {
  const Operation* op;
  int writer;
  int sequence;
};

// What a read saw, or the final state: the save with this stamp, or no record (nullopt).
using Observed = std::optional<Stamp>;

class History {
 public:
  explicit History(const ProcessLog* logs) {
    for (int process = 0; process < kProcesses; ++process) {
      for (int i = 0; i < logs[process].count; ++i) {
        const Operation& op = logs[process].operations[i];
        if (op.kind != Kind::kRead) {
          m_mutations[op.pair].push_back({&op, process, i});
        }
      }
    }
  }

  const std::vector<Timed>& Mutations(int pair) const { return m_mutations[pair]; }

  // Whether `observed` may be the state of `pair` for a read running from `startNs` to `endNs`:
  // some write producing it (a save with its stamp; for no record a removal, or the empty
  // start) began before the read ended, and no other write began after it ended and ended
  // before the read began, which would have replaced it for certain.
  bool Explains(int pair, const Observed& observed, int64_t startNs, int64_t endNs) const {
    const auto replacedBefore = [&](int64_t candidateEndNs, const Timed* candidate) {
      for (const Timed& other : m_mutations[pair]) {
        if (&other != candidate && other.op->startNs > candidateEndNs &&
            other.op->endNs < startNs) {
          return true;
        }
      }
      return false;
    };
    if (observed) {
      for (const Timed& write : m_mutations[pair]) {
        if (write.op->kind == Kind::kSave && write.writer == observed->writer &&
            write.sequence == observed->sequence) {
          return write.op->startNs < endNs && !replacedBefore(write.op->endNs, &write);
        }
      }
      return false;  // no such save of this pair was made
    }
    if (!replacedBefore(INT64_MIN, nullptr)) {
      return true;  // possibly nothing written yet
    }
    for (const Timed& write : m_mutations[pair]) {
      if (write.op->kind == Kind::kRemove && write.op->startNs < endNs &&
          !replacedBefore(write.op->endNs, &write)) {
        return true;
      }
    }
    return false;
  }

 private:
  std::array<std::vector<Timed>, kPairCount> m_mutations;
};

std::string Describe(const Observed& observed) {
  return observed ? "the save w" + std::to_string(observed->writer) + ".s" +
                        std::to_string(observed->sequence)
                  : std::string("no record");
}

mode_t PermissionsOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return 07777;
  }
  return info.st_mode & 07777;
}

bool RecordFileIntact(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  bool intact = false;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    intact = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
             sqlite3_step(check) == SQLITE_ROW &&
             std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
    sqlite3_finalize(check);
  }
  sqlite3_close(db);
  return intact;
}

class TokenStoreProcessesTest : public tandem_test::TandemTest {
 protected:
  void SetUp() override {
    TandemTest::SetUp();
    standins::host::SetStartupDir(std::string(TOKEN_STORE_INSTALLER_DIR) + "/");
    standins::host::SetDirectory(BaseDirectory::InstallerData, m_records.Text());
    void* shared = ::mmap(nullptr, sizeof(ProcessLog) * kProcesses, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    m_logs = static_cast<ProcessLog*>(shared);
  }
  void TearDown() override {
    if (m_logs != nullptr) {
      ::munmap(m_logs, sizeof(ProcessLog) * kProcesses);
    }
    TandemTest::TearDown();
  }

  // Starts the processes together and waits for them; kills any still running at the limit.
  void RunAllProcesses() {
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int process = 0; process < kProcesses; ++process) {
      const pid_t pid = ::fork();
      if (pid < 0) {
        for (const pid_t child : children) {
          ::kill(child, SIGKILL);
        }
        for (const pid_t child : children) {
          ::waitpid(child, nullptr, 0);
        }
        FAIL() << "fork failed";
      }
      if (pid == 0) {
        ::close(start[1]);
        ::_exit(RunProcess(process, start[0], m_logs[process]));
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // go

    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    for (const pid_t pid : children) {
      int status = 0;
      pid_t done = 0;
      while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "process " << pid << " was still running after " << kWaitLimit.count()
                      << " s";
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "process " << pid << " ended with status " << status;
      }
    }
  }

  tandem_test::ScratchDir m_records{"tandem-processes"};  // the installer library's records
  ProcessLog* m_logs = nullptr;
};

TEST_F(TokenStoreProcessesTest, EightProcessesLeaveTheLastWrittenRecordsWholeAndOwnerOnly) {
  const mode_t previousMask = ::umask(0);  // no process may rely on the mask for the file mode
  RunAllProcesses();
  ::umask(previousMask);

  // Looked at before this process opens the file, which would set its mode back.
  const std::filesystem::path file = standins::installer::RecordFilePath(m_records.Path());
  EXPECT_EQ(PermissionsOf(file), 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(m_records.Path())) {
    EXPECT_EQ(PermissionsOf(entry.path()), 0600u) << entry.path();
  }
  EXPECT_TRUE(RecordFileIntact(file));

  const History history(m_logs);
  int operations = 0, reads = 0, found = 0;
  for (int process = 0; process < kProcesses; ++process) {
    const ProcessLog& log = m_logs[process];
    EXPECT_EQ(log.count, kOperationsPerProcess) << "process " << process << " ran out of time";
    for (int i = 0; i < log.count; ++i) {
      const Operation& op = log.operations[i];
      ++operations;
      SCOPED_TRACE("process " + std::to_string(process) + ", operation " + std::to_string(i) +
                   " on " + PairAt(op.pair).license + "/" + PairAt(op.pair).user);
      ASSERT_NE(op.outcome, Outcome::kFailed) << "the store reported a failure";
      ASSERT_NE(op.outcome, Outcome::kTorn) << "a read returned a torn or foreign record";
      if (op.kind != Kind::kRead) {
        continue;
      }
      ++reads;
      const Observed seen = op.outcome == Outcome::kOk
                                ? Observed(Stamp{op.pair, op.readWriter, op.readSequence})
                                : std::nullopt;
      found += seen.has_value();
      EXPECT_TRUE(history.Explains(op.pair, seen, op.startNs, op.endNs))
          << "the read saw " << Describe(seen) << ", which no write can explain";
    }
  }

  // What is left: for each pair the record of a write that may have been the last one, whole.
  std::size_t present = 0;
  for (int pair = 0; pair < kPairCount; ++pair) {
    const Pair address = PairAt(pair);
    SCOPED_TRACE("pair " + address.license + "/" + address.user);
    const auto record =
        standins::installer::GetRecord(m_records.Path(), address.license, address.user);
    Observed left;
    if (record) {
      left = ParseRecord({record->consumerKey, record->consumerSecret, record->accessToken,
                          record->accessSecret, record->oathId},
                         record->oauthSource, pair);
      ASSERT_TRUE(left.has_value()) << "the stored record is torn or foreign";
      ++present;
    }
    EXPECT_TRUE(history.Explains(pair, left, INT64_MAX, INT64_MAX))
        << "left behind: " << Describe(left) << ", which is not a last write";
  }
  EXPECT_EQ(standins::installer::RecordCount(m_records.Path()), present)
      << "records under other names";

  std::printf(
      "[ figures  ] %d operations in %d processes: %d reads (%d found), %zu of %d pairs "
      "left with a record\n",
      operations, kProcesses, reads, found, present, kPairCount);
}

}  // namespace
