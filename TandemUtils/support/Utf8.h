// UTF-8 and UTF-16 without the locale, for text whose encoding is fixed rather than the host's
// code page. Neither direction ever fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace TandemUtils {

constexpr bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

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
