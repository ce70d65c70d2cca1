// Call journal and fault point shared by the stand-ins.
#include "standins/Support.h"

namespace standins {

// Three mutex-guarded stores: a list of received calls, a fault point's rules and counters, and a
// set of distinct values that texts are searched for. The journal and the registry are
// process-wide objects created on first use, so their contents carry over from one user to the
// next until Clear. Journal queries return copies, which stay valid when entries are added or
// cleared later. Fault rules must be armed before the calls they should hit, since a rule counts
// only calls made after Arm.
CallJournal& CallJournal::Global() {
  static CallJournal journal;
  return journal;
}

void CallJournal::Record(std::string source, std::string operation, std::string detail) {
  std::lock_guard lock(m_mutex);
  m_entries.push_back({std::move(source), std::move(operation), std::move(detail)});
}

std::vector<JournalEntry> CallJournal::Entries() const {
  std::lock_guard lock(m_mutex);
  return m_entries;
}

std::vector<std::string> CallJournal::Calls(std::string_view source) const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> calls;
  for (const auto& entry : m_entries) {
    if (source.empty() || entry.source == source) {
      calls.push_back(entry.source + "." + entry.operation);
    }
  }
  return calls;
}

// Unlike in Calls, an empty source is no wildcard here: both names must match exactly.
std::size_t CallJournal::Count(std::string_view source, std::string_view operation) const {
  std::lock_guard lock(m_mutex);
  std::size_t count = 0;
  for (const auto& entry : m_entries) {
    if (entry.source == source && entry.operation == operation) ++count;
  }
  return count;
}

void CallJournal::Clear() {
  std::lock_guard lock(m_mutex);
  m_entries.clear();
}

void FaultPoint::Arm(FaultRule rule) {
  std::lock_guard lock(m_mutex);
  m_rules.push_back({std::move(rule)});
}

void FaultPoint::Reset() {
  std::lock_guard lock(m_mutex);
  m_rules.clear();
  m_fired = 0;
  m_calls = 0;
}

// Drops the junk, so a kFailWithJunk fault is a plain failure for operations without outputs.
bool FaultPoint::ShouldFail(std::string_view operation) {
  std::optional<std::string> junk;
  return ShouldFail(operation, junk);
}

bool FaultPoint::ShouldFail(std::string_view operation, std::optional<std::string>& junk) {
  junk.reset();
  FaultKind kind{};
  {
    std::lock_guard lock(m_mutex);
    ++m_calls;
    ArmedRule* firing = nullptr;
    for (auto& armed : m_rules) {
      if (armed.spent || (armed.rule.operation != "*" && armed.rule.operation != operation)) {
        continue;
      }
      // Each matching unspent rule counts the call, even when an earlier one fires, and the first
      // armed wins. With one-shot rules skipping 0 and 1 calls, the first faults call 1 and the
      // second faults call 2.
      if (armed.seen++ < armed.rule.skipCalls) continue;
      if (firing == nullptr) firing = &armed;
    }
    if (firing == nullptr) return false;
    if (!firing->rule.persistent) firing->spent = true;
    ++m_fired;
    kind = firing->rule.kind;
    if (kind == FaultKind::kFailWithJunk) junk = firing->rule.junk;
  }
  // Thrown after the lock is released, using the copied kind: once unlocked, another thread's Arm
  // or Reset could invalidate the rule pointer.
  if (kind == FaultKind::kRaise) {
    throw InjectedError("injected fault in " + m_source + "." + std::string(operation));
  }
  return true;
}

int FaultPoint::FaultsFired() const {
  std::lock_guard lock(m_mutex);
  return m_fired;
}

int FaultPoint::CallsSeen() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

SecretRegistry& SecretRegistry::Global() {
  static SecretRegistry registry;
  return registry;
}

namespace {

constexpr uint64_t kHashBase = 1099511628211ull;  // odd, so every power is a unit mod 2^64

// Polynomial hash modulo 2^64, first byte weighted highest: "ab" gives 97 * kHashBase + 98.
uint64_t HashOf(std::string_view text) {
  uint64_t hash = 0;
  for (unsigned char c : text) hash = hash * kHashBase + c;
  return hash;
}

}  // namespace

void SecretRegistry::Register(std::string_view value) {
  if (value.empty()) return;
  std::lock_guard lock(m_mutex);
  auto [found, added] = m_byLength.try_emplace(value.size());
  LengthClass& lengthClass = found->second;
  if (added) {
    // Runs length - 1 times, giving the weight of a window's first byte; for length 1 it stays 1.
    for (std::size_t i = 1; i < value.size(); ++i) lengthClass.highPower *= kHashBase;
  }
  std::vector<std::string>& values = lengthClass.byHash[HashOf(value)];
  for (const auto& known : values) {
    if (known == value) return;
  }
  values.emplace_back(value);
  ++m_size;
}

// One pass over `text` for each distinct length: the hash of each window is rolled forward in
// constant time and looked up among the values of that length.
bool SecretRegistry::Find(std::string_view text, std::size_t minimumLength) const {
  std::lock_guard lock(m_mutex);
  for (const auto& [length, lengthClass] : m_byLength) {
    // The map is ordered by length, so all remaining values are too long as well.
    if (length > text.size()) break;
    if (length < minimumLength) continue;
    uint64_t hash = HashOf(text.substr(0, length));
    for (std::size_t start = 0;; ++start) {
      auto found = lengthClass.byHash.find(hash);
      if (found != lengthClass.byHash.end()) {
        const std::string_view window = text.substr(start, length);
        for (const auto& value : found->second) {
          if (value == window) return true;
        }
      }
      // Must precede the roll, which would otherwise read past the end of the text after the last
      // window.
      if (start + length >= text.size()) break;
      // Removes the leading byte, shifts, then appends the next: for "abc" and length 2, 97 *
      // kHashBase + 98 becomes 98 * kHashBase + 99, the hash of "bc".
      hash = (hash - static_cast<unsigned char>(text[start]) * lengthClass.highPower) * kHashBase +
             static_cast<unsigned char>(text[start + length]);
    }
  }
  return false;
}

bool SecretRegistry::Contains(std::string_view text) const {
  return Find(text, kMinimumSecretLength);
}

bool SecretRegistry::ContainsAny(std::string_view text) const { return Find(text, 1); }

std::size_t SecretRegistry::Size() const {
  std::lock_guard lock(m_mutex);
  return m_size;
}

void SecretRegistry::Clear() {
  std::lock_guard lock(m_mutex);
  m_byLength.clear();
  m_size = 0;
}

}  // namespace standins
