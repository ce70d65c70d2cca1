// The token store killed at any moment. Worker processes save, read and remove through
// CPersistentAuthToken and the real installer module, each on a pair of its own and on pairs
// they share, while this process kills a random one of them with no warning at random moments,
// some within the first milliseconds of a fresh records folder or of a restart, and starts it
// again. After every kill the victim's pair, read through the library, must show the last save
// the victim saw acknowledged or the one it had in flight, and nothing else; every value carries
// its stamp and a checksum, so a torn or mixed record shows. At the end of each round the
// records file must pass SQLite's integrity check, every record must be whole, a new process
// must save and read without meeting a leftover lock, and everything must be owner-only:
// on POSIX systems although all processes run under umask 0, on Windows by the DACLs the
// installer module gives the records folder and file. On Windows TerminateProcess ends a worker
// where SIGKILL does elsewhere; process starts cost far more there, so a run has fewer rounds.
//
// The run is fixed by a seed that the test prints; TANDEM_CRASH_SEED=<n> replays another.
#if defined(_WIN32)
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CrashProtocol.h"
#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "standins/HostControl.h"
#include "standins/InstallerControl.h"
#include "support/ScratchDir.h"
#include "support/TandemTest.h"
#include "support/WindowsAccess.h"

namespace {

using DataSyncUtils::CPersistentAuthToken;
using namespace token_store_crash;
using Clock = std::chrono::steady_clock;

constexpr unsigned kDefaultSeed = 20261222;
// On a machine so loaded that kRoundBudget has passed, no further round starts once
// kMinimumRounds are done: the test stays bounded, with fewer kills.
#if defined(_WIN32)
constexpr int kRounds = 6;  // each on a fresh records folder
constexpr std::chrono::seconds kRoundBudget{20};
constexpr int kMinimumRounds = 2;
#else
constexpr int kRounds = 12;  // each on a fresh records folder
constexpr std::chrono::seconds kRoundBudget{30};
constexpr int kMinimumRounds = 4;
#endif
constexpr int kKillsPerRound = 30;  // the last one ends the round's work
// Share of the kills that hit a worker within its first milliseconds: right after the round's
// start on a folder with no records file yet, or right after a restart.
constexpr int kEarlyKillPercent = 25;
constexpr std::chrono::microseconds kEarlyKillWindow{3000};
constexpr std::chrono::microseconds kKillWindow{30000};
// Limits that only catch a worker or probe that hangs: a loaded machine may take its time.
constexpr std::chrono::seconds kStartLimit{120};
constexpr std::chrono::seconds kStopLimit{120};
constexpr std::chrono::seconds kProbeLimit{120};

unsigned SeedOfTheRun() {
  const char* text = std::getenv("TANDEM_CRASH_SEED");
  return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10))
                                          : kDefaultSeed;
}

#if defined(_WIN32)

using tandem_test::RunsUnderWine;
using tandem_test::WhoElseMayAccess;

// The records folder protected to the current user, and everything in it. The installer module
// gives the folder and the records file their DACLs; what else is made inside, SQLite's journal,
// inherits the folder's. Wine applies no inherited rules to a new file (it derives them from
// the Unix mode), so under Wine only the folder and the records file are looked at. Also looked
// at right after a kill, when a journal the victim left may be there, and when the folder may
// not exist yet after a kill in the first milliseconds of a round.
void ExpectOwnerOnly(const std::filesystem::path& folder, bool mustExist = false) {
  const std::optional<std::string> folderProblems = WhoElseMayAccess(folder);
  if (!folderProblems) {
    EXPECT_FALSE(mustExist) << folder << " is missing";
    return;
  }
  EXPECT_EQ(*folderProblems, "") << folder;
  const std::filesystem::path records = standins::installer::RecordFilePath(folder);
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator entry(folder, error), end;
       !error && entry != end; entry.increment(error)) {
    if (entry->path() != records && RunsUnderWine()) continue;
    const std::optional<std::string> problems = WhoElseMayAccess(entry->path());
    if (problems) {
      EXPECT_EQ(*problems, "") << entry->path();
    }
  }
}

#else

