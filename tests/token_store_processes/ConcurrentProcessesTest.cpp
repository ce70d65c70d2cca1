// The token store used by eight processes at once through the stand-in installer module: each
// saves, reads and removes records of its own and records that all of them share, one store
// object per operation as the identity cache uses it. Every value names its pair, writer and
// sequence number and carries a checksum, so a torn or misplaced record shows. Each process logs
// every operation with its start and end time into shared memory; afterwards every read and
// the final record of every pair must be explained by a write that may have been the latest
// one at that moment, and the record file must still be owner-only. On POSIX systems the
// processes are forked; on Windows they are this test program again, running this one test
// with its process number in the environment.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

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
// Every process does all its operations, however slow the machine; this limit only catches a
// process that hangs. On two loaded cores the eight processes take about 30 s under Wine.
constexpr std::chrono::seconds kWaitLimit{600};
// The installer module's connections wait 10 s for a lock before they give up and answer
// failure. Eight processes writing at once on a loaded machine can starve one of them that long,
// which is no fault of the store: an operation that failed after at least this long may have
// given up on a lock, so its failure is counted, not taken as a fault, and its read (if it was
// one) shows nothing. A save or removal that gave up still counts as a write that may have
// happened, as every write does in the history check.
constexpr std::chrono::milliseconds kGivingUp{9500};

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

#if defined(_WIN32)
// The performance counter behind steady_clock is the same clock in every process.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Released when the parent sets the event.
using StartSignal = HANDLE;
bool WaitForStart(StartSignal start) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit);
  return WaitForSingleObject(start, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

constexpr char kProcessVariable[] = "TANDEM_TEST_PROCESS";  // set in the processes only
constexpr char kSharedVariable[] = "TANDEM_TEST_SHARED";    // the shared logs' mapping
constexpr char kStartVariable[] = "TANDEM_TEST_START";      // the start event
constexpr char kRecordsVariable[] = "TANDEM_TEST_RECORDS";  // the record directory

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}
#else
int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Released when the parent closes the pipe.
using StartSignal = int;
bool WaitForStart(StartSignal start) {
  char go = 0;
  return ::read(start, &go, 1) == 0;
}
#endif

// A read whose false result is not the library's "not found" message failed.
bool LastMessageIsNotFound() {
  const auto messages = standins::trace::Captured();
  return !messages.empty() && messages.back().level == standins::trace::Level::kInfo &&
         messages.back().text == u"PAT: User data not found.";
}

// One process's share of the work. Returns its exit status (0 unless it could not start).
int RunProcess(int process, StartSignal startSignal, ProcessLog& log) {
  if (!WaitForStart(startSignal)) {
    return 3;
  }
  std::mt19937 random(static_cast<unsigned>(7919 * (process + 1)));
  for (int sequence = 0; sequence < kOperationsPerProcess; ++sequence) {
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

#if !defined(_WIN32)
mode_t PermissionsOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return 07777;
  }
  return info.st_mode & 07777;
}
#endif

bool RecordFileIntact(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  bool intact = false;
  const std::u8string name = file.u8string();
  if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    intact = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
             sqlite3_step(check) == SQLITE_ROW &&
             std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
    sqlite3_finalize(check);
  }
  sqlite3_close(db);
  return intact;
}

