// The benchmarks' floors of text conversion: for each code page the plainest fast conversion
// written here without looking at the library's, into a new string, exact and failing (false)
// on what the code page cannot hold. They know nothing of locales; the benchmarks read the
// thread's code page themselves at every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tandem_bench {

// UTF-16 to UTF-8 and back. Toward UTF-8, an ASCII run goes four units at a time as one 64-bit
// word, anything else a character at a time, into a string sized for the longest result and cut
// to length. Toward UTF-16 a character at a time (words of eight ASCII bytes cost more than they
// saved on the benchmarks' mixed text), into a buffer that is not zeroed first (on the stack up
// to 2,048 units), copied into the string once. Refused: an unpaired surrogate, a byte sequence
// that is not the shortest UTF-8 form of a scalar value.
bool FastUtf16ToUtf8(std::u16string_view text, std::string& out);
bool FastUtf8ToUtf16(std::string_view bytes, std::u16string& out);

// ISO-8859-1. Toward it, sixteen units a step with SSE2 on x86-64 (a unit at a time elsewhere),
// narrowed with saturation into chunks of 1,024 bytes on the stack, each checked once for a unit
// above 0xFF and copied into the new string; toward UTF-16, the string built from the bytes in
// one step (never fails).
bool FastUtf16ToLatin1(std::u16string_view text, std::string& out);
std::u16string FastLatin1ToUtf16(std::string_view bytes);

// A single-byte code page by a table of its characters, read from iconv a byte at a time when it
// is made (once, before any loop): byte to unit in 256 entries and unit to byte in a flat table
// of all 65,536 units, in blocks of eight: a block of ASCII (where the code page maps ASCII to
// itself) is widened or narrowed at once (SSE2 on x86-64), any other is eight lookups. Into
// chunks on the stack as toward ISO-8859-1; a byte or character without an entry is refused.
class PlainSingleByteCodec {
 public:
  explicit PlainSingleByteCodec(const char* codeset);
  bool ToUtf16(std::string_view bytes, std::u16string& out) const;
  bool FromUtf16(std::u16string_view text, std::string& out) const;

 private:
  static constexpr std::uint16_t kNone = 0xFFFF;      // a unit without a byte
  static constexpr std::uint32_t kMissing = 0x10000;  // a byte without a unit
  std::vector<std::uint32_t> m_unitOf;                // by byte
  std::vector<std::uint16_t> m_byteOf;                // by unit
  bool m_asciiSelf = false;  // every ASCII byte is its own character, both ways
};

}  // namespace tandem_bench
