// Exact, strict conversions between UTF-16 and the code pages simple enough to need no
// converter: UTF-8, ISO-8859-1, and ASCII text in any code page that maps the ASCII bytes to
// themselves. They know nothing of locales; TextConversion picks one by the code page.
//
// Each conversion either writes the whole result or fails (false, `out` unspecified): nothing is
// replaced or skipped. An unpaired surrogate, a character the code page lacks, and a byte
// sequence that is not the shortest UTF-8 form of a scalar value fail.
#pragma once

#include <string>
#include <string_view>

namespace TandemUtils {

bool Utf16ToUtf8Exact(std::u16string_view text, std::string& out);
bool Utf8ToUtf16Exact(std::string_view bytes, std::u16string& out);
// Never fails: every byte is a character of ISO-8859-1.
std::u16string Latin1ToUtf16(std::string_view bytes);
bool Utf16ToLatin1(std::u16string_view text, std::string& out);

// Whether every unit or byte is below 0x80, in which case the conversion is a copy.
bool IsAscii(std::u16string_view text);
bool IsAscii(std::string_view bytes);
// The copies; each requires IsAscii.
std::string AsciiToNarrow(std::u16string_view text);
std::u16string AsciiToWide(std::string_view bytes);

}  // namespace TandemUtils
