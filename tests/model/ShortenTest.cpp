// The greedy shortening of the seeded model run, on sequences of numbers whose failure is
// known: what is left must still fail, and no single item may go or get simpler.
#include "Shorten.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace identity_model {
namespace {

using Numbers = std::vector<int>;

// A number gets simpler by one, down to 0.
std::optional<int> OneLess(int n) { return n > 0 ? std::optional<int>(n - 1) : std::nullopt; }

TEST(Shorten, KeepsOnlyWhatTheFailureNeedsInItsSimplestForm) {
  struct Case {
    const char* name;
    Numbers failing;
    std::function<bool(const Numbers&)> fails;
    Numbers shortest;
  };
  const Case cases[] = {
      // Two items in order, each with look-alikes around: several passes of removal.
      {"a 3 before a 7",
       {1, 3, 2, 7, 3, 7, 5},
       [](const Numbers& s) {
         const auto three = std::find(s.begin(), s.end(), 3);
         return three != s.end() && std::find(three, s.end(), 7) != s.end();
       },
       {3, 7}},
      // Only simplifying the one item left makes the sequence minimal.
      {"a number of 4 or more",
       {9, 1, 2},
       [](const Numbers& s) {
         return std::any_of(s.begin(), s.end(), [](int n) { return n >= 4; });
       },
       {4}},
      // Items that cannot go but can get simpler, beside one that can do neither.
      {"three or more items ending in 5",
       {8, 8, 8, 8, 5},
       [](const Numbers& s) { return s.size() >= 3 && s.back() == 5; },
       {0, 0, 5}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.fails(c.failing)) << c.name;
    EXPECT_EQ(Shorten(c.failing, c.fails, OneLess), c.shortest) << c.name;
  }
}

}  // namespace
}  // namespace identity_model
