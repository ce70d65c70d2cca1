// UTF-8 and UTF-16 without the locale, for text whose encoding is fixed rather than the host's
// code page. Neither direction ever fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace TandemUtils {

constexpr bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// What a UTF-8 lead byte starts: the sequence's length in bytes (0 for a byte that starts
// none: a continuation byte, C0, C1, F5 to FF), the code point's bits it carries, and the range
// the next byte must be in for the shortest form of a scalar value at most U+10FFFF (no
// overlong forms, no surrogates). Bytes below 0x80 are characters of their own (length 1).
struct Utf8Lead {
  std::uint8_t length;
  std::uint8_t secondLow;
  std::uint8_t secondHigh;
  char32_t bits;
};
constexpr Utf8Lead Utf8LeadOf(std::uint8_t lead) {
  if (lead < 0x80) return {1, 0x80, 0xBF, lead};
  if (lead < 0xC2) return {0, 0x80, 0xBF, 0};
  if (lead < 0xE0) return {2, 0x80, 0xBF, char32_t{lead} & 0x1Fu};
  if (lead < 0xF0) {
    return {3, static_cast<std::uint8_t>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<std::uint8_t>(lead == 0xED ? 0x9F : 0xBF), char32_t{lead} & 0x0Fu};
  }
  if (lead < 0xF5) {
    return {4, static_cast<std::uint8_t>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<std::uint8_t>(lead == 0xF4 ? 0x8F : 0xBF), char32_t{lead} & 0x07u};
  }
  return {0, 0x80, 0xBF, 0};
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// Appends the UTF-8 bytes of the character that starts at text[i] (an unpaired surrogate as
// U+FFFD) and returns how many UTF-16 units it took. Requires i < text.size().
std::size_t AppendUtf8Character(std::string& out, std::u16string_view text, std::size_t i);
// Appends the UTF-8 bytes of `codePoint`. Requires a Unicode scalar value (at most U+10FFFF,
// not a surrogate).
void AppendUtf8CodePoint(std::string& out, char32_t codePoint);
// UTF-8 to UTF-16; each maximal invalid subsequence becomes one U+FFFD.
std::u16string Utf8ToUtf16Lenient(std::string_view bytes);

}  // namespace TandemUtils
