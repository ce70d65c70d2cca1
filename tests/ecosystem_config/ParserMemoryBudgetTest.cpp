// The XML parser's memory budget through the allocation functions the parser is given: what a
// block costs, where the limit refuses, and that every block goes back to the budget in full.
#include "TandemUtils/ecosystem_config/ParserMemoryBudget.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

namespace {

using EcoSystemConfiguration::kParserMemoryBase;
using EcoSystemConfiguration::kParserMemoryPerDocumentByte;
using EcoSystemConfiguration::ParserMemoryBudget;

constexpr std::size_t kLargestBudget = std::numeric_limits<std::size_t>::max();

// What a block costs beyond its own bytes: the budget's header and the C library's bookkeeping.
std::size_t ChargePerBlock() {
  ParserMemoryBudget budget(kLargestBudget);
  const ParserMemoryBudget::Scope scope(budget);
  const XML_Memory_Handling_Suite* suite = ParserMemoryBudget::Suite();
  void* block = suite->malloc_fcn(0);
  const std::size_t charge = budget.InUse();
  suite->free_fcn(block);
  return charge;
}

TEST(ParserMemoryBudget, LimitIsThreeTimesTheDocumentAndTheBaseWhileThatFits) {
  // The largest document whose limit is still exact; the next saturates.
  const std::size_t last = (kLargestBudget - kParserMemoryBase) / kParserMemoryPerDocumentByte;
  EXPECT_EQ(ParserMemoryBudget::LimitFor(0), kParserMemoryBase);
  EXPECT_EQ(ParserMemoryBudget::LimitFor(1000), 3000 + kParserMemoryBase);
  EXPECT_EQ(ParserMemoryBudget::LimitFor(last), 3 * last + kParserMemoryBase);
  EXPECT_EQ(ParserMemoryBudget::LimitFor(last + 1), kLargestBudget);
  EXPECT_EQ(ParserMemoryBudget::LimitFor(kLargestBudget), kLargestBudget);
}

TEST(ParserMemoryBudget, BlocksUpToTheLimitAreGivenAndNoByteBeyond) {
  const std::size_t perBlock = ChargePerBlock();
  ASSERT_GT(perBlock, 0u);
  const XML_Memory_Handling_Suite* suite = ParserMemoryBudget::Suite();
  {
    // One block filling the limit exactly, then nothing more.
    ParserMemoryBudget budget(perBlock + 1000);
    const ParserMemoryBudget::Scope scope(budget);
    void* block = suite->malloc_fcn(1000);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(budget.InUse(), budget.Limit());
    EXPECT_EQ(budget.Peak(), budget.Limit());
    EXPECT_FALSE(budget.Refused());
    EXPECT_EQ(suite->malloc_fcn(0), nullptr);
    EXPECT_TRUE(budget.Refused());
    suite->free_fcn(block);
    EXPECT_EQ(budget.InUse(), 0u);
    suite->free_fcn(nullptr);  // as free(NULL): nothing
    EXPECT_EQ(budget.InUse(), 0u);
  }
  {
    // Two blocks that fill it together.
    ParserMemoryBudget budget(2 * perBlock + 1000);
    const ParserMemoryBudget::Scope scope(budget);
    void* first = suite->malloc_fcn(400);
    void* second = suite->malloc_fcn(600);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(budget.InUse(), budget.Limit());
    suite->free_fcn(first);
    suite->free_fcn(second);
    EXPECT_EQ(budget.InUse(), 0u);
  }
  {
    ParserMemoryBudget budget(perBlock + 1000);
    const ParserMemoryBudget::Scope scope(budget);
    EXPECT_EQ(suite->malloc_fcn(1001), nullptr);
    EXPECT_TRUE(budget.Refused());
    EXPECT_EQ(budget.InUse(), 0u);
  }
}

TEST(ParserMemoryBudget, ReallocationChargesTheDifferenceAndARefusalKeepsTheBlock) {
  const std::size_t perBlock = ChargePerBlock();
  const XML_Memory_Handling_Suite* suite = ParserMemoryBudget::Suite();
  ParserMemoryBudget budget(perBlock + 1000);
  const ParserMemoryBudget::Scope scope(budget);

  // A null block is allocated afresh, as realloc(NULL, n) does.
  auto* block = static_cast<char*>(suite->realloc_fcn(nullptr, 100));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(budget.InUse(), perBlock + 100);
  std::memset(block, 'x', 100);

  block = static_cast<char*>(suite->realloc_fcn(block, 1000));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(budget.InUse(), perBlock + 1000);
  EXPECT_EQ(std::string(block, 100), std::string(100, 'x'));

  EXPECT_EQ(suite->realloc_fcn(block, 1001), nullptr);
  EXPECT_TRUE(budget.Refused());
  EXPECT_EQ(budget.InUse(), perBlock + 1000);
  EXPECT_EQ(std::string(block, 100), std::string(100, 'x'));  // still the caller's

  block = static_cast<char*>(suite->realloc_fcn(block, 10));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(budget.InUse(), perBlock + 10);
  suite->free_fcn(block);
  EXPECT_EQ(budget.InUse(), 0u);
}

// The sanitizers' allocators end the process on a request this large instead of answering null.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(ParserMemoryBudget, ARequestTheCLibraryCannotMeetIsGivenBack) {
  const XML_Memory_Handling_Suite* suite = ParserMemoryBudget::Suite();
  ParserMemoryBudget budget(kLargestBudget);
  const ParserMemoryBudget::Scope scope(budget);
  // More than half the address space: no C library gives it.
  constexpr std::size_t kHuge = kLargestBudget / 2 + 1;
  EXPECT_EQ(suite->malloc_fcn(kHuge), nullptr);
  EXPECT_EQ(budget.InUse(), 0u);
  EXPECT_FALSE(budget.Refused());

  void* block = suite->malloc_fcn(100);
  ASSERT_NE(block, nullptr);
  const std::size_t charged = budget.InUse();
  EXPECT_EQ(suite->realloc_fcn(block, kHuge), nullptr);
  EXPECT_EQ(budget.InUse(), charged);
  suite->free_fcn(block);
  EXPECT_EQ(budget.InUse(), 0u);
}
#endif

}  // namespace
