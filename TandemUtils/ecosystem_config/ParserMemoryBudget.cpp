// The counting allocator behind the XML parser's memory budget.
#include "TandemUtils/ecosystem_config/ParserMemoryBudget.h"

#include <cstdlib>
#include <limits>

namespace EcoSystemConfiguration {
namespace {

// Placed before every block: the budget it is charged to and the bytes charged. Its size keeps
// the block after it aligned for any type.
struct alignas(std::max_align_t) BlockHeader {
  ParserMemoryBudget* budget;
  std::size_t charged;
};

thread_local ParserMemoryBudget* t_current = nullptr;

constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

// The charge of a block of `size` bytes; kMaxSize when it cannot be counted.
std::size_t ChargeOf(std::size_t size) {
  constexpr std::size_t kExtra = sizeof(BlockHeader) + kParserMemoryBlockOverhead;
  return size > kMaxSize - kExtra ? kMaxSize : size + kExtra;
}

BlockHeader* HeaderOf(void* block) { return static_cast<BlockHeader*>(block) - 1; }

}  // namespace

std::size_t ParserMemoryBudget::LimitFor(std::size_t documentBytes) {
  if (documentBytes > (kMaxSize - kParserMemoryBase) / kParserMemoryPerDocumentByte) {
    return kMaxSize;
  }
  return kParserMemoryPerDocumentByte * documentBytes + kParserMemoryBase;
}

const XML_Memory_Handling_Suite* ParserMemoryBudget::Suite() {
  static const XML_Memory_Handling_Suite suite{
      &ParserMemoryBudget::Allocate, &ParserMemoryBudget::Reallocate, &ParserMemoryBudget::Free};
  return &suite;
}

ParserMemoryBudget::Scope::Scope(ParserMemoryBudget& budget) : m_previous(t_current) {
  t_current = &budget;
}

ParserMemoryBudget::Scope::~Scope() { t_current = m_previous; }

bool ParserMemoryBudget::Charge(std::size_t more) {
  if (more > m_limit || m_inUse > m_limit - more) {
    m_refused = true;
    return false;
  }
  m_inUse += more;
  if (m_inUse > m_peak) m_peak = m_inUse;
  return true;
}

// Outside a scope nothing is allocated: an allocation there would escape every budget.
void* ParserMemoryBudget::Allocate(std::size_t size) {
  ParserMemoryBudget* budget = t_current;
  const std::size_t charge = ChargeOf(size);
  if (budget == nullptr || !budget->Charge(charge)) return nullptr;
  void* raw = std::malloc(size + sizeof(BlockHeader));
  if (raw == nullptr) {
    budget->Release(charge);
    return nullptr;
  }
  auto* header = static_cast<BlockHeader*>(raw);
  *header = BlockHeader{budget, charge};
  return header + 1;
}

// A refused or failed request leaves the block as it was, as realloc does.
void* ParserMemoryBudget::Reallocate(void* block, std::size_t size) {
  if (block == nullptr) return Allocate(size);
  BlockHeader* header = HeaderOf(block);
  ParserMemoryBudget* budget = header->budget;
  const std::size_t oldCharge = header->charged;
  const std::size_t newCharge = ChargeOf(size);
  if (newCharge > oldCharge && !budget->Charge(newCharge - oldCharge)) return nullptr;
  void* raw = std::realloc(header, size + sizeof(BlockHeader));
  if (raw == nullptr) {
    if (newCharge > oldCharge) budget->Release(newCharge - oldCharge);
    return nullptr;
  }
  if (newCharge < oldCharge) budget->Release(oldCharge - newCharge);
  header = static_cast<BlockHeader*>(raw);
  header->charged = newCharge;
  return header + 1;
}

void ParserMemoryBudget::Free(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = HeaderOf(block);
  header->budget->Release(header->charged);
  std::free(header);
}

}  // namespace EcoSystemConfiguration
