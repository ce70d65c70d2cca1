// What every stand-in shares: the call journal that records the calls it receives, and the
// fault point through which a test makes any single call fail or raise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#if defined(TANDEM_STANDIN_SUPPORT_BUILDING)
#define TANDEM_STANDIN_API __attribute__((visibility("default")))
#else
#define TANDEM_STANDIN_API __attribute__((visibility("default")))
#endif

namespace standins {

// One call that a stand-in received. `detail` holds non-secret arguments only.
struct JournalEntry {
  std::string source;     // "host", "client", "trace", ...
  std::string operation;  // "GetSysEntry", "SetupCompanyFile", ...
  std::string detail;     // "tag=66", ...
};

// Process-wide, ordered record of the calls every stand-in received. Thread-safe.
class TANDEM_STANDIN_API CallJournal {
 public:
  static CallJournal& Global();

  void Record(std::string source, std::string operation, std::string detail = {});
  std::vector<JournalEntry> Entries() const;
  // "source.operation" of every entry, in order; only `source` when it is given.
  std::vector<std::string> Calls(std::string_view source = {}) const;
  // How many entries have this source and operation.
  std::size_t Count(std::string_view source, std::string_view operation) const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<JournalEntry> m_entries;
};

// What a stand-in raises when a fault says so.
class TANDEM_STANDIN_API InjectedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class FaultKind {
  kFail,   // the call reports failure (failed Status, failed result)
  kRaise,  // the call raises InjectedError
  // The call writes FaultRule::junk into its outputs, then reports failure as for kFail: a
  // host whose output areas hold leftovers after a failed call. Calls without outputs fail as
  // for kFail.
  kFailWithJunk,
};

// Which calls fail. `operation` is an operation name or "*" for every operation of the stand-in.
// The first `skipCalls` matching calls go through; the next one faults, and so does every later
// one when `persistent` is set.
struct FaultRule {
  std::string operation = "*";
  FaultKind kind = FaultKind::kFail;
  int skipCalls = 0;
  bool persistent = false;
  std::string junk = "junk";  // what a kFailWithJunk fault writes into the outputs
};

// The one place where a stand-in decides whether a call faults. Thread-safe.
class TANDEM_STANDIN_API FaultPoint {
 public:
  explicit FaultPoint(std::string source) : m_source(std::move(source)) {}

  void Arm(FaultRule rule);
  void Reset();  // removes all rules and zeroes the counters
  // Called first by every faultable operation. Raises InjectedError for a kRaise fault; returns
  // true for a kFail fault, false when the call goes on normally.
  bool ShouldFail(std::string_view operation);
  // The same, for an operation that has outputs: on a kFailWithJunk fault `junk` receives what
  // the operation must write into its outputs before it reports failure; otherwise it is left
  // empty (nullopt).
  bool ShouldFail(std::string_view operation, std::optional<std::string>& junk);
  int FaultsFired() const;
  // Calls that reached the fault point since the last Reset, faulted or not.
  int CallsSeen() const;

 private:
  struct ArmedRule {
    FaultRule rule;
    int seen = 0;
    bool spent = false;
  };
  std::string m_source;
  mutable std::mutex m_mutex;
  std::vector<ArmedRule> m_rules;
  int m_fired = 0;
  int m_calls = 0;
};

// Every secret value a stand-in receives (credentials, tokens, passwords, the realm, key bytes,
// plain values handed to encryption) is registered here, so that tests and the simulator can
// prove none of them ever reaches a trace message or printed output. Every non-empty value is
// kept, however short.
//
// Two checks: ContainsAny() looks for every value and guards what the simulator prints, where
// a withheld line costs nothing but a false match would show a secret. Contains() looks only
// for values of at least kMinimumSecretLength bytes: it is the trace leak check of the test
// suites, whose fixtures use short made-up values ("ak", "1") that ordinary messages hold by
// chance. Both cost the text's length times the number of distinct lengths among the values,
// whatever their number. Thread-safe; never prints what it holds.
class TANDEM_STANDIN_API SecretRegistry {
 public:
  static constexpr std::size_t kMinimumSecretLength = 6;
  static SecretRegistry& Global();

  void Register(std::string_view value);
  // True when `text` contains a registered value of at least kMinimumSecretLength bytes.
  bool Contains(std::string_view text) const;
  // True when `text` contains any registered value.
  bool ContainsAny(std::string_view text) const;
  std::size_t Size() const;
  void Clear();

 private:
  // The values of one length, by rolling hash; a hash hit is confirmed by comparing bytes.
  struct LengthClass {
    uint64_t highPower = 1;  // kHashBase to the power length - 1
    std::unordered_map<uint64_t, std::vector<std::string>> byHash;
  };
  bool Find(std::string_view text, std::size_t minimumLength) const;

  mutable std::mutex m_mutex;
  std::map<std::size_t, LengthClass> m_byLength;
  std::size_t m_size = 0;
};

}  // namespace standins
