// Exact, strict conversions between UTF-16 and the code pages simple enough to need no
// converter: UTF-8, ISO-8859-1, Windows code page 1252, ASCII text in any code page that maps
// the ASCII bytes to themselves, and single-byte code pages through a table of their characters
// (made by the caller from the code page's converter). They know nothing of locales;
// TextConversion picks one by the code page, and builds and checks the tables.
//
// Each conversion either writes the whole result or fails (false, `out` unspecified): nothing is
// replaced or skipped. An unpaired surrogate, a character the code page lacks, and a byte
// sequence that is not the shortest UTF-8 form of a scalar value fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace TandemUtils {

bool Utf16ToUtf8Exact(std::u16string_view text, std::string& out);
bool Utf8ToUtf16Exact(std::string_view bytes, std::u16string& out);
// Never fails: every byte is a character of ISO-8859-1. The string built from the bytes in one
// step (the compiler widens many at a time), inline, so that a conversion makes no further call.
inline std::u16string Latin1ToUtf16(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  return std::u16string(s, s + bytes.size());
}
bool Utf16ToLatin1(std::u16string_view text, std::string& out);

// Whether every unit or byte is below 0x80, in which case the conversion is a copy.
bool IsAscii(std::u16string_view text);
bool IsAscii(std::string_view bytes);
// The copies; each requires IsAscii.
std::string AsciiToNarrow(std::u16string_view text);
std::u16string AsciiToWide(std::string_view bytes);

// The characters of a single-byte code page, one byte for one UTF-16 unit, as its converter gave
// them one at a time. A byte without a unit (kNoUnit) or a unit without a byte (kNoEntry) is one
// the table cannot answer for: a conversion that meets one fails, and the caller asks the
// converter about the whole text. Bytes to units is 256 entries of 32 bits (the unit in the low
// 16, so that a missing one shows in a conversion as one bit); units to bytes, made only for
// tables that convert that way, is one entry for each of the 65,536 units (128 KB), so that
// every character costs one lookup.
struct SingleByteTable {
  static constexpr std::uint16_t kNoEntry = 0xFFFF;
  static constexpr std::uint32_t kNoUnit = 0x10000;
  static constexpr std::size_t kUnits = 0x10000;

  std::array<std::uint32_t, 256> unitOf;    // by byte
  std::unique_ptr<std::uint16_t[]> byteOf;  // by unit, or null

  SingleByteTable();
  // The bytes of the units, all kNoEntry; false when there is no memory for them.
  bool MakeByteOf();
};

// Both fail when the text holds a byte or unit without an entry; Utf16ToSingleByte needs the
// table's `byteOf`. The table must map every ASCII byte to itself both ways, as those of code
// pages whose ASCII converts as a copy do: runs of ASCII are copied without a lookup.
bool SingleByteToUtf16(const SingleByteTable& table, std::string_view bytes, std::u16string& out);
bool Utf16ToSingleByte(const SingleByteTable& table, std::u16string_view text, std::string& out);

// Windows code page 1252, as Windows' own table has it: ISO-8859-1 but for 0x80 to 0x9F, which
// hold 27 characters and keep five C1 controls (0x81, 0x8D, 0x8F, 0x90, 0x9D). Every byte is a
// character; a character outside the code page fails.
std::u16string Windows1252ToUtf16(std::string_view bytes);
bool Utf16ToWindows1252(std::u16string_view text, std::string& out);

}  // namespace TandemUtils
