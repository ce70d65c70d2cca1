// The starter's single instance reached by many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"

namespace {

// Sixteen threads spin until all have started, then call Instance() together, and the addresses
// they saw must collapse to one in a set.
TEST(CompanyFileSyncStarterInstance, SixteenThreadsAtOnceShareOneInstance) {
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  // Sized up front, so each thread writes only its own slot without a lock; the slots are read
  // after the joins.
  std::vector<const void*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      auto& starter = DataSyncUtils::CompanyFileSyncStarter::Instance();
      seen[i] = &starter;
      EXPECT_FALSE(starter.IsArmedForFileOpen());  // reads the freshly built state
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), 1u);
}

}  // namespace
