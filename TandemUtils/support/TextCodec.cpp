// The conversions are plain loops over the text: the UTF-8 ones into a result sized once for the
// longest possible output and cut to its length, ISO-8859-1 toward UTF-16 built straight from
// the input (which the compiler vectorises), and the conversions of one element for each of the
// input's (toward ISO-8859-1, through a table) a chunk at a time on the stack, never zeroed.
#include "TandemUtils/support/TextCodec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "TandemUtils/support/Utf8.h"

namespace TandemUtils {

namespace {

// Four ASCII units from `s` as their four bytes at `p`, when all four are ASCII: one 64-bit load,
// one test and one 32-bit store in place of four of each. The units are read in the machine's
// byte order, so the first unit is the word's lowest (little-endian) or highest 16 bits.
inline bool NarrowFourAscii(const char16_t* s, unsigned char* p) {
  std::uint64_t units;
  std::memcpy(&units, s, sizeof units);
  if ((units & 0xFF80FF80FF80FF80u) != 0) return false;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(units >> 48), static_cast<unsigned char>(units >> 32),
      static_cast<unsigned char>(units >> 16), static_cast<unsigned char>(units)};
  std::memcpy(p, bytes, sizeof bytes);
#else
  // Bytes 0, 2, 4 and 6 of the word, gathered into its low 32 bits.
  units = (units | (units >> 8)) & 0x0000FFFF0000FFFFu;
  const auto bytes = static_cast<std::uint32_t>(units | (units >> 16));
  std::memcpy(p, &bytes, sizeof bytes);
#endif
  return true;
}

}  // namespace

