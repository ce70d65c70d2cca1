// Call journal and fault point shared by the stand-ins.
#include "standins/Support.h"

namespace standins {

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
      if (armed.seen++ < armed.rule.skipCalls) continue;
      if (firing == nullptr) firing = &armed;
    }
    if (firing == nullptr) return false;
    if (!firing->rule.persistent) firing->spent = true;
    ++m_fired;
    kind = firing->rule.kind;
    if (kind == FaultKind::kFailWithJunk) junk = firing->rule.junk;
  }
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

void SecretRegistry::Register(std::string_view value) {
  if (value.size() < kMinimumSecretLength) return;
  std::lock_guard lock(m_mutex);
  for (const auto& known : m_values) {
    if (known == value) return;
  }
  m_values.emplace_back(value);
}

bool SecretRegistry::Contains(std::string_view text) const {
  std::lock_guard lock(m_mutex);
  for (const auto& value : m_values) {
    if (text.find(value) != std::string_view::npos) return true;
  }
  return false;
}

std::size_t SecretRegistry::Size() const {
  std::lock_guard lock(m_mutex);
  return m_values.size();
}

void SecretRegistry::Clear() {
  std::lock_guard lock(m_mutex);
  m_values.clear();
}

}  // namespace standins
