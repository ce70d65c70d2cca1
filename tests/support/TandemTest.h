// The fixture the suites that drive the stand-ins derive from: resets every stand-in before a
// test, and after it fails the test when a secret the test named reached a trace message. A
// secret any stand-in received is checked after every test, fixture or not
// (SecretLeakListener.cpp).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standins/HostControl.h"
#include "standins/Support.h"
#include "standins/SyncClientControl.h"
#include "standins/TraceControl.h"

namespace tandem_test {

using standins::trace::Level;
using standins::trace::Message;

inline Message Info(std::u16string text) { return {Level::kInfo, std::move(text)}; }
inline Message Warning(std::u16string text) { return {Level::kWarning, std::move(text)}; }
inline Message Error(std::u16string text) { return {Level::kError, std::move(text)}; }

// Writes non-zero bytes over 64 KiB of the stack below the caller, so that an area which a call
// made next forgets to clear holds them rather than zeros left by earlier calls.
void FillStackWithJunk();

// Prints a message as "[Level] text" in assertion output.
void PrintTo(const Message& message, std::ostream* os);

class TandemTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registers a secret value of the test and returns it unchanged.
  std::string Secret(std::string value);
  std::u16string Secret(std::u16string value);

  // Trace messages written since SetUp, in order.
  std::vector<Message> Messages() const;
  // Host operations received since SetUp (or ClearJournal), in order.
  std::vector<std::string> HostCalls() const;
  void ClearJournal() const;

  // Opens a company file (in memory by default), which delivers the opened notification.
  void OpenCompanyFile(const std::string& path = ":memory:");

 private:
  std::vector<std::string> m_secrets;
};

}  // namespace tandem_test

// Lets GoogleTest print captured messages readably.
namespace standins::trace {
inline void PrintTo(const Message& message, std::ostream* os) { tandem_test::PrintTo(message, os); }
}  // namespace standins::trace
