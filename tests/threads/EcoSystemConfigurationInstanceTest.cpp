// The single ecosystem configuration instance: made once per process, also when many threads
// ask for it together, and the file is never read again. The instance cannot be unmade, so
// everything is checked in one test that must be the only user of it in its process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TandemUtils/ecosystem_config/OrlaEcoSystemConfiguration.h"
#include "standins/HostControl.h"
#include "standins/Support.h"
#include "support/ScratchDir.h"
#include "support/TandemTest.h"

namespace {

using EcoSystemConfiguration::OrlaEcoSystemConfiguration;

std::string Config(std::string_view value) {
  const std::string element =
      std::string("<EcoSystemEnabled>") + std::string(value) + "</EcoSystemEnabled>";
  return "<OrlaEcoSystemConfiguration><ESISettings>" + element + "</ESISettings><UpgradeSettings>" +
         element + "</UpgradeSettings><CatchAllSettings>" + element +
         "</CatchAllSettings></OrlaEcoSystemConfiguration>";
}

class EcoSystemConfigurationInstanceTest : public tandem_test::TandemTest {
 protected:
  void SetUp() override {
    TandemTest::SetUp();
    standins::host::SetStartupDir(m_dir.Text() + "/");
  }

  void WriteConfig(const std::string& text) const {
    // The path names sub-folders on Windows (one file name with backslashes on POSIX).
    const auto path = m_dir / "Components\\OrlaEcoSystem\\OrlaEcoSystemConfiguration.xml";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good());
  }

  tandem_test::ScratchDir m_dir{"tandem-ecosystem"};
};

struct Observed {
  const OrlaEcoSystemConfiguration* instance = nullptr;
  bool esi = true;
  bool upgrade = true;
  bool catchAll = true;
};

TEST_F(EcoSystemConfigurationInstanceTest, MadeOnceForConcurrentCallersAndFileNeverReadAgain) {
  WriteConfig(Config("0"));

  // All threads are released together so that most arrive while the first one constructs;
  // a caller that did not wait would see the switches still on.
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::array<Observed, kThreads> observed{};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&start, &observed, i] {
      start.arrive_and_wait();
      const OrlaEcoSystemConfiguration& configuration = OrlaEcoSystemConfiguration::Instance();
      observed[i] = {&configuration, configuration.EcoSystemEnableInESI(),
                     configuration.EcoSystemEnableInUpgrade(),
                     configuration.EcoSystemEnableInCatchAll()};
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }

  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(observed[i].instance, observed[0].instance) << "thread " << i;
    EXPECT_FALSE(observed[i].esi || observed[i].upgrade || observed[i].catchAll)
        << "thread " << i << " saw a switch on";
  }
  // One construction: one retriever, one look at the start-up directory, no message.
  const auto& journal = standins::CallJournal::Global();
  EXPECT_EQ(journal.Count("host", "GetActiveFileMgr"), 1u);
  EXPECT_EQ(journal.Count("host", "GetStartupDir"), 1u);
  EXPECT_TRUE(Messages().empty());

  // Neither a changed file nor a vanished one is seen until the process restarts.
  WriteConfig(Config("1"));
  const OrlaEcoSystemConfiguration& again = OrlaEcoSystemConfiguration::Instance();
  EXPECT_EQ(&again, observed[0].instance);
  EXPECT_FALSE(again.EcoSystemEnableInESI());
  std::filesystem::remove_all(m_dir.Path() /
                              "Components\\OrlaEcoSystem\\OrlaEcoSystemConfiguration.xml");
  EXPECT_FALSE(OrlaEcoSystemConfiguration::Instance().EcoSystemEnableInCatchAll());
  EXPECT_EQ(journal.Count("host", "GetStartupDir"), 1u);
}

}  // namespace
