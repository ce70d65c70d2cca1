// The worker process of the crash test. It saves, reads and removes through the token store and
// the real installer module, one store object per operation as the identity cache uses it,
// until it is killed or told to stop.
//
//   tandem_token_store_crash_worker work <worker> <incarnation> <records> <modules> <report> <seed>
//     Works on its own pair (pair <worker>, which no other process writes) and on the shared
//     pairs. Before each save or removal of its own pair it reports that operation as in flight,
//     and once the store has answered success as acknowledged. Every read must show what has to
//     be there: on its own pair exactly the acknowledged state, on a shared pair a whole record
//     or none. A restarted worker first reads its own pair, which must show the acknowledged
//     state or the one that was in flight when it was killed, and goes on from there; so does a
//     worker whose operation may have given up on a lock (see kGivingUp), which it counts.
//   tandem_token_store_crash_worker probe <records> <modules>
//     Saves the probe pair once and reads it back: a new process that meets no leftover lock.
//
// <records> is the installer module's folder, <modules> the host's start-up directory that
// holds the module. The exit statuses are those of token_store_crash::ExitStatus.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "CrashProtocol.h"
#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "standins/HostControl.h"
#include "standins/Support.h"
#include "standins/TraceControl.h"

namespace {

using DataSyncUtils::CPersistentAuthToken;
using namespace token_store_crash;

void UseFolders(const std::string& records, const std::string& modules) {
  standins::host::SetStartupDir(modules + "/");
  standins::host::SetDirectory(BaseDirectory::InstallerData, records);
}

using Clock = std::chrono::steady_clock;

// How an operation went: what the store answered, and whether it answered soon enough to be
// trusted (see kGivingUp).
struct Outcome {
  bool ok = false;
  bool trusted = true;
  bool ready = false;  // Init() succeeded
};

// Runs `body` on a store of its own, as the identity cache does; the stand-ins' in-memory logs
// are emptied first so that a long run does not grow.
template <typename Body>
Outcome Run(Body body) {
  standins::trace::Clear();
  standins::CallJournal::Global().Clear();
  const auto start = Clock::now();
  bool ok = false;
  bool ready = false;
  {
    CPersistentAuthToken store;
    ready = store.Init();
    ok = ready && body(store);
  }
  return {ok, Clock::now() - start < kGivingUp, ready};
}

Outcome Save(const Stamp& stamp) {
  const Pair address = PairAt(stamp.pair);
  return Run([&](CPersistentAuthToken& store) {
    return store.SaveAuthTokenToFile(address.license, address.user, FieldValue(stamp, 0),
                                     FieldValue(stamp, 1), FieldValue(stamp, 2),
                                     FieldValue(stamp, 3), FieldValue(stamp, 4));
  });
}

Outcome Remove(int pair) {
  const Pair address = PairAt(pair);
  return Run([&](CPersistentAuthToken& store) {
    return store.RemoveAuthTokenFromFile(address.license, address.user);
  });
}

// What a read of `pair` showed. `outcome.ok` is false when no record came back (none there,
// or the store failed), and `torn` when one came back that is not a whole record of the pair.
struct Seen {
  Outcome outcome;
  bool torn = false;
  std::optional<Stamp> record;
};

Seen Read(int pair) {
  const Pair address = PairAt(pair);
  Seen seen;
  seen.outcome = Run([&](CPersistentAuthToken& store) {
    std::array<std::string, 5> fields;
    std::string source;
    if (!store.ReadAuthTokenFromFile(address.license, address.user, fields[0], fields[1], fields[2],
                                     fields[3], fields[4], source)) {
      return false;
    }
    seen.record = ParseRecord(fields, source, pair);
    seen.torn = !seen.record;
    return true;
  });
  return seen;
}

// A read whose answer can be taken as the state of the pair: a record that came back, or no
// record answered in time by a store that started.
bool Settled(const Seen& seen) {
  return seen.outcome.ok || (seen.outcome.trusted && seen.outcome.ready);
}

// A store that failed to start although it answered in time.
bool Broken(const Outcome& outcome) { return outcome.trusted && !outcome.ready; }

int Fail(int worker, int status, const std::string& what) {
  std::fprintf(stderr, "crash worker %d: %s\n", worker, what.c_str());
  return status;
}

// A read of the own pair that shows a fault whatever state is expected: a torn record, or a
// store that did not start. 0, or the exit status.
int ReadFault(int worker, const Seen& seen) {
  if (seen.torn) {
    return Fail(worker, kExitWrongRecord, "a torn record of the own pair");
  }
  if (Broken(seen.outcome)) {
    return Fail(worker, kExitNoStore, "the store did not start");
  }
  return 0;
}

// Reads the own pair until the answer can be trusted, which must show the acknowledged state
// or the one in flight, and takes that one as acknowledged. 0, or the exit status on failure.
int Settle(int worker, Report& report) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const Seen seen = Read(worker);
    if (const int fault = ReadFault(worker, seen)) {
      return fault;
    }
    if (!Settled(seen)) {
      ++report.gaveUp;
      continue;
    }
    if (seen.record == RecordOf(report.acknowledged, worker)) {
      report.inFlight = report.acknowledged;
    } else if (seen.record == RecordOf(report.inFlight, worker)) {
      report.acknowledged = report.inFlight;
    } else {
      return Fail(worker, kExitWrongRecord,
                  "read " + Describe(seen.record) + ", acknowledged " +
                      Describe(RecordOf(report.acknowledged, worker)) + ", in flight " +
                      Describe(RecordOf(report.inFlight, worker)));
    }
    return 0;
  }
  return Fail(worker, kExitSaveFailed, "the own pair could not be read in five attempts");
}

