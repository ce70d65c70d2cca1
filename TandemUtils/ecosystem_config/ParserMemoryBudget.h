// A memory budget for the XML parser that reads the ecosystem configuration: the allocation
// functions expat is given count every byte it holds and refuse a request that would take it
// past a limit derived from the document's size.
#pragma once

#include <expat.h>

#include <cstddef>

namespace EcoSystemConfiguration {

// The parser may hold at most kParserMemoryPerDocumentByte times the document's size plus
// kParserMemoryBase. A document in the parser's buffer takes up to twice its size (the buffer
// grows in powers of two); the third share and the base are for its tables of names,
// attributes and namespace bindings, which a plain configuration file keeps small.
inline constexpr std::size_t kParserMemoryPerDocumentByte = 3;
inline constexpr std::size_t kParserMemoryBase = std::size_t{1} << 20;

// Each block is charged with its size, the budget's own header and this much for the C
// library's bookkeeping, so that the count follows what the process really maps.
inline constexpr std::size_t kParserMemoryBlockOverhead = 16;

// One parser's budget. Calls into expat that may allocate (creating the parser, setting its
// encoding, getting its buffer, parsing) run inside a Scope of the budget; a block is released
// to the budget it came from, in or out of a scope. The budget must outlive its parser.
class ParserMemoryBudget {
 public:
  // The limit for a document of `documentBytes`, saturating at the largest size_t.
  static std::size_t LimitFor(std::size_t documentBytes);

  explicit ParserMemoryBudget(std::size_t limit) : m_limit(limit) {}
  ParserMemoryBudget(const ParserMemoryBudget&) = delete;
  ParserMemoryBudget& operator=(const ParserMemoryBudget&) = delete;

  // What XML_ParserCreate_MM is given; its functions charge the budget of the current Scope.
  static const XML_Memory_Handling_Suite* Suite();

  std::size_t Limit() const noexcept { return m_limit; }
  std::size_t InUse() const noexcept { return m_inUse; }  // bytes charged now
  std::size_t Peak() const noexcept { return m_peak; }    // most bytes charged at once
  // True once a request was refused because it would have passed the limit.
  bool Refused() const noexcept { return m_refused; }

  // Makes `budget` the one charged by allocations on this thread until the scope ends.
  class Scope {
   public:
    explicit Scope(ParserMemoryBudget& budget);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ParserMemoryBudget* m_previous;
  };

 private:
  // Whether `more` bytes fit; records a refusal when they do not.
  bool Charge(std::size_t more);
  void Release(std::size_t less) noexcept { m_inUse -= less; }

  static void* Allocate(std::size_t size);
  static void* Reallocate(void* block, std::size_t size);
  static void Free(void* block);

  std::size_t m_limit;
  std::size_t m_inUse = 0;
  std::size_t m_peak = 0;
  bool m_refused = false;
};

}  // namespace EcoSystemConfiguration