// Nullopt when the entry is gone: the workers still running create and remove their journals.
std::optional<mode_t> PermissionsOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::nullopt;
  }
  return info.st_mode & 07777;
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// The records folder owner-only, and everything in it: files 0600, folders 0700. Also looked
// at right after a kill, when a journal the victim left may be there.
void ExpectOwnerOnly(const std::filesystem::path& folder) {
  const std::optional<mode_t> mode = PermissionsOf(folder);
  ASSERT_TRUE(mode.has_value()) << folder;
  EXPECT_EQ(Octal(*mode), "0700") << folder;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator entry(folder, error), end;
       !error && entry != end; entry.increment(error)) {
    const std::optional<mode_t> entryMode = PermissionsOf(entry->path());
    if (entryMode) {
      EXPECT_EQ(Octal(*entryMode), std::filesystem::is_directory(entry->path()) ? "0700" : "0600")
          << entry->path();
    }
  }
}

#endif  // _WIN32

std::string IntegrityOf(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  const std::u8string name = file.u8string();  // SQLite takes file names as UTF-8
  if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    result = "cannot run the check";
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK) {
      result.clear();
      while (sqlite3_step(check) == SQLITE_ROW) {
        result += reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
      }
    }
    sqlite3_finalize(check);
  }
  sqlite3_close(db);
  return result;
}

// A read of `pair` through the library, as a new store object.
struct Read {
  bool started = false;  // Init() succeeded
  bool whole = true;     // false: a record was there but it was torn, mixed or foreign
  std::optional<Stamp> record;
  Clock::duration took{};
};

Read ReadThroughTheLibrary(int pair) {
  const Pair address = PairAt(pair);
  const auto start = Clock::now();
  Read read;
  CPersistentAuthToken store;
  std::array<std::string, 5> fields;
  std::string source;
  read.started = store.Init();
  if (read.started &&
      store.ReadAuthTokenFromFile(address.license, address.user, fields[0], fields[1], fields[2],
                                  fields[3], fields[4], source)) {
    read.record = ParseRecord(fields, source, pair);
    read.whole = read.record.has_value();
  }
  read.took = Clock::now() - start;
  return read;
}

struct Figures {
  int kills = 0;
  int earlyKills = 0;
  int killsInFlight = 0;    // the victim had an operation on its own pair in flight
  int inFlightVisible = 0;  // ... and the read showed that operation's result
  int restarts = 0;
  long long operations = 0;  // operations the workers got answered
  long long gaveUp = 0;      // operations that may have given up on a lock, reads here included
  Clock::duration slowestRead{};
  Clock::duration slowestProbe{};
};

class TokenStoreCrashTest : public tandem_test::TandemTest {
 protected:
  void SetUp() override {
    TandemTest::SetUp();
    standins::host::SetStartupDir(std::string(TOKEN_STORE_INSTALLER_DIR) + "/");
#if !defined(_WIN32)
    m_previousMask = ::umask(0);  // no process may rely on the mask for the modes it creates
#endif
  }
  void TearDown() override {
    m_workers.clear();  // kills any worker still running
#if !defined(_WIN32)
    ::umask(m_previousMask);
#endif
    TandemTest::TearDown();
  }

  struct Worker {
    std::optional<ChildProcess> process;
    long long incarnation = 0;
    std::filesystem::path report;
  };

  void StartRound(int round) {
    m_records = m_scratch / ("records-" + std::to_string(round));
    const std::filesystem::path reports = m_scratch / ("reports-" + std::to_string(round));
#if !defined(_WIN32)
    std::filesystem::create_directory(m_records);
    std::filesystem::permissions(m_records, std::filesystem::perms::owner_all);
#endif
    // On Windows the folder is left to the installer module, which makes it protected.
    std::filesystem::create_directory(reports);
    standins::host::SetDirectory(BaseDirectory::InstallerData, m_records.string());
    m_workers.clear();  // kills any worker of the last round still running
    m_workers.resize(kWorkers);
    for (int worker = 0; worker < kWorkers; ++worker) {
      m_workers[worker].report = reports / ("worker-" + std::to_string(worker));
      std::FILE* file = std::fopen(m_workers[worker].report.string().c_str(), "wb");
      ASSERT_NE(file, nullptr);
      ASSERT_TRUE(WriteReport(file, Report{}));
      std::fclose(file);
    }
    for (int worker = 0; worker < kWorkers; ++worker) {
      Start(worker);
    }
  }

  void Start(int worker) {
    Worker& w = m_workers[worker];
    ++w.incarnation;
    w.process = ChildProcess::Start(
        TOKEN_STORE_CRASH_WORKER,
        {"work", std::to_string(worker), std::to_string(w.incarnation), m_records.string(),
         TOKEN_STORE_INSTALLER_DIR, w.report.string(), std::to_string(m_random())});
    ASSERT_TRUE(w.process.has_value()) << "cannot start worker " << worker;
  }