bool Utf16ToUtf8Exact(std::u16string_view text, std::string& out) {
  // At most three bytes a unit: a surrogate pair, two units, gives four.
  out.resize(text.size() * 3);
  auto* const begin = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* p = begin;
  const char16_t* s = text.data();
  const char16_t* const end = s + text.size();
  while (s < end) {
    const char32_t c = *s;
    if (c < 0x80) {
      // An ASCII character starts a run: four at a time while four are left and all ASCII, then
      // one at a time to the run's end.
      while (end - s >= 4 && NarrowFourAscii(s, p)) {
        s += 4;
        p += 4;
      }
      while (s < end && *s < 0x80) *p++ = static_cast<unsigned char>(*s++);
      continue;
    }
    ++s;
    if (c < 0x800) {
      p[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
      p[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      p += 2;
    } else if (c - 0xD800 >= 0x800) {  // not a surrogate, one range test for both kinds
      p[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
      p[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      p[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      p += 3;
    } else {
      if (!IsHighSurrogate(c) || s == end || !IsLowSurrogate(*s)) return false;
      const char32_t cp = 0x10000 + ((c - 0xD800) << 10) + (char32_t{*s++} - 0xDC00);
      p[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      p[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      p[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      p[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      p += 4;
    }
  }
  out.resize(static_cast<std::size_t>(p - begin));
  return true;
}

bool Utf8ToUtf16Exact(std::string_view bytes, std::u16string& out) {
  // At most one unit a byte: four bytes give at most a surrogate pair.
  out.resize(bytes.size());
  char16_t* const begin = out.data();
  char16_t* p = begin;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = s + bytes.size();
  auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (s < end) {
    const unsigned char lead = *s;
    if (lead < 0x80) {
      *p++ = lead;
      ++s;
    } else if (lead < 0xE0) {
      // C0 and C1 would only give overlong forms.
      if (lead < 0xC2 || end - s < 2 || !continuation(s[1])) return false;
      *p++ = static_cast<char16_t>(((lead & 0x1Fu) << 6) | (s[1] & 0x3Fu));
      s += 2;
    } else if (lead < 0xF0) {
      if (end - s < 3 || !continuation(s[1]) || !continuation(s[2])) return false;
      const char32_t c = ((lead & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
      if (c < 0x800 || IsHighSurrogate(c) || IsLowSurrogate(c))
        return false;  // overlong, surrogate
      *p++ = static_cast<char16_t>(c);
      s += 3;
    } else {
      if (lead > 0xF4 || end - s < 4 || !continuation(s[1]) || !continuation(s[2]) ||
          !continuation(s[3])) {
        return false;
      }
      const char32_t c =
          ((lead & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
      if (c < 0x10000 || c > 0x10FFFF) return false;  // overlong, beyond Unicode
      p[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      p[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
      p += 2;
      s += 4;
    }
  }
  out.resize(static_cast<std::size_t>(p - begin));
  return true;
}

namespace {

// A result of exactly `size` elements, one for each of the input's, written by `fill(from, count,
// into)` (the `count` elements from element `from`; false: the conversion failed) a chunk at a
// time into a buffer on the stack that is never zeroed: a text of one chunk becomes the result
// in one copy, a longer one is appended chunk by chunk to a result reserved for its length. A
// chunk of at most 2 KB is copied with vector moves; a zeroed result, or a copy of the whole
// from the heap, would cost one more pass over it.
constexpr std::size_t kChunkElements = 1024;

template <class Text, class Fill>
bool FillByChunks(std::size_t size, Text& out, Fill fill) {
  typename Text::value_type chunk[kChunkElements];
  if (size <= kChunkElements) {
    if (!fill(std::size_t{0}, size, chunk)) return false;
    out.assign(chunk, size);
    return true;
  }
  out.clear();
  out.reserve(size);
  for (std::size_t from = 0; from < size; from += kChunkElements) {
    const std::size_t count = std::min(kChunkElements, size - from);
    if (!fill(from, count, chunk)) return false;
    out.append(chunk, count);
  }
  return true;
}

}  // namespace

bool Utf16ToLatin1(std::u16string_view text, std::string& out) {
  const char16_t* const units = text.data();
  return FillByChunks(text.size(), out, [units](std::size_t from, std::size_t count, char* into) {
    const char16_t* const s = units + from;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen units a step, narrowed with unsigned saturation; every unit is or'ed into `seen`,
    // whose high bytes tell at the chunk's end whether one was above 0xFF.
    __m128i seen = _mm_setzero_si128();
    for (; i + 16 <= count; i += 16) {
      const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 8));
      seen = _mm_or_si128(seen, _mm_or_si128(first, second));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(into + i), _mm_packus_epi16(first, second));
    }
    const __m128i high = _mm_and_si128(seen, _mm_set1_epi16(static_cast<short>(0xFF00)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(high, _mm_setzero_si128())) != 0xFFFF) return false;
#endif
    char16_t rest = 0;
    for (; i < count; ++i) {
      rest |= s[i];
      into[i] = static_cast<char>(s[i]);
    }
    return rest <= 0xFF;
  });
}

// In blocks of eight, which the compiler checks a few at a time, stopping at the first block that
// is not ASCII: most text that is not all ASCII is found out within its first characters.
template <class Unit>
bool IsAsciiText(const Unit* s, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    unsigned all = 0;
    for (std::size_t k = 0; k < 8; ++k) all |= static_cast<std::make_unsigned_t<Unit>>(s[i + k]);
    if (all >= 0x80) return false;
  }
  for (; i < size; ++i) {
    if (static_cast<std::make_unsigned_t<Unit>>(s[i]) >= 0x80) return false;
  }
  return true;
}

bool IsAscii(std::u16string_view text) { return IsAsciiText(text.data(), text.size()); }

bool IsAscii(std::string_view bytes) { return IsAsciiText(bytes.data(), bytes.size()); }

std::string AsciiToNarrow(std::u16string_view text) {
  return std::string(text.begin(), text.end());
}

std::u16string AsciiToWide(std::string_view bytes) {
  return std::u16string(bytes.begin(), bytes.end());
}

SingleByteTable::SingleByteTable() { unitOf.fill(kNoUnit); }

bool SingleByteTable::MakeByteOf() {
  byteOf.reset(new (std::nothrow) std::uint16_t[kUnits]);
  if (!byteOf) return false;
  std::fill_n(byteOf.get(), kUnits, kNoEntry);
  return true;
}

namespace {

// A text's table entries, read as the text is copied into a new string: the string is sized once
// from the distance and filled element by element, never zeroed first. Whether any entry was
// missing is gathered into `all` as a bit pattern (reading an entry twice changes nothing).
template <class Unit, class Entry, class Lookup>
class EntryIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using pointer = const Entry*;
  using reference = Entry;

  EntryIterator(const Unit* at, std::uint32_t& all, Lookup lookup)
      : m_at(at), m_all(&all), m_lookup(lookup) {}
  Entry operator*() const { return m_lookup(*m_at, *m_all); }
  EntryIterator& operator++() {
    ++m_at;
    return *this;
  }
  EntryIterator operator++(int) {
    EntryIterator before = *this;
    ++m_at;
    return before;
  }
  difference_type operator-(const EntryIterator& other) const { return m_at - other.m_at; }
  bool operator==(const EntryIterator& other) const { return m_at == other.m_at; }

 private:
  const Unit* m_at;
  std::uint32_t* m_all;
  Lookup m_lookup;
};

template <class Text, class Unit, class Lookup>
Text ByEntries(const Unit* begin, std::size_t size, std::uint32_t& all, Lookup lookup) {
  using Iterator = EntryIterator<Unit, typename Text::value_type, Lookup>;
  return Text(Iterator(begin, all, lookup), Iterator(begin + size, all, lookup));
}

// The table conversions take the text in blocks of eight: a block of ASCII is copied at once
// (the tables map ASCII to itself), any other is eight lookups. The lookups are unrolled and
// stored through a volatile pointer, which keeps them eight plain stores: without it the compiler
// merges them into one word by shifts, at twice the instructions.
constexpr std::uint64_t kHighBitOfEachByte = 0x8080808080808080u;

// The units of `count` bytes at `s` into `into`; answers every entry or'ed (kNoUnit's bit set
// when a byte had none).
inline std::uint32_t WidenByTable(const std::uint32_t* unitOf, const unsigned char* s,
                                  std::size_t count, char16_t* into) {
  std::uint32_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t eight;
    std::memcpy(&eight, s + i, sizeof eight);
    if ((eight & kHighBitOfEachByte) == 0) {
#if defined(__SSE2__)
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(into + i),
                       _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
#else
      for (std::size_t k = 0; k < 8; ++k) into[i + k] = s[i + k];
#endif
      continue;
    }
    volatile char16_t* const out = into + i;
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) {
      const std::uint32_t entry = unitOf[s[i + k]];
      seen |= entry;
      out[k] = static_cast<char16_t>(entry);
    }
  }
  for (; i < count; ++i) {
    const std::uint32_t entry = unitOf[s[i]];
    seen |= entry;
    into[i] = static_cast<char16_t>(entry);
  }
  return seen;
}

// The bytes of `count` units at `s` into `into`; answers every entry or'ed (above 0xFF when a
// unit had none).
inline std::uint32_t NarrowByTable(const std::uint16_t* byteOf, const char16_t* s,
                                   std::size_t count, char* into) {
  std::uint32_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
#if defined(__SSE2__)
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i aboveAscii = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(aboveAscii, _mm_setzero_si128())) == 0xFFFF) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(into + i), _mm_packus_epi16(units, units));
      continue;
    }
#else
    char16_t all = 0;
    for (std::size_t k = 0; k < 8; ++k) all |= s[i + k];
    if (all < 0x80) {
      for (std::size_t k = 0; k < 8; ++k) into[i + k] = static_cast<char>(s[i + k]);
      continue;
    }
#endif
    volatile char* const out = into + i;
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) {
      const std::uint16_t byte = byteOf[s[i + k]];
      seen |= byte;
      out[k] = static_cast<char>(byte);
    }
  }
  for (; i < count; ++i) {
    const std::uint16_t byte = byteOf[s[i]];
    seen |= byte;
    into[i] = static_cast<char>(byte);
  }
  return seen;
}

}  // namespace

bool SingleByteToUtf16(const SingleByteTable& table, std::string_view bytes, std::u16string& out) {
  const std::uint32_t* const unitOf = table.unitOf.data();
  const auto* const s = reinterpret_cast<const unsigned char*>(bytes.data());
  return FillByChunks(
      bytes.size(), out, [unitOf, s](std::size_t from, std::size_t count, char16_t* into) {
        return WidenByTable(unitOf, s + from, count, into) < SingleByteTable::kNoUnit;
      });
}

bool Utf16ToSingleByte(const SingleByteTable& table, std::u16string_view text, std::string& out) {
  const std::uint16_t* const byteOf = table.byteOf.get();
  const char16_t* const s = text.data();
  return FillByChunks(
      text.size(), out, [byteOf, s](std::size_t from, std::size_t count, char* into) {
        return NarrowByTable(byteOf, s + from, count, into) <= 0xFF;  // kNoEntry is the one above
      });
}

namespace {

// The characters of bytes 0x80 to 0x9F in code page 1252.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

// The byte of `unit` in code page 1252, or SingleByteTable::kNoEntry. Everything but 0x80 to 0x9F
// is ISO-8859-1; the 27 characters of that range are looked for in it.
std::uint16_t Windows1252ByteOf(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return unit;
  for (std::uint16_t i = 0; i < 32; ++i) {
    if (kWindows1252High[i] == unit) return static_cast<std::uint16_t>(0x80 + i);
  }
  return SingleByteTable::kNoEntry;
}

}  // namespace

std::u16string Windows1252ToUtf16(std::string_view bytes) {
  std::uint32_t unused = 0;
  return ByEntries<std::u16string>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), unused, [](unsigned char byte, std::uint32_t&) {
                                     return byte >= 0x80 && byte <= 0x9F
                                                ? kWindows1252High[byte - 0x80]
                                                : static_cast<char16_t>(byte);
                                   });
}

bool Utf16ToWindows1252(std::u16string_view text, std::string& out) {
  std::uint32_t all = 0;
  out =
      ByEntries<std::string>(text.data(), text.size(), all, [](char16_t unit, std::uint32_t& seen) {
        const std::uint16_t byte = Windows1252ByteOf(unit);
        seen |= byte;  // kNoEntry is the one value above 0xFF
        return static_cast<char>(byte);
      });
  return all <= 0xFF;
}

}  // namespace TandemUtils