int Work(int worker, long long incarnation, const std::string& reportPath, unsigned seed) {
  std::FILE* file = std::fopen(reportPath.c_str(), "r+b");
  const std::optional<Report> previous = ReadReport(reportPath);
  if (file == nullptr || !previous) {
    return Fail(worker, kExitNoReport, "no report file");
  }
  Report report = *previous;
  report.incarnation = incarnation;
  if (!WriteReport(file, report)) {
    return Fail(worker, kExitNoReport, "cannot write the report");
  }
  // Where the last incarnation left the own pair.
  if (const int failed = Settle(worker, report); failed != 0) {
    return failed;
  }
  if (!WriteReport(file, report)) {
    return Fail(worker, kExitNoReport, "cannot write the report");
  }

  long long sequence =
      std::max(report.acknowledged.sequence, report.inFlight.sequence) + 1;  // never reused
  std::mt19937 random(seed);
  const std::filesystem::path stop = StopFileOf(reportPath);
  while (!std::filesystem::exists(stop)) {
    const unsigned roll = random() % 100;
    if (roll < 62) {  // a save or a removal of the own pair
      const OwnState next{roll < 55 ? Kind::kSaved : Kind::kRemoved, 0, sequence++};
      report.inFlight = next;
      if (!WriteReport(file, report)) {
        return Fail(worker, kExitNoReport, "cannot write the report");
      }
      const Outcome done =
          next.kind == Kind::kSaved ? Save(Stamp{worker, worker, next.sequence}) : Remove(worker);
      if (done.ok) {
        report.acknowledged = next;
      } else if (!done.trusted) {
        ++report.gaveUp;  // not acknowledged: it may have happened or not
        if (const int failed = Settle(worker, report); failed != 0) {
          return failed;
        }
      } else {
        return Fail(worker, kExitSaveFailed, "the store refused an operation on the own pair");
      }
    } else if (roll < 78) {
      const Seen seen = Read(worker);
      if (const int fault = ReadFault(worker, seen)) {
        return fault;
      }
      if (!Settled(seen)) {
        ++report.gaveUp;
      } else if (seen.record != RecordOf(report.acknowledged, worker)) {
        return Fail(worker, kExitWrongRecord,
                    "read " + Describe(seen.record) + ", acknowledged " +
                        Describe(RecordOf(report.acknowledged, worker)));
      }
    } else if (roll < 92) {
      const int pair = kWorkers + static_cast<int>(random() % kSharedPairs);
      const Outcome done = Save(Stamp{pair, worker, sequence++});
      if (!done.ok && done.trusted) {
        return Fail(worker, kExitSaveFailed, "the store refused a save of a shared pair");
      }
      report.gaveUp += !done.ok;
    } else {
      const int pair = kWorkers + static_cast<int>(random() % kSharedPairs);
      const Seen seen = Read(pair);
      if (seen.torn) {
        return Fail(worker, kExitWrongRecord, "a torn record of a shared pair");
      }
      if (Broken(seen.outcome)) {
        return Fail(worker, kExitNoStore, "the store did not start");
      }
      report.gaveUp += !Settled(seen);
    }
    ++report.operations;
    if (!WriteReport(file, report)) {
      return Fail(worker, kExitNoReport, "cannot write the report");
    }
  }
  std::fclose(file);
  return kExitStopped;
}

int Probe() {
  const Stamp stamp{kProbePair, kProbePair, 1};
  if (!Save(stamp).ok) {
    return Fail(kProbePair, kExitSaveFailed, "the probe's save was refused");
  }
  const Seen seen = Read(kProbePair);
  if (seen.record != stamp) {
    return Fail(kProbePair, kExitWrongRecord, "the probe read " + Describe(seen.record));
  }
  return kExitStopped;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "work" && argc == 8) {
    UseFolders(argv[4], argv[5]);
    return Work(std::atoi(argv[2]), std::atoll(argv[3]), argv[6],
                static_cast<unsigned>(std::strtoul(argv[7], nullptr, 10)));
  }
  if (mode == "probe" && argc == 4) {
    UseFolders(argv[2], argv[3]);
    return Probe();
  }
  std::fprintf(stderr, "usage: %s work|probe ...\n", argc > 0 ? argv[0] : "worker");
  return kExitUsage;
}