  // Waits until the worker's current incarnation has started, just before its first use of
  // the store.
  void AwaitStart(int worker) {
    const Worker& w = m_workers[worker];
    const auto limit = Clock::now() + kStartLimit;
    for (;;) {
      const std::optional<Report> report = ReadReport(w.report);
      if (report && report->incarnation == w.incarnation) {
        return;
      }
      ASSERT_LT(Clock::now(), limit) << "worker " << worker << " did not start";
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  // Kills a random worker at a random moment, or within its first milliseconds when `early`,
  // and checks its pair. Returns the victim.
  int KillOne(bool early, Figures& figures) {
    const int victim = static_cast<int>(m_random() % kWorkers);
    if (early) {
      AwaitStart(victim);
      if (HasFatalFailure()) return victim;
    }
    const auto window = early ? kEarlyKillWindow : kKillWindow;
    std::this_thread::sleep_for(
        std::chrono::microseconds(m_random() % static_cast<unsigned>(window.count())));
    const Ending ending = m_workers[victim].process->Kill();
    m_workers[victim].process.reset();
    ++figures.kills;
    figures.earlyKills += early;
    SCOPED_TRACE("kill " + std::to_string(figures.kills) + " of worker " + std::to_string(victim) +
                 (early ? ", early" : ""));
    Check(victim, ending, figures);
    return victim;
  }

  void Check(int victim, const Ending& ending, Figures& figures) {
    ASSERT_TRUE(ending.killed) << "the worker " << ending.Describe();
    ExpectOwnerOnly(m_records);  // before this process opens the file again
    const std::optional<Report> report = ReadReport(m_workers[victim].report);
    ASSERT_TRUE(report.has_value());
    Read read = ReadThroughTheLibrary(victim);
    // No record after the whole busy timeout may be the module giving up on a lock.
    for (int attempt = 1; attempt < 5 && !read.record && read.took >= kGivingUp; ++attempt) {
      ++figures.gaveUp;
      read = ReadThroughTheLibrary(victim);
    }
    figures.slowestRead = std::max(figures.slowestRead, read.took);
    ASSERT_TRUE(read.record || read.took < kGivingUp)
        << "no read of the killed worker's pair was answered in time";
    ASSERT_TRUE(read.started || read.took >= kGivingUp) << "the store did not start";
    ASSERT_TRUE(read.whole) << "the record of the killed worker is torn or mixed";
    const std::optional<Stamp> acknowledged = RecordOf(report->acknowledged, victim);
    const std::optional<Stamp> inFlight = RecordOf(report->inFlight, victim);
    ASSERT_TRUE(read.record == acknowledged || read.record == inFlight)
        << "read " << Describe(read.record) << "; acknowledged " << Describe(acknowledged)
        << ", in flight " << Describe(inFlight);
    if (report->inFlight != report->acknowledged) {
      ++figures.killsInFlight;
      figures.inFlightVisible += read.record == inFlight && inFlight != acknowledged;
    }
  }

  // Stops every worker still running; each must end by itself with status 0.
  void StopWorkers(Figures& figures) {
    for (Worker& w : m_workers) {
      if (w.process) {
        std::FILE* stop = std::fopen(StopFileOf(w.report).string().c_str(), "wb");
        ASSERT_NE(stop, nullptr);
        std::fclose(stop);
      }
    }
    for (int worker = 0; worker < kWorkers; ++worker) {
      Worker& w = m_workers[worker];
      if (!w.process) continue;
      const std::optional<Ending> ending = w.process->WaitFor(kStopLimit);
      ASSERT_TRUE(ending.has_value()) << "worker " << worker << " did not stop";
      w.process.reset();
      EXPECT_FALSE(ending->killed || ending->exitStatus != kExitStopped)
          << "worker " << worker << " " << ending->Describe();
    }
    for (const Worker& w : m_workers) {
      const std::optional<Report> report = ReadReport(w.report);
      ASSERT_TRUE(report.has_value());
      figures.operations += report->operations;
      figures.gaveUp += report->gaveUp;
    }
  }

  // The state a round leaves: a new process saves and reads at once, the file is intact, every
  // record is whole and where it belongs, and everything is owner-only.
  void CheckWhatIsLeft(int lastVictim, Figures& figures) {
    const auto start = Clock::now();
    std::optional<ChildProcess> probe = ChildProcess::Start(
        TOKEN_STORE_CRASH_WORKER, {"probe", m_records.string(), TOKEN_STORE_INSTALLER_DIR});
    ASSERT_TRUE(probe.has_value());
    // A lock left behind would make the probe's save wait out the busy timeout and fail, which
    // its exit status tells.
    const std::optional<Ending> probed = probe->WaitFor(kProbeLimit);
    const auto took = Clock::now() - start;
    figures.slowestProbe = std::max(figures.slowestProbe, took);
    ASSERT_TRUE(probed.has_value())
        << "the probe did not finish within " << kProbeLimit.count() << " s";
    EXPECT_FALSE(probed->killed || probed->exitStatus != kExitStopped)
        << "the probe " << probed->Describe();

#if defined(_WIN32)
    ExpectOwnerOnly(m_records, /*mustExist=*/true);
#else
    ExpectOwnerOnly(m_records);
#endif
    EXPECT_EQ(IntegrityOf(standins::installer::RecordFilePath(m_records)), "ok");

    std::size_t present = 0;
    for (int pair = 0; pair < kPairCount; ++pair) {
      SCOPED_TRACE("pair " + PairAt(pair).license + "/" + PairAt(pair).user);
      const Read read = ReadThroughTheLibrary(pair);
      ASSERT_TRUE(read.whole) << "a torn or mixed record";
      present += read.record.has_value();
      if (pair < kWorkers) {
        const std::optional<Report> report = ReadReport(m_workers[pair].report);
        ASSERT_TRUE(report.has_value());
        const std::optional<Stamp> acknowledged = RecordOf(report->acknowledged, pair);
        const std::optional<Stamp> inFlight = RecordOf(report->inFlight, pair);
        // A stopped worker has nothing in flight; the round's last victim may have had.
        EXPECT_TRUE(read.record == acknowledged || (pair == lastVictim && read.record == inFlight))
            << "left " << Describe(read.record) << "; acknowledged " << Describe(acknowledged);
      } else if (pair == kProbePair) {
        EXPECT_EQ(read.record, (Stamp{kProbePair, kProbePair, 1}));
      }
    }
    EXPECT_EQ(standins::installer::RecordCount(m_records), present) << "records under other names";
  }

  tandem_test::ScratchDir m_scratch{"tandem-crash"};
  std::filesystem::path m_records;
  std::vector<Worker> m_workers;
  std::mt19937 m_random;
#if !defined(_WIN32)
  mode_t m_previousMask = 0;
#endif
};

TEST_F(TokenStoreCrashTest, KilledAtAnyMomentTheStoreKeepsEveryAcknowledgedSaveWhole) {
  const unsigned seed = SeedOfTheRun();
  std::printf("[ seed     ] %u (replay with TANDEM_CRASH_SEED=%u)\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  m_random.seed(seed);
  const auto start = Clock::now();
  Figures figures;
  int rounds = 0;
  for (int round = 0; round < kRounds; ++round, ++rounds) {
    if (round >= kMinimumRounds && Clock::now() - start > kRoundBudget) {
      break;
    }
    SCOPED_TRACE("round " + std::to_string(round));
    StartRound(round);
    if (HasFatalFailure()) return;
    int victim = -1;
    for (int kill = 0; kill < kKillsPerRound; ++kill) {
      // The first kill lands within the first milliseconds of the fresh folder, while the
      // records file is being created.
      const bool early = kill == 0 || static_cast<int>(m_random() % 100) < kEarlyKillPercent;
      victim = KillOne(early, figures);
      if (HasFatalFailure()) return;
      if (kill + 1 < kKillsPerRound) {
        Start(victim);
        ++figures.restarts;
        if (HasFatalFailure()) return;
      }
    }
    StopWorkers(figures);
    if (HasFatalFailure()) return;
    CheckWhatIsLeft(victim, figures);
    if (HasFatalFailure()) return;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::printf(
      "[ figures  ] %d kills (%d early) of %d workers in %d rounds, %d restarts; %d with an "
      "operation in flight, %d of those showing its result; %lld operations answered, %lld of "
      "them possibly given up on a lock; slowest read after a kill %.3f s, slowest probe %.3f s; "
      "%.1f s in all\n",
      figures.kills, figures.earlyKills, kWorkers, rounds, figures.restarts, figures.killsInFlight,
      figures.inFlightVisible, figures.operations, figures.gaveUp, seconds(figures.slowestRead),
      seconds(figures.slowestProbe), seconds(Clock::now() - start));
}

}  // namespace