#if defined(_WIN32)
class TokenStoreProcessesTest : public tandem_test::TandemTest {
 protected:
  void SetUp() override {
    TandemTest::SetUp();
    const bool inProcess = !Environment(kProcessVariable).empty();
    standins::host::SetStartupDir(std::string(TOKEN_STORE_INSTALLER_DIR) + "/");
    standins::host::SetDirectory(BaseDirectory::InstallerData,
                                 inProcess ? Environment(kRecordsVariable) : m_records.Text());
    m_sharedName = inProcess ? Environment(kSharedVariable)
                             : "Local\\tandem-processes-" + std::to_string(GetCurrentProcessId());
    m_mapping = inProcess
                    ? OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, m_sharedName.c_str())
                    : CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         sizeof(ProcessLog) * kProcesses, m_sharedName.c_str());
    ASSERT_NE(m_mapping, nullptr);
    m_logs = static_cast<ProcessLog*>(
        MapViewOfFile(m_mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ProcessLog) * kProcesses));
    ASSERT_NE(m_logs, nullptr);
  }
  void TearDown() override {
    if (m_logs != nullptr) UnmapViewOfFile(m_logs);
    if (m_mapping != nullptr) CloseHandle(m_mapping);
    TandemTest::TearDown();
  }

  // In one of the processes: its share of the work, then the end of the process.
  void RunAsProcessIfAsked() {
    const std::string process = Environment(kProcessVariable);
    if (process.empty()) return;
    HANDLE start = OpenEventA(SYNCHRONIZE, FALSE, Environment(kStartVariable).c_str());
    const int index = std::stoi(process);
    ExitProcess(start != nullptr ? RunProcess(index, start, m_logs[index]) : 4);
  }

  // Starts the processes together and waits for them; terminates any still running at the
  // limit.
  void RunAllProcesses() {
    const std::string startName = m_sharedName + "-start";
    HANDLE start = CreateEventA(nullptr, TRUE, FALSE, startName.c_str());
    ASSERT_NE(start, nullptr);
    char program[MAX_PATH];
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string commandLine = std::string("\"") + program +
                                    "\" --gtest_filter=" + test->test_suite_name() + "." +
                                    test->name();
    std::vector<PROCESS_INFORMATION> children;
    SetEnvironmentVariableA(kSharedVariable, m_sharedName.c_str());
    SetEnvironmentVariableA(kStartVariable, startName.c_str());
    SetEnvironmentVariableA(kRecordsVariable, m_records.Text().c_str());
    for (int process = 0; process < kProcesses; ++process) {
      SetEnvironmentVariableA(kProcessVariable, std::to_string(process).c_str());
      STARTUPINFOA startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION child{};
      std::string arguments = commandLine;
      if (!CreateProcessA(program, arguments.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &child)) {
        ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
        break;
      }
      children.push_back(child);
    }
    for (const char* name : {kProcessVariable, kSharedVariable, kStartVariable, kRecordsVariable}) {
      SetEnvironmentVariableA(name, nullptr);
    }
    SetEvent(start);  // go

    const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
    for (const PROCESS_INFORMATION& child : children) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          limit - std::chrono::steady_clock::now());
      if (WaitForSingleObject(child.hProcess, static_cast<DWORD>(std::max<int64_t>(
                                                  left.count(), 0))) != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 9);
        WaitForSingleObject(child.hProcess, INFINITE);
        ADD_FAILURE() << "process " << child.dwProcessId << " was still running after "
                      << kWaitLimit.count() << " s";
      } else {
        DWORD code = 0;
        GetExitCodeProcess(child.hProcess, &code);
        EXPECT_EQ(code, 0u) << "process " << child.dwProcessId << " ended with status " << code;
      }
      CloseHandle(child.hThread);
      CloseHandle(child.hProcess);
    }
    CloseHandle(start);
  }

  tandem_test::ScratchDir m_records{"tandem-processes"};  // the installer library's records
  std::string m_sharedName;
  HANDLE m_mapping = nullptr;
  ProcessLog* m_logs = nullptr;
};
#else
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
#endif

TEST_F(TokenStoreProcessesTest, EightProcessesLeaveTheLastWrittenRecordsWholeAndOwnerOnly) {
#if defined(_WIN32)
  RunAsProcessIfAsked();
  RunAllProcesses();
  // (The record file's DACL is checked by the token store's own suite.)
  const std::filesystem::path file = standins::installer::RecordFilePath(m_records.Path());
#else
  const mode_t previousMask = ::umask(0);  // no process may rely on the mask for the file mode
  RunAllProcesses();
  ::umask(previousMask);

  // Looked at before this process opens the file, which would set its mode back.
  const std::filesystem::path file = standins::installer::RecordFilePath(m_records.Path());
  EXPECT_EQ(PermissionsOf(file), 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(m_records.Path())) {
    EXPECT_EQ(PermissionsOf(entry.path()), 0600u) << entry.path();
  }
#endif
  EXPECT_TRUE(RecordFileIntact(file));

  const History history(m_logs);
  int operations = 0, reads = 0, found = 0, gaveUp = 0;
  const int64_t givingUpNs = std::chrono::nanoseconds(kGivingUp).count();
  for (int process = 0; process < kProcesses; ++process) {
    const ProcessLog& log = m_logs[process];
    EXPECT_EQ(log.count, kOperationsPerProcess)
        << "process " << process << " did not finish its operations";
    for (int i = 0; i < log.count; ++i) {
      const Operation& op = log.operations[i];
      ++operations;
      SCOPED_TRACE("process " + std::to_string(process) + ", operation " + std::to_string(i) +
                   " on " + PairAt(op.pair).license + "/" + PairAt(op.pair).user);
      if (op.outcome == Outcome::kFailed && op.endNs - op.startNs >= givingUpNs) {
        ++gaveUp;
        continue;
      }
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
      "[ figures  ] %d operations in %d processes (%d of them possibly given up on a lock): %d "
      "reads (%d found), %zu of %d pairs left with a record\n",
      operations, kProcesses, gaveUp, reads, found, present, kPairCount);
}

}  // namespace
