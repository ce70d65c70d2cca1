// The common fixture: stand-in reset and the secret-leak check at tear-down.
#include "support/TandemTest.h"

#include <ostream>

#include "standins/InstallerControl.h"

namespace tandem_test {

[[gnu::noinline]] void FillStackWithJunk() {
  volatile unsigned char junk[64 * 1024];
  for (auto& byte : junk) byte = 0xA5;
}

void PrintTo(const Message& message, std::ostream* os) { *os << standins::trace::Format(message); }

void TandemTest::SetUp() {
  standins::host::Reset();
  standins::sync_client::Reset();
  standins::installer::Reset();
  standins::trace::Clear();
  standins::trace::ClearSecretLeaks();
  standins::trace::SetSink({});
  standins::CallJournal::Global().Clear();
}

void TandemTest::TearDown() {
  // A secret value any stand-in received that reached a trace message fails every test, this
  // fixture's or not (SecretLeakListener.cpp); here, the test's own secrets are checked too.
  for (const auto& message : standins::trace::Captured()) {
    const std::string text = standins::trace::ToUtf8(message.text);
    for (const auto& secret : m_secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos)
          << "a secret used in the test reached the trace: " << standins::trace::Format(message);
    }
  }
  standins::host::Reset();
}

std::string TandemTest::Secret(std::string value) {
  if (!value.empty()) m_secrets.push_back(value);
  return value;
}

std::u16string TandemTest::Secret(std::u16string value) {
  if (!value.empty()) m_secrets.push_back(standins::trace::ToUtf8(value));
  return value;
}

std::vector<Message> TandemTest::Messages() const { return standins::trace::Captured(); }

std::vector<std::string> TandemTest::HostCalls() const {
  std::vector<std::string> calls;
  for (const auto& entry : standins::CallJournal::Global().Entries()) {
    if (entry.source == "host") calls.push_back(entry.operation);
  }
  return calls;
}

void TandemTest::ClearJournal() const { standins::CallJournal::Global().Clear(); }

void TandemTest::OpenCompanyFile(const std::string& path) { standins::host::OpenCompanyFile(path); }

}  // namespace tandem_test
