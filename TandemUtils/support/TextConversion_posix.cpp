// Text conversion on POSIX between UTF-16 and the code page of the calling thread's locale:
// UTF-8 and ISO-8859-1 by the library's own codecs (TextCodec.h), all-ASCII text in a code page
// that maps ASCII to itself as a copy, text in a single-byte code page whose converter was found
// to be a plain table through that table, and everything else by iconv. No transliteration and
// no skipping: anything that cannot be converted exactly is an error. This unit keeps the pool of
// descriptors, the descriptor and the choice of the way; the questions asked of a code page's
// converter before it gets an entry are in CodePageProbes_posix.cpp.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <sched.h>
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
#include <sys/rseq.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TandemUtils/support/CodePageProbes.h"
#include "TandemUtils/support/TandemError.h"
#include "TandemUtils/support/TextCodec.h"
#include "TandemUtils/support/TextConversion.h"

namespace TandemUtils {
namespace {

// What iconv_open answers for a pair it does not know.
inline iconv_t NoDescriptor() { return reinterpret_cast<iconv_t>(-1); }

// The Unicode tag characters U+E0000 to U+E007F, as UTF-16: one high surrogate and a low one
// in this range. glibc's converters into code pages that cannot hold them skip them without an
// error, so a text with one is checked against the converter before it is converted.
constexpr char16_t kTagHighSurrogate = 0xDB40;
constexpr char16_t kTagLowFirst = 0xDC00;
constexpr char16_t kTagLowLast = 0xDC7F;

// Looks for the surrogate's byte 0xDB with memchr, which scans many bytes at a time; a text
// without that byte, nearly every one, is read once at that speed.
bool HasTagCharacter(std::u16string_view text) {
  const auto* bytes = reinterpret_cast<const char*>(text.data());
  const std::size_t size = text.size() * sizeof(char16_t);
  for (std::size_t at = 0; at < size;) {
    const void* found = std::memchr(bytes + at, kTagHighSurrogate >> 8, size - at);
    if (found == nullptr) return false;
    const auto offset = static_cast<std::size_t>(static_cast<const char*>(found) - bytes);
    const std::size_t unit = offset / sizeof(char16_t);
    if (text[unit] == kTagHighSurrogate && unit + 1 < text.size() &&
        text[unit + 1] >= kTagLowFirst && text[unit + 1] <= kTagLowLast) {
      return true;
    }
    at = offset + 1;
  }
  return false;
}

// Whether the `length` bytes at `a` and `b` are the same, inline: a code page's name is compared
// at every conversion, and most names are 5 to 16 bytes, which take two loads a side here (the
// first and last 8 or 4 bytes, overlapping) where a call of memcmp or strcmp costs more.
[[gnu::always_inline]] inline bool SameBytes(const char* a, const char* b, std::size_t length) {
  if (length >= 8) {
    if (length > 16) return std::memcmp(a, b, length) == 0;
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&a1, a + length - 8, 8);
    std::memcpy(&b1, b + length - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (length >= 4) {
    std::uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 4);
    std::memcpy(&b0, b, 4);
    std::memcpy(&a1, a + length - 4, 4);
    std::memcpy(&b1, b + length - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
// What an idle place holds while the conversion that emptied it runs: the place is that
// conversion's until it gives its descriptor back there, and no other takes from it or gives to it.
inline iconv_t HeldPlace() { return reinterpret_cast<iconv_t>(std::uintptr_t{1}); }

// Whether a place's content is an idle descriptor (not empty, not held).
inline bool IsDescriptor(iconv_t cd) { return cd != nullptr && cd != HeldPlace(); }

// One place for an idle descriptor, on a cache line of its own, so that threads converting at
// once each take and give back their own place's descriptor without passing one line around. It
// holds null (empty), an idle descriptor, or HeldPlace().
struct alignas(64) IdlePlace {
  std::atomic<iconv_t> cd{nullptr};
};

// The open descriptors of one direction and code page. Up to kIdlePlaces idle descriptors wait
// in `idle`, taken and given back without a lock; more (while more threads convert at once)
// wait in `more`, under the pool's spare-descriptor mutex.
struct Slot {
  static constexpr std::size_t kNameCapacity = 64;
  static constexpr std::size_t kIdlePlaces = 16;
  static_assert((kIdlePlaces & (kIdlePlaces - 1)) == 0, "places are found by masking");
  ConversionDirection direction = ConversionDirection::kFromUtf16;
  std::array<char, kNameCapacity> codeset{};  // the 8-bit side, zero-terminated
  bool asciiTransparent = false;              // see CodePageProbes.h
  const SingleByteTable* table = nullptr;     // see CodePageProbes.h; owned by the pool
  std::array<IdlePlace, kIdlePlaces> idle;
  std::vector<iconv_t> more;
};

// The core the calling thread runs on, or a negative figure when it cannot be known. glibc keeps a
// restartable-sequence area for every thread, and where it has registered the area with the
// kernel, the kernel keeps the thread's core in it: one read at a fixed offset from the thread
// pointer, cheaper than the call of sched_getcpu, which reads the same field but checks its stack
// first. Where glibc registered none (turned off, or under valgrind), the field holds a negative
// figure and sched_getcpu asks the kernel.
[[gnu::always_inline]] inline int CurrentCore() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
  const auto* area = reinterpret_cast<const struct rseq*>(
      static_cast<const char*>(__builtin_thread_pointer()) + __rseq_offset);
  const auto core = static_cast<int>(__atomic_load_n(&area->cpu_id, __ATOMIC_RELAXED));
  return core >= 0 ? core : sched_getcpu();
#else
  return sched_getcpu();
#endif
}

// The idle place a conversion tries first: the place of the core it runs on, so that conversions
// running at once, each on a core of its own, take and give back descriptors of places of their
// own, and a descriptor stays in the cache of the core that uses it. Two threads on one core
// never convert at the same instant, so they share its place without meeting there but for a
// thread preempted in the middle of a conversion. Where the core is not known (sched_getcpu fails
// only on a kernel without getcpu, older than Linux 2.6.19), every conversion tries the last
// place.
[[gnu::always_inline]] inline std::size_t FirstIdlePlace() {
  return static_cast<unsigned>(CurrentCore()) % Slot::kIdlePlaces;
}

// Open conversion descriptors, kept for reuse. A descriptor is used by one conversion at a
// time: it is taken out of the pool for the conversion and put back after, in its initial
// state. Process-wide rather than thread_local: a thread_local with a destructor would keep
// the library mapped after the host unloads it, until every thread that converted text ended.
// When its two mutexes are taken is stated in TextConversion.h; they are the library's only locks.
class DescriptorPool {
 public:
  constexpr DescriptorPool() = default;
  DescriptorPool(const DescriptorPool&) = delete;
  DescriptorPool& operator=(const DescriptorPool&) = delete;
  ~DescriptorPool() {
    for (std::size_t i = 0; i < m_count.load(); ++i) {
      Slot& slot = m_slots[i];
      for (IdlePlace& place : slot.idle) {
        if (iconv_t cd = place.cd.load(); IsDescriptor(cd)) iconv_close(cd);
      }
      for (iconv_t cd : slot.more) iconv_close(cd);
      delete slot.table;
    }
  }

  // The slot of a direction and code page, made (and its probes run) on first use; null when the
  // pool is full or the name too long, and the caller then opens a descriptor of its own.
  Slot* Find(ConversionDirection direction, const char* codeset) {
    return Find(direction, codeset, std::strlen(codeset));
  }
  // The same, with the name's length (strlen) already known.
  [[gnu::always_inline]] Slot* Find(ConversionDirection direction, const char* codeset,
                                    std::size_t length) {
    // Slots are only ever added, each complete before m_count counts it.
    const std::size_t count = m_count.load(std::memory_order_acquire);
    if (length < Slot::kNameCapacity) {
      for (std::size_t i = 0; i < count; ++i) {
        const Slot& slot = m_slots[i];
        if (slot.direction == direction && slot.codeset[length] == '\0' &&
            SameBytes(slot.codeset.data(), codeset, length)) {
          return &m_slots[i];
        }
      }
    }
    return Add(direction, codeset, count);
  }

  // An idle descriptor of the slot, or a newly opened one; NoDescriptor() when iconv does not
  // know the code page. `first` is the idle place to try first (FirstIdlePlace). The place is
  // marked held, and `held` set, unless another conversion holds it already: then the descriptor
  // comes from the other places, the spares or iconv_open.
  iconv_t Take(Slot& slot, std::size_t first, bool& held) {
    const iconv_t cd = slot.idle[first].cd.exchange(HeldPlace(), std::memory_order_acquire);
    held = cd != HeldPlace();
    if (held && cd != nullptr) return cd;
    return TakeElsewhere(slot, first);
  }

  // Puts a descriptor back, which must be in its initial state: into the place `first` when the
  // conversion holds it (`held` from Take), with a plain store since no other conversion writes
  // a held place; otherwise into another empty place or among the spares.
  void Give(Slot& slot, iconv_t cd, std::size_t first, bool held) {
    if (held) {
      slot.idle[first].cd.store(cd, std::memory_order_release);
      return;
    }
    GiveElsewhere(slot, cd, first);
  }

  // The descriptors opened for the slots so far, and where they are now; see
  // DescriptorPoolCounts in TextConversion.h.
  PoolCounts Counts() {
    PoolCounts counts;
    counts.opened = m_opened.load(std::memory_order_relaxed);
    std::lock_guard lock(m_spareMutex);
    for (const Slot& slot : std::span(m_slots).first(m_count.load(std::memory_order_acquire))) {
      for (const IdlePlace& place : slot.idle) {
        const iconv_t cd = place.cd.load(std::memory_order_acquire);
        counts.held += cd == HeldPlace();
        counts.idle += IsDescriptor(cd);
      }
      counts.idle += slot.more.size();
    }
    return counts;
  }

  static iconv_t Open(ConversionDirection direction, const char* codeset) {
    return direction == ConversionDirection::kFromUtf16 ? iconv_open(codeset, kNativeUtf16)
                                                        : iconv_open(kNativeUtf16, codeset);
  }

 private:
  // The ways that are taken rarely (a new code page, several threads converting at once) are
  // kept out of line, so that the common one stays short.
  [[gnu::noinline]] Slot* Add(ConversionDirection direction, const char* codeset,
                              std::size_t seen) {
    // Slots are never taken back, so a full pool stays full: no lock and no probe.
    if (seen == m_slots.size() || std::strlen(codeset) >= Slot::kNameCapacity) return nullptr;
    // One slot is added at a time, and its probes run only once it is sure to be added, so that
    // no answer is ever thrown away.
    std::lock_guard lock(m_addMutex);
    const std::size_t now = m_count.load(std::memory_order_relaxed);
    for (std::size_t i = seen; i < now; ++i) {
      if (Matches(m_slots[i], direction, codeset)) return &m_slots[i];
    }
    if (now == m_slots.size()) return nullptr;
    const bool asciiTransparent = ProbeAsciiTransparent(codeset);
    std::unique_ptr<SingleByteTable> table =
        asciiTransparent ? ProbeSingleByteTable(direction, codeset) : nullptr;
    Slot& slot = m_slots[now];
    slot.direction = direction;
    std::strcpy(slot.codeset.data(), codeset);
    slot.asciiTransparent = asciiTransparent;
    slot.table = table.release();
    m_count.store(now + 1, std::memory_order_release);
    return &slot;
  }

  // The other idle places in turn (each read before it is written, so that an empty or held
  // one costs no write to its line; a held one is left as it is), then a spare, then a new
  // descriptor.
  [[gnu::noinline]] iconv_t TakeElsewhere(Slot& slot, std::size_t first) {
    for (std::size_t step = 1; step < Slot::kIdlePlaces; ++step) {
      std::atomic<iconv_t>& place = slot.idle[(first + step) & (Slot::kIdlePlaces - 1)].cd;
      iconv_t cd = place.load(std::memory_order_relaxed);
      if (!IsDescriptor(cd)) continue;
      if (place.compare_exchange_strong(cd, nullptr, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        return cd;
      }
    }
    {
      std::lock_guard lock(m_spareMutex);
      if (!slot.more.empty()) {
        iconv_t cd = slot.more.back();
        slot.more.pop_back();
        return cd;
      }
    }
    const iconv_t cd = Open(slot.direction, slot.codeset.data());
    if (cd != NoDescriptor()) m_opened.fetch_add(1, std::memory_order_relaxed);
    return cd;
  }

  [[gnu::noinline]] void GiveElsewhere(Slot& slot, iconv_t cd, std::size_t first) {
    for (std::size_t step = 1; step < Slot::kIdlePlaces; ++step) {
      std::atomic<iconv_t>& place = slot.idle[(first + step) & (Slot::kIdlePlaces - 1)].cd;
      if (place.load(std::memory_order_relaxed) != nullptr) continue;
      iconv_t expected = nullptr;
      if (place.compare_exchange_strong(expected, cd, std::memory_order_release)) return;
    }
    std::lock_guard lock(m_spareMutex);
    slot.more.push_back(cd);
  }

  static bool Matches(const Slot& slot, ConversionDirection direction, const char* codeset) {
    return slot.direction == direction && std::strcmp(slot.codeset.data(), codeset) == 0;
  }

  std::mutex m_addMutex;    // adding a slot; held while its probes run
  std::mutex m_spareMutex;  // the `more` lists
  std::array<Slot, kDescriptorPoolEntries> m_slots;
  std::atomic<std::size_t> m_count{0};   // slots complete; changed only under m_addMutex
  std::atomic<std::size_t> m_opened{0};  // descriptors opened for the slots, ever
};

// Constant-initialised, so that reaching it costs no guard check at every conversion.
constinit DescriptorPool g_pool;

DescriptorPool& Pool() { return g_pool; }

// Texts of up to this many bytes are converted through a chunk of this size on the stack (a
// result that fits in it is copied out once: 1 KB of text in any of the usual code pages).
constexpr std::size_t kChunkBytes = 4096;

// One descriptor for the length of one conversion. Every conversion ends with iconv's closing
// flush, which writes what the converter still holds: the shift sequence back to the initial
// state, and the last character of converters that keep one back to combine it with a following
// accent (CP1255, CP1258). A conversion that did not complete is reset instead, so a descriptor
// goes back to the pool only in its initial state and no text of one conversion reaches another.
class Descriptor {
 public:
  Descriptor(ConversionDirection direction, const char* codeset)
      : Descriptor(direction, codeset, Pool().Find(direction, codeset)) {}
  // With the pool's slot of `direction` and `codeset` already found (null: the pool has none).
  Descriptor(ConversionDirection direction, const char* codeset, Slot* slot)
      : m_slot(slot),
        m_place(FirstIdlePlace()),
        m_cd(slot != nullptr ? Pool().Take(*slot, m_place, m_held)
                             : DescriptorPool::Open(direction, codeset)) {}
  ~Descriptor() {
    if (m_slot == nullptr) {
      if (m_cd != NoDescriptor()) iconv_close(m_cd);
      return;
    }
    if (m_cd == NoDescriptor()) {
      // iconv does not know the code page (its entry was made all the same): a held place is
      // given back empty.
      if (m_held) Pool().Give(*m_slot, nullptr, m_place, true);
      return;
    }
    if (!m_clean) Reset();
    Pool().Give(*m_slot, m_cd, m_place, m_held);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  bool Valid() const { return m_cd != NoDescriptor(); }

  // All of `input` converted into a new `Text` (std::string or std::u16string); raises
  // ConversionError(`failure`) when iconv stops short for any reason, approximates a character
  // or leaves a partial code unit. `estimate` is the result's expected length in code units.
  template <class Text>
  [[gnu::always_inline]] Text Convert(const char* input, std::size_t inputBytes,
                                      std::size_t estimate, const char* failure) {
    using Unit = typename Text::value_type;
    m_clean = false;  // until a conversion has completed
    if (inputBytes <= kChunkBytes) {
      // A short text: one iconv call and the flush into a chunk on the stack, then a result of
      // exactly its length, never filled with zeros first.
      alignas(Unit) char chunk[kChunkBytes];
      char* in = const_cast<char*>(input);
      std::size_t inLeft = inputBytes;
      char* out = chunk;
      std::size_t outLeft = sizeof chunk;
      // A non-reversible conversion count above 0 means something was approximated.
      std::size_t rc = iconv(m_cd, &in, &inLeft, &out, &outLeft);
      if (rc == 0) rc = iconv(m_cd, nullptr, nullptr, &out, &outLeft);
      const auto bytes = static_cast<std::size_t>(out - chunk);
      if (rc == 0 && bytes % sizeof(Unit) == 0) {
        m_clean = true;
        return Text(reinterpret_cast<const Unit*>(chunk), bytes / sizeof(Unit));
      }
      if (rc != static_cast<std::size_t>(-1) || errno != E2BIG) throw ConversionError(failure);
      // The result is longer than the chunk: start again as a long text.
      Reset();
    }
    Text output;
    if (!ConvertLong(input, inputBytes, output, estimate)) throw ConversionError(failure);
    m_clean = true;
    return output;
  }

  // How many bytes at the end of `input` form the beginning of a character that the input ends
  // inside; 0 when it converts, or stops at bytes that are not valid in the code page.
  std::size_t IncompleteTail(const char* input, std::size_t inputBytes) {
    m_clean = false;
    std::array<char, 1024> discarded;
    char* in = const_cast<char*>(input);
    std::size_t inLeft = inputBytes;
    while (inLeft > 0) {
      char* out = discarded.data();
      std::size_t outLeft = discarded.size();
      if (iconv(m_cd, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) continue;
      return errno == EINVAL ? inLeft : 0;
    }
    return 0;
  }

 private:
  void Reset() { iconv(m_cd, nullptr, nullptr, nullptr, nullptr); }

  // A long text: iconv writes straight into the result, sized for `estimate` code units. All of
  // the input goes through one iconv call, since only a call that completes tells how many
  // characters it approximated: when the result does not fit, the descriptor is reset and the
  // text converted again into a larger result. (Many small pieces would cost more: iconv
  // converts ahead in its own steps and converts again what a full output could not take.)
  template <class Text>
  bool ConvertLong(const char* input, std::size_t inputBytes, Text& output, std::size_t estimate) {
    constexpr std::size_t kUnit = sizeof(typename Text::value_type);
    output.resize(estimate);
    auto bytes = [&output] { return reinterpret_cast<char*>(output.data()); };
    std::size_t used = 0;
    while (true) {
      char* in = const_cast<char*>(input);
      std::size_t inLeft = inputBytes;
      char* out = bytes();
      std::size_t outLeft = output.size() * kUnit;
      const std::size_t rc = iconv(m_cd, &in, &inLeft, &out, &outLeft);
      used = output.size() * kUnit - outLeft;
      if (rc == 0) break;
      if (rc != static_cast<std::size_t>(-1) || errno != E2BIG) return false;
      // Room for the whole result at the rate the converted part took, at least twice as much.
      const std::size_t done = inputBytes - inLeft;
      const std::size_t projected =
          done > 0
              ? static_cast<std::size_t>(static_cast<double>(used) / static_cast<double>(done) *
                                         static_cast<double>(inputBytes)) /
                        kUnit +
                    16
              : 0;
      Reset();
      output.resize(std::max(output.size() * 2, projected));
    }
    while (true) {
      char* out = bytes() + used;
      std::size_t outLeft = output.size() * kUnit - used;
      const std::size_t rc = iconv(m_cd, nullptr, nullptr, &out, &outLeft);
      used = output.size() * kUnit - outLeft;
      if (rc == 0) break;
      if (rc != static_cast<std::size_t>(-1) || errno != E2BIG) return false;
      output.resize(output.size() * 2);
    }
    if (used % kUnit != 0) return false;
    output.resize(used / kUnit);
    return true;
  }

  Slot* m_slot;
  std::size_t m_place;  // the idle place tried first
  bool m_held = false;  // whether this conversion holds that place (DescriptorPool::Take)
  iconv_t m_cd;
  bool m_clean = true;
};

// The calling thread's code page as the C library names it; valid while the locale lives.
const char* ThreadCodesetName() {
  locale_t current = uselocale(static_cast<locale_t>(nullptr));
  // nl_langinfo_l must not be handed LC_GLOBAL_LOCALE: glibc dereferences it.
  const char* codeset =
      current == LC_GLOBAL_LOCALE ? nl_langinfo(CODESET) : nl_langinfo_l(CODESET, current);
  return codeset != nullptr && *codeset != '\0' ? codeset : "ANSI_X3.4-1968";
}

// One conversion of a non-empty text, its whole way in one function: both overloads of each
// direction inline it, so that a conversion in the thread's code page makes no further call of
// the library's own.
template <class Text>
[[gnu::always_inline]] inline Text ConvertText(ConversionDirection direction, const char* codeset,
                                               Slot* slot, const char* input,
                                               std::size_t inputBytes, std::size_t estimate,
                                               const char* failure) {
  Descriptor descriptor(direction, codeset, slot);
  if (!descriptor.Valid()) throw ConversionError(failure);
  return descriptor.Convert<Text>(input, inputBytes, estimate, failure);
}

// The code pages with a codec of the library's own, by the names the C library gives them. Any
// other spelling ("utf8", "LATIN1") goes through iconv, with the same result. This runs at every
// conversion: the name's length (which the pool's lookup needs too) rules out all but one
// candidate, and the bytes of that one are compared inline.
enum class Codec { kIconv, kUtf8, kLatin1 };

[[gnu::always_inline]] inline Codec CodecOf(const char* codeset, std::size_t length) {
  static constexpr char kUtf8Name[] = "UTF-8";
  static constexpr char kLatin1Name[] = "ISO-8859-1";
  if (length == sizeof kUtf8Name - 1 && SameBytes(codeset, kUtf8Name, length)) return Codec::kUtf8;
  if (length == sizeof kLatin1Name - 1 && SameBytes(codeset, kLatin1Name, length)) {
    return Codec::kLatin1;
  }
  return Codec::kIconv;
}

// Whether all-ASCII text is a copy in this direction and code page (known once the pool has the
// slot; a code page the pool has no room for always goes through iconv).
bool IsAsciiTransparent(ConversionDirection direction, const char* codeset) {
  const Slot* slot = Pool().Find(direction, codeset);
  return slot != nullptr && slot->asciiTransparent;
}

bool HasTable(ConversionDirection direction, const char* codeset) {
  const Slot* slot = Pool().Find(direction, codeset);
  return slot != nullptr && slot->table != nullptr;
}

[[noreturn, gnu::noinline, gnu::cold]] void ThrowConversionError(const char* failure) {
  throw ConversionError(failure);
}

// A conversion by one of the library's codecs into a new text: one return object, so that it is
// built in place, inline in the conversion, with the raising of the error out of line.
template <class Text, class View, bool (*Codec)(View, Text&)>
[[gnu::always_inline]] inline Text ConvertByCodec(View text, const char* failure) {
  Text output;
  if (!Codec(text, output)) [[unlikely]]
    ThrowConversionError(failure);
  return output;
}

// Raises ConversionError when the converter into `codeset` skips a tag character of `text`, as
// glibc's do for code pages that cannot hold one. What the converter writes for a text of tag
// characters alone proves nothing: some write a designator (ISO-2022-KR) or a byte-order mark
// (UNICODE) for any text. So each tag character of `text` is converted once alone and once twice
// over: a converter that keeps it writes more for two than for one, one that skips it the same.
// At most 128 characters, two conversions of at most four units each, on one descriptor; `slot`
// is the pool's slot of the code page toward it (null: the pool has none).
[[gnu::noinline]] void RejectTagCharactersIfDropped(std::u16string_view text, const char* codeset,
                                                    Slot* slot) {
  std::array<bool, kTagLowLast - kTagLowFirst + 1> inText{};
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == kTagHighSurrogate && text[i + 1] >= kTagLowFirst && text[i + 1] <= kTagLowLast) {
      inText[text[i + 1] - kTagLowFirst] = true;
    }
  }
  Descriptor descriptor(ConversionDirection::kFromUtf16, codeset, slot);
  if (!descriptor.Valid()) throw ConversionError(kWideToMultiByteFailed);
  for (std::size_t tag = 0; tag < inText.size(); ++tag) {
    if (!inText[tag]) continue;
    const auto low = static_cast<char16_t>(kTagLowFirst + tag);
    const char16_t twice[] = {kTagHighSurrogate, low, kTagHighSurrogate, low};
    const auto* bytes = reinterpret_cast<const char*>(twice);
    const auto once =
        descriptor.Convert<std::string>(bytes, sizeof twice / 2, 16, kWideToMultiByteFailed);
    if (descriptor.Convert<std::string>(bytes, sizeof twice, 16, kWideToMultiByteFailed) == once) {
      throw ConversionError(kWideToMultiByteFailed);
    }
  }
}

// The iconv ways, out of line: their chunk on the stack gives a function a large frame and a
// stack-protector check, which the conversions by the codecs should not pay. `slot` is the pool's
// slot of the direction and code page, found by the caller (null: the pool has none).
// Two bytes a character leaves room for most text in multi-byte code pages.
[[gnu::noinline]] std::string NarrowByIconv(std::u16string_view text, const char* codeset,
                                            Slot* slot) {
  if (HasTagCharacter(text)) [[unlikely]] {
    RejectTagCharactersIfDropped(text, codeset, slot);
  }
  return ConvertText<std::string>(
      ConversionDirection::kFromUtf16, codeset, slot, reinterpret_cast<const char*>(text.data()),
      text.size() * sizeof(char16_t), text.size() * 2 + 16, kWideToMultiByteFailed);
}

// A code page gives at most one UTF-16 unit a byte but for the rarest characters.
[[gnu::noinline]] std::u16string WidenByIconv(std::string_view text, const char* codeset,
                                              Slot* slot) {
  return ConvertText<std::u16string>(ConversionDirection::kToUtf16, codeset, slot, text.data(),
                                     text.size(), text.size() + 8, kMultiByteToWideFailed);
}

// Through the slot's table; text the table cannot answer for (a character the code page lacks,
// a byte it refuses, a tag character) goes to iconv, which converts or refuses it as a whole.
inline std::string NarrowByTable(std::u16string_view text, const char* codeset, Slot& slot) {
  std::string output;
  if (!Utf16ToSingleByte(*slot.table, text, output)) output = NarrowByIconv(text, codeset, &slot);
  return output;
}

inline std::u16string WidenByTable(std::string_view text, const char* codeset, Slot& slot) {
  std::u16string output;
  if (!SingleByteToUtf16(*slot.table, text, output)) output = WidenByIconv(text, codeset, &slot);
  return output;
}

// A table converts all-ASCII text as the copy does (it maps ASCII to itself), in the same pass
// as any other text, so only a code page without one asks whether the text is ASCII; a text
// whose first character is not ASCII is answered inline, without the call.
[[gnu::always_inline]] inline std::string Narrow(std::u16string_view text, const char* codeset) {
  const std::size_t length = std::strlen(codeset);
  // UTF-8 holds tag characters and ISO-8859-1 refuses them; all-ASCII text has none.
  switch (CodecOf(codeset, length)) {
    case Codec::kUtf8:
      return ConvertByCodec<std::string, std::u16string_view, Utf16ToUtf8Exact>(
          text, kWideToMultiByteFailed);
    case Codec::kLatin1:
      return ConvertByCodec<std::string, std::u16string_view, Utf16ToLatin1>(
          text, kWideToMultiByteFailed);
    case Codec::kIconv:
      break;
  }
  Slot* slot = Pool().Find(ConversionDirection::kFromUtf16, codeset, length);
  if (slot != nullptr) {
    if (slot->table != nullptr) return NarrowByTable(text, codeset, *slot);
    if (slot->asciiTransparent && text[0] < 0x80 && IsAscii(text)) return AsciiToNarrow(text);
  }
  return NarrowByIconv(text, codeset, slot);
}

[[gnu::always_inline]] inline std::u16string Widen(std::string_view text, const char* codeset) {
  const std::size_t length = std::strlen(codeset);
  switch (CodecOf(codeset, length)) {
    case Codec::kUtf8:
      return ConvertByCodec<std::u16string, std::string_view, Utf8ToUtf16Exact>(
          text, kMultiByteToWideFailed);
    case Codec::kLatin1:
      return Latin1ToUtf16(text);
    case Codec::kIconv:
      break;
  }
  Slot* slot = Pool().Find(ConversionDirection::kToUtf16, codeset, length);
  if (slot != nullptr) {
    if (slot->table != nullptr) return WidenByTable(text, codeset, *slot);
    if (slot->asciiTransparent && static_cast<unsigned char>(text[0]) < 0x80 && IsAscii(text)) {
      return AsciiToWide(text);
    }
  }
  return WidenByIconv(text, codeset, slot);
}

// The length check of every conversion, inline: a call to the exported CheckConversionLength
// would cost more than the comparison.
[[noreturn, gnu::noinline, gnu::cold]] void ThrowSizeExceedsIntMax() {
  throw ConversionError(kSizeExceedsIntMax);
}

[[gnu::always_inline]] inline void CheckLength(std::size_t length) {
  if (length > static_cast<std::size_t>(INT_MAX)) [[unlikely]]
    ThrowSizeExceedsIntMax();
}

}  // namespace

void CheckConversionLength(std::size_t length) { CheckLength(length); }

std::string CurrentThreadCodeset() { return ThreadCodesetName(); }

PoolCounts DescriptorPoolCounts() { return Pool().Counts(); }

bool ConvertsAsciiAsCopy(const char* codeset) {
  return IsAsciiTransparent(ConversionDirection::kFromUtf16, codeset) &&
         IsAsciiTransparent(ConversionDirection::kToUtf16, codeset);
}

bool ConvertsByTable(const char* codeset) {
  return HasTable(ConversionDirection::kFromUtf16, codeset) &&
         HasTable(ConversionDirection::kToUtf16, codeset);
}

std::string ToMultiByte(std::u16string_view text, const char* codeset) {
  CheckLength(text.size());
  if (text.empty()) return {};
  return Narrow(text, codeset);
}

std::u16string ToWideChar(std::string_view text, const char* codeset) {
  CheckLength(text.size());
  if (text.empty()) return {};
  return Widen(text, codeset);
}

std::string_view WithoutIncompleteTrailingCharacter(std::string_view text, const char* codeset) {
  if (text.empty()) return text;
  Descriptor descriptor(ConversionDirection::kToUtf16, codeset);
  if (!descriptor.Valid()) return text;
  return text.substr(0, text.size() - descriptor.IncompleteTail(text.data(), text.size()));
}

std::string_view WithoutIncompleteTrailingCharacter(std::string_view text) {
  if (text.empty()) return text;
  return WithoutIncompleteTrailingCharacter(text, ThreadCodesetName());
}

std::string ToMultiByte(std::u16string_view text) {
  CheckLength(text.size());
  if (text.empty()) return {};
  return Narrow(text, ThreadCodesetName());
}

std::u16string ToWideChar(std::string_view text) {
  CheckLength(text.size());
  if (text.empty()) return {};
  return Widen(text, ThreadCodesetName());
}

}  // namespace TandemUtils
