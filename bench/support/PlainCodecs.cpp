// The benchmarks' plain codecs (see PlainCodecs.h).
#include "support/PlainCodecs.h"

#include <iconv.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace tandem_bench {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the ASCII runs of four units a word assume little-endian units");

namespace {

constexpr std::uint64_t kUnitsAboveAscii = 0xFF80FF80FF80FF80ull;  // four UTF-16 units
inline bool IsContinuation(unsigned b) { return (b & 0xC0u) == 0x80u; }

const char* Utf16Name() { return "UTF-16LE"; }

}  // namespace

bool FastUtf16ToUtf8(std::u16string_view text, std::string& out) {
  out.resize(text.size() * 3);
  auto* const first = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* p = first;
  const char16_t* s = text.data();
  const char16_t* const end = s + text.size();
  while (s < end) {
    char32_t c = *s;
    if (c < 0x80) {
      // An ASCII run: whole words of four units while they last, then unit by unit to its end.
      std::uint64_t word;
      while (end - s >= 4 && (std::memcpy(&word, s, sizeof word), (word & kUnitsAboveAscii) == 0)) {
        word = (word | (word >> 8)) & 0x0000FFFF0000FFFFull;
        const auto bytes = static_cast<std::uint32_t>(word | (word >> 16));
        std::memcpy(p, &bytes, sizeof bytes);
        p += 4;
        s += 4;
      }
      while (s < end && *s < 0x80) *p++ = static_cast<unsigned char>(*s++);
      continue;
    }
    ++s;
    if (c < 0x800) {
      p[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
      p[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      p += 2;
    } else if (c - 0xD800u >= 0x800u) {
      p[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
      p[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      p[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      p += 3;
    } else {
      // A surrogate: a high one followed by a low one, or refused.
      if (c >= 0xDC00 || s == end || *s - 0xDC00u >= 0x400u) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (*s++ - 0xDC00u);
      p[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
      p[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      p[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      p[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      p += 4;
    }
  }
  out.resize(static_cast<std::size_t>(p - first));
  return true;
}

namespace {

// The units of `size` bytes of UTF-8 into `p`, which has room for `size` units; the end of the
// units written, or null when the bytes are not UTF-8.
char16_t* DecodeUtf8(const unsigned char* s, std::size_t size, char16_t* p);

}  // namespace

// Decoded into a buffer that is not zeroed first (on the stack up to 4 KB of units), then copied
// into the string once: a std::u16string zero-fills unit by unit when sized.
bool FastUtf8ToUtf16(std::string_view bytes, std::u16string& out) {
  const auto* const s = reinterpret_cast<const unsigned char*>(bytes.data());
  constexpr std::size_t kStackUnits = 2048;
  if (bytes.size() <= kStackUnits) {
    char16_t buffer[kStackUnits];
    const char16_t* const last = DecodeUtf8(s, bytes.size(), buffer);
    if (last == nullptr) return false;
    out.assign(buffer, static_cast<std::size_t>(last - buffer));
    return true;
  }
  const std::unique_ptr<char16_t[]> buffer(new char16_t[bytes.size()]);
  const char16_t* const last = DecodeUtf8(s, bytes.size(), buffer.get());
  if (last == nullptr) return false;
  out.assign(buffer.get(), static_cast<std::size_t>(last - buffer.get()));
  return true;
}

namespace {

char16_t* DecodeUtf8(const unsigned char* s, std::size_t size, char16_t* p) {
  const unsigned char* const end = s + size;
  while (s < end) {
    const unsigned b = *s;
    if (b < 0x80) {
      *p++ = static_cast<char16_t>(b);
      ++s;
      continue;
    }
    const std::ptrdiff_t left = end - s;
    if (b < 0xC2) {
      return nullptr;  // a continuation byte, or the lead of an overlong two-byte form
    } else if (b < 0xE0) {
      if (left < 2 || !IsContinuation(s[1])) return nullptr;
      *p++ = static_cast<char16_t>(((b & 0x1Fu) << 6) | (s[1] & 0x3Fu));
      s += 2;
    } else if (b < 0xF0) {
      if (left < 3 || !IsContinuation(s[1]) || !IsContinuation(s[2])) return nullptr;
      const unsigned c = ((b & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
      if (c < 0x800 || c - 0xD800u < 0x800u) return nullptr;  // overlong, or a surrogate
      *p++ = static_cast<char16_t>(c);
      s += 3;
    } else {
      if (b > 0xF4 || left < 4 || !IsContinuation(s[1]) || !IsContinuation(s[2]) ||
          !IsContinuation(s[3])) {
        return nullptr;
      }
      const unsigned c =
          ((b & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
      if (c - 0x10000u >= 0x100000u) return nullptr;  // overlong, or above U+10FFFF
      p[0] = static_cast<char16_t>(0xD7C0u + (c >> 10));
      p[1] = static_cast<char16_t>(0xDC00u | (c & 0x3FFu));
      p += 2;
      s += 4;
    }
  }
  return p;
}

}  // namespace

namespace {

// The ISO-8859-1 and table codecs below convert a chunk at a time into a buffer on the stack
// that is never zeroed, and copy each chunk into the new string: a text of up to one chunk
// becomes the string in one step, a longer one is appended chunk by chunk to a string reserved
// for its length (a chunk of 2 KB at most is copied with vector moves, where a zeroed string or
// a copy of the whole would cost a pass over the result). `convert(from, count, into)` writes
// the `count` elements of the result from element `from` at `into` and answers whether it could.
constexpr std::size_t kChunk = 1024;

template <class Text, class Convert>
bool IntoNewText(std::size_t size, Text& out, Convert convert) {
  using Element = typename Text::value_type;
  Element buffer[kChunk];
  if (size <= kChunk) {
    if (!convert(0, size, buffer)) return false;
    out = Text(buffer, size);
    return true;
  }
  out.clear();
  out.reserve(size);
  for (std::size_t from = 0; from < size; from += kChunk) {
    const std::size_t count = size - from < kChunk ? size - from : kChunk;
    if (!convert(from, count, buffer)) return false;
    out.append(buffer, count);
  }
  return true;
}

}  // namespace

// Sixteen units a step with SSE2 (x86-64), narrowed with unsigned saturation while every unit is
// or'ed into one register, which tells at the chunk's end whether any was above 0xFF; elsewhere
// a unit at a time the same way.
bool FastUtf16ToLatin1(std::u16string_view text, std::string& out) {
  const char16_t* const p = text.data();
  return IntoNewText(text.size(), out, [p](std::size_t from, std::size_t count, char* into) {
    const char16_t* s = p + from;
    std::size_t i = 0;
    unsigned above = 0;
#if defined(__SSE2__)
    __m128i all = _mm_setzero_si128();
    for (; i + 16 <= count; i += 16) {
      const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 8));
      all = _mm_or_si128(all, _mm_or_si128(low, high));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(into + i), _mm_packus_epi16(low, high));
    }
    // A unit above 0xFF has a bit in its high byte.
    const __m128i highBytes = _mm_and_si128(all, _mm_set1_epi16(static_cast<short>(0xFF00)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(highBytes, _mm_setzero_si128())) != 0xFFFF) return false;
#endif
    for (; i < count; ++i) {
      above |= s[i];
      into[i] = static_cast<char>(s[i]);
    }
    return above <= 0xFF;
  });
}

// The string built from the bytes in one step: the compiler widens sixteen bytes at a time
// straight into the new string. (SSE2 by hand into the chunks above took 1.37 times its
// instructions at 1 KB, for the copy of each chunk.)
std::u16string FastLatin1ToUtf16(std::string_view bytes) {
  const auto* const s = reinterpret_cast<const unsigned char*>(bytes.data());
  return std::u16string(s, s + bytes.size());
}

PlainSingleByteCodec::PlainSingleByteCodec(const char* codeset)
    : m_unitOf(256, kMissing), m_byteOf(65536, kNone) {
  iconv_t toUtf16 = iconv_open(Utf16Name(), codeset);
  iconv_t fromUtf16 = iconv_open(codeset, Utf16Name());
  const auto none = reinterpret_cast<iconv_t>(-1);
  if (toUtf16 == none || fromUtf16 == none) {
    if (toUtf16 != none) iconv_close(toUtf16);
    if (fromUtf16 != none) iconv_close(fromUtf16);
    throw std::runtime_error("iconv does not know the code page");
  }
  // One input through `cd`, flushed; what came out, empty when it was refused.
  auto convert = [](iconv_t cd, const void* input, std::size_t bytes) {
    char output[16];
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = static_cast<char*>(const_cast<void*>(input));
    char* out = output;
    std::size_t outLeft = sizeof output;
    if (iconv(cd, &in, &bytes, &out, &outLeft) != 0 ||
        iconv(cd, nullptr, nullptr, &out, &outLeft) != 0) {
      return std::string();
    }
    return std::string(output, sizeof output - outLeft);
  };
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    const std::string unit = convert(toUtf16, &byte, 1);
    if (unit.size() != sizeof(char16_t)) continue;
    char16_t u;
    std::memcpy(&u, unit.data(), sizeof u);
    m_unitOf[b] = u;
    const std::string back = convert(fromUtf16, &u, sizeof u);
    if (back.size() == 1) m_byteOf[u] = static_cast<unsigned char>(back[0]);
  }
  iconv_close(toUtf16);
  iconv_close(fromUtf16);
  // The ASCII blocks are copied only where every ASCII byte is its own character both ways.
  m_asciiSelf = true;
  for (unsigned b = 0; b < 0x80; ++b) {
    if (m_unitOf[b] != b || m_byteOf[b] != b) m_asciiSelf = false;
  }
}

// Both directions take blocks of eight: a block of ASCII, where the code page maps ASCII to
// itself, is widened or narrowed at once; any other block is eight lookups, unrolled, and stored
// through a volatile pointer so that the compiler keeps eight plain stores rather than merging
// them into one word by shifts (which took twice the instructions).
bool PlainSingleByteCodec::ToUtf16(std::string_view bytes, std::u16string& out) const {
  const auto* const s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint32_t* const unitOf = m_unitOf.data();
  const bool asciiSelf = m_asciiSelf;
  unsigned missingAll = 0;
  const bool written = IntoNewText(
      bytes.size(), out, [=, &missingAll](std::size_t from, std::size_t count, char16_t* into) {
        std::uint32_t missing = 0;  // every entry or'ed: bit 16 for kMissing alone
        const unsigned char* b = s + from;
        volatile char16_t* const q = into;
        std::size_t i = 0;
        for (; i + 8 <= count; i += 8) {
          std::uint64_t word;
          std::memcpy(&word, b + i, sizeof word);
          if (asciiSelf && (word & 0x8080808080808080ull) == 0) {
#if defined(__SSE2__)
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(into + i),
                             _mm_unpacklo_epi8(v, _mm_setzero_si128()));
#else
            for (std::size_t k = 0; k < 8; ++k) into[i + k] = b[i + k];
#endif
            continue;
          }
#pragma GCC unroll 8
          for (std::size_t k = 0; k < 8; ++k) {
            const std::uint32_t entry = unitOf[b[i + k]];
            missing |= entry;
            q[i + k] = static_cast<char16_t>(entry);
          }
        }
        for (; i < count; ++i) {
          const std::uint32_t entry = unitOf[b[i]];
          missing |= entry;
          into[i] = static_cast<char16_t>(entry);
        }
        missingAll |= missing;
        return true;
      });
  return written && missingAll < 0x10000;
}

bool PlainSingleByteCodec::FromUtf16(std::u16string_view text, std::string& out) const {
  const char16_t* const p = text.data();
  const std::uint16_t* const byteOf = m_byteOf.data();
  const bool asciiSelf = m_asciiSelf;
  unsigned missingAll = 0;
  const bool written = IntoNewText(
      text.size(), out, [=, &missingAll](std::size_t from, std::size_t count, char* into) {
        unsigned missing = 0;  // every entry or'ed: above 0xFF for kNone alone
        const char16_t* s = p + from;
        volatile char* const q = into;
        std::size_t i = 0;
        for (; i + 8 <= count; i += 8) {
#if defined(__SSE2__)
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
          const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80)));
          if (asciiSelf &&
              _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(into + i), _mm_packus_epi16(v, v));
            continue;
          }
#else
          char16_t all = 0;
          for (std::size_t k = 0; k < 8; ++k) all |= s[i + k];
          if (asciiSelf && all < 0x80) {
            for (std::size_t k = 0; k < 8; ++k) into[i + k] = static_cast<char>(s[i + k]);
            continue;
          }
#endif
#pragma GCC unroll 8
          for (std::size_t k = 0; k < 8; ++k) {
            const std::uint16_t byte = byteOf[s[i + k]];
            missing |= byte;
            q[i + k] = static_cast<char>(byte);
          }
        }
        for (; i < count; ++i) {
          const std::uint16_t byte = byteOf[s[i]];
          missing |= byte;
          into[i] = static_cast<char>(byte);
        }
        missingAll |= missing;
        return true;
      });
  return written && missingAll <= 0xFF;
}

}  // namespace tandem_bench
