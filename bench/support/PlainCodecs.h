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

// UTF-16 to UTF-8 and back, four ASCII units (toward UTF-8) or eight ASCII bytes (toward UTF-16)
// at a time as one 64-bit word, anything else a character at a time. Refused: an unpaired
// surrogate, a byte sequence that is not the shortest UTF-8 form of a scalar value.
bool FastUtf16ToUtf8(std::u16string_view text, std::string& out);
bool FastUtf8ToUtf16(std::string_view bytes, std::u16string& out);

// ISO-8859-1: each unit narrowed in one pass that also gathers whether any was above 0xFF; each
// byte widened (never fails).
bool FastUtf16ToLatin1(std::u16string_view text, std::string& out);
std::u16string FastLatin1ToUtf16(std::string_view bytes);

// A single-byte code page by a table of its characters, read from iconv a byte at a time when it
// is made (once, before any loop): one lookup a character, byte to unit in 256 entries and unit
// to byte in a flat table of all 65,536 units, into a string built from the lookups without being
// zeroed first, refusing a byte or a character without an entry.
class PlainSingleByteCodec {
 public:
  explicit PlainSingleByteCodec(const char* codeset);
  bool ToUtf16(std::string_view bytes, std::u16string& out) const;
  bool FromUtf16(std::u16string_view text, std::string& out) const;

 private:
  static constexpr std::uint16_t kNone = 0xFFFF;
  std::vector<std::uint16_t> m_unitOf;  // by byte
  std::vector<std::uint16_t> m_byteOf;  // by unit
};

}  // namespace tandem_bench
