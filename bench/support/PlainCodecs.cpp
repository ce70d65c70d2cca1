// The benchmarks' plain codecs (see PlainCodecs.h).
#include "support/PlainCodecs.h"

#include <iconv.h>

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

// One pass that gathers every unit's bits (which the compiler does many units an instruction),
// then the string built from the units in one step, neither zeroed first nor grown.
bool FastUtf16ToLatin1(std::u16string_view text, std::string& out) {
  char16_t all = 0;
  for (const char16_t unit : text) all |= unit;
  if (all > 0xFF) return false;
  out = std::string(text.begin(), text.end());
  return true;
}

std::u16string FastLatin1ToUtf16(std::string_view bytes) {
  const auto* const s = reinterpret_cast<const unsigned char*>(bytes.data());
  return std::u16string(s, s + bytes.size());
}

PlainSingleByteCodec::PlainSingleByteCodec(const char* codeset)
    : m_unitOf(256, kNone), m_byteOf(65536, kNone) {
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
}

namespace {

// Yields `map(element, missing)` for each element of a text, so that a string built from a pair
// of them is sized once and filled without being zeroed first; `map` gathers in `missing`
// whether an element had no entry.
template <class In, class Out, class Map>
class Mapped {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Out;
  using difference_type = std::ptrdiff_t;
  using pointer = const Out*;
  using reference = Out;
  Mapped(const In* at, unsigned& missing, Map map) : m_at(at), m_missing(&missing), m_map(map) {}
  Out operator*() const { return m_map(*m_at, *m_missing); }
  Mapped& operator++() {
    ++m_at;
    return *this;
  }
  difference_type operator-(const Mapped& other) const { return m_at - other.m_at; }
  bool operator==(const Mapped& other) const { return m_at == other.m_at; }

 private:
  const In* m_at;
  unsigned* m_missing;
  Map m_map;
};

template <class Text, class In, class Map>
Text MapText(const In* text, std::size_t size, unsigned& missing, Map map) {
  using Iterator = Mapped<In, typename Text::value_type, Map>;
  return Text(Iterator(text, missing, map), Iterator(text + size, missing, map));
}

}  // namespace

bool PlainSingleByteCodec::ToUtf16(std::string_view bytes, std::u16string& out) const {
  const std::uint16_t* const unitOf = m_unitOf.data();
  unsigned missing = 0;
  out = MapText<std::u16string>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                missing, [unitOf](unsigned char b, unsigned& m) {
                                  const std::uint16_t unit = unitOf[b];
                                  m |= unit + 1u;  // bit 16 for kNone alone
                                  return static_cast<char16_t>(unit);
                                });
  return missing < 0x10000;
}

bool PlainSingleByteCodec::FromUtf16(std::u16string_view text, std::string& out) const {
  const std::uint16_t* const byteOf = m_byteOf.data();
  unsigned missing = 0;
  out = MapText<std::string>(text.data(), text.size(), missing, [byteOf](char16_t u, unsigned& m) {
    const std::uint16_t byte = byteOf[u];
    m |= byte;  // above 0xFF for kNone alone
    return static_cast<char>(byte);
  });
  return missing <= 0xFF;
}

}  // namespace tandem_bench
