// What the crash test's parent and its worker processes share: the pairs they save to, the
// self-checking values they save, and the report file through which a worker tells the parent
// which save of its own pair was acknowledged last and which one is in flight.
//
// Everything here is plain C++ and stdio, so that a build with another way of starting and
// ending processes can use it unchanged.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace token_store_crash {

// The installer module's connections wait this long for a lock before they give up and answer
// failure. Many processes writing at once on a loaded machine can starve one of them that long,
// which is no fault of crash safety: an answer that took at least kGivingUp may be the module
// giving up, so it is not trusted either way; the operation counts as given up and whatever it
// should have shown is read again.
constexpr std::chrono::seconds kBusyTimeout{10};
constexpr std::chrono::milliseconds kGivingUp{9500};

// --- Pairs ---

// A (licence, user) address. Worker w saves alone to pair w; the shared pairs follow the
// workers' own ones; the last one is saved only by the probe process at the end of a round.
struct Pair {
  std::string license;
  std::string user;
};

constexpr int kWorkers = 5;
constexpr int kSharedPairs = 3;
constexpr int kProbePair = kWorkers + kSharedPairs;
constexpr int kPairCount = kProbePair + 1;

inline Pair PairAt(int index) {
  if (index < kWorkers) {
    return {index % 2 == 0 ? "LIC-A" : "LIC-B", "own-" + std::to_string(index)};
  }
  if (index == kProbePair) {
    return {"LIC-P", "probe"};
  }
  // Shared: one user id under both licence numbers, and a second user id.
  const int shared = index - kWorkers;
  return {shared == 1 ? "LIC-B" : "LIC-A", shared == 2 ? "shared-2" : "shared-1"};
}

// --- Self-checking values ---

// The identity of one save: which pair, which writer, which of its saves. A writer's sequence
// numbers go on rising across its restarts, so a stamp names one save.
struct Stamp {
  int pair = -1;
  int writer = -1;
  long long sequence = -1;
  bool operator==(const Stamp&) const = default;
};

constexpr std::array<const char*, 5> kFieldNames = {"ConsumerKey", "ConsumerSecret", "AccessToken",
                                                    "AccessSecret", "OathId"};

inline uint32_t Checksum(const std::string& text) {  // FNV-1a
  uint32_t hash = 2166136261u;
  for (const char c : text) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return hash;
}

// "p<pair>.w<writer>.s<sequence>.<field>.<filler>#<checksum>": a length that varies with the
// save and always fits a record field, so a field cut short or taken from another save shows.
inline std::string FieldValue(const Stamp& stamp, int field) {
  std::string text = "p" + std::to_string(stamp.pair) + ".w" + std::to_string(stamp.writer) + ".s" +
                     std::to_string(stamp.sequence) + "." + kFieldNames[field] + ".";
  text.append(100 + static_cast<std::size_t>((stamp.sequence * 37 + field * 11) % 110),
              static_cast<char>('a' + field));
  char sum[16];
  std::snprintf(sum, sizeof sum, "#%08x", Checksum(text));
  return text + sum;
}

// The stamp of a field written by FieldValue; nullopt when the text is not such a value.
inline std::optional<Stamp> ParseField(const std::string& text, int field) {
  Stamp stamp;
  if (std::sscanf(text.c_str(), "p%d.w%d.s%lld.", &stamp.pair, &stamp.writer, &stamp.sequence) !=
          3 ||
      stamp.sequence < 0 || FieldValue(stamp, field) != text) {
    return std::nullopt;
  }
  return stamp;
}

// The stamp of a whole record of `pair`: every field from one and the same save of that pair,
// and the source application every save writes. Nullopt when torn, mixed, foreign or garbled.
inline std::optional<Stamp> ParseRecord(const std::array<std::string, 5>& fields,
                                        const std::string& source, int pair) {
  if (source != "ORLADESK") {
    return std::nullopt;
  }
  const std::optional<Stamp> first = ParseField(fields[0], 0);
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

// --- The report file ---

// What an operation on a worker's own pair leaves: no record yet, the save with `sequence`, or
// no record after the removal with `sequence`.
enum class Kind : int32_t { kNone = 0, kSaved = 1, kRemoved = 2 };

struct OwnState {
  Kind kind = Kind::kNone;
  int32_t unused = 0;
  int64_t sequence = -1;
  bool operator==(const OwnState&) const = default;
};

// The stamp of the record this state leaves on `worker`'s own pair; nullopt for no record.
inline std::optional<Stamp> RecordOf(const OwnState& state, int worker) {
  if (state.kind != Kind::kSaved) {
    return std::nullopt;
  }
  return Stamp{worker, worker, state.sequence};
}

inline std::string Describe(const std::optional<Stamp>& record) {
  return record ? "the save w" + std::to_string(record->writer) + ".s" +
                      std::to_string(record->sequence)
                : std::string("no record");
}

// Written by a worker as one block, so each write reaches the file whole. Before an operation on
// its own pair the worker writes it with `inFlight` set to what the operation will leave; once
// the store has answered success, with `acknowledged` set to the same. Between operations the
// two are equal.
struct Report {
  int64_t incarnation = 0;  // set by each start of the worker, before it touches the store
  OwnState acknowledged;
  OwnState inFlight;
  int64_t operations = 0;  // operations answered, over all incarnations
  int64_t gaveUp = 0;      // operations that may have given up on a lock (see kGivingUp)
};

inline bool WriteReport(std::FILE* file, const Report& report) {
  return std::fseek(file, 0, SEEK_SET) == 0 && std::fwrite(&report, sizeof report, 1, file) == 1 &&
         std::fflush(file) == 0;  // handed to the system: it outlives the process
}

inline std::optional<Report> ReadReport(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.string().c_str(), "rb");
  if (file == nullptr) {
    return std::nullopt;
  }
  Report report;
  const bool whole = std::fread(&report, sizeof report, 1, file) == 1;
  std::fclose(file);
  return whole ? std::optional<Report>(report) : std::nullopt;
}

// A worker ends by itself, with status 0, once this file exists beside its report.
inline std::filesystem::path StopFileOf(const std::filesystem::path& report) {
  return std::filesystem::path(report.string() + ".stop");
}

// Exit statuses of a worker that ended by itself.
enum ExitStatus : int {
  kExitStopped = 0,
  kExitUsage = 2,
  kExitNoStore = 3,      // Init() failed
  kExitSaveFailed = 4,   // a save or removal answered false
  kExitWrongRecord = 5,  // a read showed something other than what must be there
  kExitNoReport = 6,
};

}  // namespace token_store_crash
