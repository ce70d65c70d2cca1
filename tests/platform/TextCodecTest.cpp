// The library's own codecs by their promises alone, with no converter to compare with, so that
// they are held on every platform the suite runs on: the UTF-8 forms at the edges of Unicode,
// surrogates on their way out, the ASCII test's blocks, and Windows code page 1252 (the Windows
// build's own table codec, which the Linux suites reach only here).
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "TandemUtils/support/TextCodec.h"
#include "TandemUtils/support/Utf8.h"

namespace {

using namespace TandemUtils;

std::optional<std::u16string> DecodeExact(std::string_view bytes) {
  std::u16string out;
  if (!Utf8ToUtf16Exact(bytes, out)) return std::nullopt;
  return out;
}

std::optional<std::string> EncodeExact(std::u16string_view text) {
  std::string out;
  if (!Utf16ToUtf8Exact(text, out)) return std::nullopt;
  return out;
}

TEST(TextCodec, Utf8DecodingTakesOnlyShortestFormsOfScalarValues) {
  // `lenient` is what the lenient reader gives: one U+FFFD for each maximal invalid subsequence.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::u16string> exact;
    std::u16string lenient;
  } cases[] = {
      {"last scalar value", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", u"\U0010FFFF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead beyond F4", "\xF5\x80\x80\x80", std::nullopt, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"first four-byte form", "\xF0\x90\x80\x80", u"\U00010000", u"\U00010000"},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", std::nullopt, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"last three-byte form", "\xEF\xBF\xBF", u"\uFFFF", u"\uFFFF"},
      {"surrogate", "\xED\xA0\x80", std::nullopt, u"\uFFFD\uFFFD\uFFFD"},
      {"last before the surrogates", "\xED\x9F\xBF", u"\uD7FF", u"\uD7FF"},
      {"overlong three-byte form", "\xE0\x9F\xBF", std::nullopt, u"\uFFFD\uFFFD\uFFFD"},
      {"overlong two-byte form", "\xC1\xBF", std::nullopt, u"\uFFFD\uFFFD"},
      {"first two-byte form", "\xC2\x80", u"\u0080", u"\u0080"},
      {"cut short", "a\xE2\x82", std::nullopt, u"a\uFFFD"},
      {"second byte below the continuations", "\xC3\x7F", std::nullopt, u"\uFFFD\x7F"},
      {"third byte below the continuations", "\xE2\x82\x7F", std::nullopt, u"\uFFFD\x7F"},
      {"continuation after a whole character", "\xC3\xA9\x80", std::nullopt, u"\u00E9\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeExact(c.bytes), c.exact);
    EXPECT_EQ(Utf8ToUtf16Lenient(c.bytes), c.lenient);
  }
}

TEST(TextCodec, Utf8EncodingPairsOnlyAHighSurrogateWithALowOne) {
  const struct {
    const char* name;
    std::u16string text;
    std::optional<std::string> exact;
    std::string lenient;  // an unpaired surrogate gives U+FFFD
  } cases[] = {
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"two low surrogates", u"\xDC00\xDC00", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"low then high", u"\xDC00\xD800", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two high surrogates", u"\xD800\xD800", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high at the end", u"a\xDBFF", std::nullopt, "a\xEF\xBF\xBD"},
      {"last before the surrogates", u"\xD7FF", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"first after the surrogates", u"\xE000", "\xEE\x80\x80", "\xEE\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeExact(c.text), c.exact);
    EXPECT_EQ(Utf16ToUtf8(c.text), c.lenient);
  }
  // A view that ends on a high surrogate ends there, whatever unit follows it in memory.
  const std::u16string pair = u"a\U0001F600";
  const std::u16string_view cut(pair.data(), 2);
  EXPECT_EQ(EncodeExact(cut), std::nullopt);
  EXPECT_EQ(Utf16ToUtf8(cut), "a\xEF\xBF\xBD");
}

TEST(TextCodec, LenientUtf8CodecHoldsEveryFormAtItsLengthsEdges) {
  // Each length's first and last scalar value, and ones whose every continuation carries all
  // six bits, both ways: from a code point, from UTF-16 and back from the bytes.
  const struct {
    char32_t codePoint;
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {0x7F, u"\x7F", "\x7F"},
      {0x80, u"\u0080", "\xC2\x80"},
      {0x7FF, u"\u07FF", "\xDF\xBF"},
      {0x800, u"\u0800", "\xE0\xA0\x80"},
      {0xFFFF, u"\uFFFF", "\xEF\xBF\xBF"},
      {0x10000, u"\U00010000", "\xF0\x90\x80\x80"},
      {0x10FFFF, u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {0x7FFFF, u"\U0007FFFF", "\xF1\xBF\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c.codePoint));
    std::string fromCodePoint;
    AppendUtf8CodePoint(fromCodePoint, c.codePoint);
    EXPECT_EQ(fromCodePoint, c.bytes);
    EXPECT_EQ(Utf16ToUtf8(c.text), c.bytes);
    EXPECT_EQ(Utf8ToUtf16Lenient(c.bytes), c.text);
  }
}

TEST(TextCodec, ReadersStopAtTheEndOfTheirView) {
  // A view cut inside a character ends there, whatever bytes or units follow it in memory.
  const std::string bytes = "a\xE2\x82\xAC\xF0\x9F\x98\x80";
  for (std::size_t size : {2u, 3u, 5u, 6u, 7u}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    EXPECT_EQ(DecodeExact(std::string_view(bytes.data(), size)), std::nullopt);
  }
  // A last whole block of eight ASCII units, with a unit from U+0080 up just after it.
  const std::string ascii = "abcdefgh\x80";
  const std::u16string asciiUnits = u"abcdefgh\u0080";
  for (std::size_t size : {8u, 16u}) {
    SCOPED_TRACE(testing::Message() << size << " before the view's end");
    const std::string longer = std::string(size - 8, 'x') + ascii;
    const std::u16string longerUnits = std::u16string(size - 8, u'x') + asciiUnits;
    EXPECT_TRUE(IsAscii(std::string_view(longer.data(), size)));
    EXPECT_TRUE(IsAscii(std::u16string_view(longerUnits.data(), size)));
  }
}

TEST(TextCodec, OneUnitOrByteFromU0080UpMakesATextNotAscii) {
  // The test reads blocks of eight, then the rest one at a time: the unit may stand anywhere,
  // alone among NULs (which set no bit) or eight times over, and be exactly 0x80.
  for (std::size_t size : {1u, 7u, 8u, 9u, 16u, 17u}) {
    for (std::size_t at = 0; at < size; ++at) {
      SCOPED_TRACE(testing::Message() << size << " units, 0x80 at " << at);
      std::u16string text(size, u'\0');
      text[at] = u'\u0080';
      EXPECT_FALSE(IsAscii(text));
      std::string bytes(size, '\0');
      bytes[at] = '\x80';
      EXPECT_FALSE(IsAscii(bytes));
      text[at] = u'\x7F';
      bytes[at] = '\x7F';
      EXPECT_TRUE(IsAscii(text));
      EXPECT_TRUE(IsAscii(bytes));
    }
    EXPECT_FALSE(IsAscii(std::u16string(size, u'\u0080')));
    EXPECT_FALSE(IsAscii(std::string(size, '\x80')));
    EXPECT_FALSE(IsAscii(std::u16string(size, u'\u0100')));  // no bit below 0x80 set at all
  }
  EXPECT_TRUE(IsAscii(std::u16string()));
}

// A table like the ones a code page's converter gives: ASCII as itself, 0x80 to 0xFF as
// U+0400 to U+047F, but for byte 0x98, which has no character.
SingleByteTable CyrillicLikeTable() {
  SingleByteTable table;
  for (unsigned b = 0; b < 256; ++b) {
    if (b == 0x98) continue;
    table.unitOf[b] = b < 0x80 ? b : 0x0400 + (b - 0x80);
  }
  EXPECT_TRUE(table.MakeByteOf());
  for (unsigned b = 0; b < 256; ++b) {
    if (table.unitOf[b] != SingleByteTable::kNoUnit) table.byteOf[table.unitOf[b]] = b;
  }
  return table;
}

// Bytes of every kind in runs of changing length: a run of ASCII, then one high byte, so that
// blocks of eight are all ASCII, all high or mixed, and a long stretch of ASCII at 40 % of it.
std::string MixedBytes(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; bytes.size() < size; ++i) {
    bytes.append(i % 11, static_cast<char>('a' + i % 26));
    bytes.push_back(
        static_cast<char>(0x80 + (i * 37) % 128 == 0x98 ? 0x99 : 0x80 + (i * 37) % 128));
  }
  bytes.resize(size);
  const std::size_t run = std::min<std::size_t>(size / 3, 1100);
  bytes.replace(size * 2 / 5, run, run, 'x');
  return bytes;
}

TEST(TextCodec, TableAndLatin1ConversionsHoldAcrossBlocksAndChunks) {
  const SingleByteTable table = CyrillicLikeTable();
  // Lengths around the blocks of eight and sixteen and the chunks of 1,024 elements.
  for (std::size_t size : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 1023u, 1024u, 1025u, 2049u, 3001u}) {
    SCOPED_TRACE(testing::Message() << size << " elements");
    const std::string bytes = MixedBytes(size);
    std::u16string units;
    std::u16string latin1;
    for (char b : bytes) {
      units.push_back(static_cast<char16_t>(table.unitOf[static_cast<unsigned char>(b)]));
      latin1.push_back(static_cast<unsigned char>(b));
    }
    std::u16string wide;
    ASSERT_TRUE(SingleByteToUtf16(table, bytes, wide));
    EXPECT_EQ(wide, units);
    std::string narrow;
    ASSERT_TRUE(Utf16ToSingleByte(table, units, narrow));
    EXPECT_EQ(narrow, bytes);
    EXPECT_EQ(Latin1ToUtf16(bytes), latin1);
    ASSERT_TRUE(Utf16ToLatin1(latin1, narrow));
    EXPECT_EQ(narrow, bytes);
    // One element the code page lacks fails the whole text, wherever it stands: in an ASCII
    // block, among high ones, in the last chunk or the tail after the last block.
    for (std::size_t at : {std::size_t{0}, size / 2, size * 2 / 5 + 3, size - 1, std::size_t{1024},
                           std::size_t{2048}}) {
      if (at >= size) continue;
      SCOPED_TRACE(testing::Message() << "the element at " << at);
      std::string badBytes = bytes;
      badBytes[at] = '\x98';
      EXPECT_FALSE(SingleByteToUtf16(table, badBytes, wide));
      for (char16_t lacking : {u'\u00E9', u'\uFFFF', u'\u0100'}) {
        std::u16string badUnits = units;
        badUnits[at] = lacking;
        EXPECT_FALSE(Utf16ToSingleByte(table, badUnits, narrow)) << std::hex << int{lacking};
      }
      for (char16_t beyond : {u'\u0100', u'\uFF00', u'\u20AC'}) {
        std::u16string badLatin1 = latin1;
        badLatin1[at] = beyond;
        EXPECT_FALSE(Utf16ToLatin1(badLatin1, narrow)) << std::hex << int{beyond};
      }
    }
  }
}

// Code page 1252 as published: ISO-8859-1 but for 0x80 to 0x9F.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t Cp1252Character(unsigned byte) {
  return byte >= 0x80 && byte <= 0x9F ? kHigh[byte - 0x80] : static_cast<char16_t>(byte);
}

// The sanitizers reserve far more address space than a process uses, so no cap can hold there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TANDEM_CODEC_NO_ADDRESS_SPACE_CAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TANDEM_CODEC_NO_ADDRESS_SPACE_CAP 1
#endif
#endif

#if !defined(_WIN32) && !defined(TANDEM_CODEC_NO_ADDRESS_SPACE_CAP)
TEST(TextCodec, ATableWithoutMemoryForItsReverseSaysSo) {
  // In a child whose address space is capped where it stands and whose free memory is taken up,
  // the reverse table cannot be allocated, and the table says so.
  const pid_t child = fork();
  if (child == 0) {
    SingleByteTable table;
    std::size_t mapped = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
    }
    const rlimit cap{mapped, mapped};
    if (mapped == 0 || setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
    while (std::malloc(4096) != nullptr) {
    }
    _exit(table.MakeByteOf() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "the child's address space could not be capped where it stands here";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << std::hex << status;
}
#endif

TEST(TextCodec, Windows1252HoldsExactlyItsTwoHundredAndFiftySixCharacters) {
  std::string every;
  std::u16string characters;
  for (unsigned b = 0; b < 256; ++b) {
    every.push_back(static_cast<char>(b));
    characters.push_back(Cp1252Character(b));
  }
  EXPECT_EQ(Windows1252ToUtf16(every), characters);
  std::string back;
  ASSERT_TRUE(Utf16ToWindows1252(characters, back));
  EXPECT_EQ(back, every);
  // Every other unit fails, alone and among characters the code page holds.
  int held = 0;
  for (unsigned u = 0; u < 0x10000; ++u) {
    const std::u16string one(1, static_cast<char16_t>(u));
    std::string out;
    const bool converted = Utf16ToWindows1252(one, out);
    if (characters.find(static_cast<char16_t>(u)) != std::u16string::npos) {
      ++held;
      ASSERT_TRUE(converted) << std::hex << u;
      ASSERT_EQ(out.size(), 1u) << std::hex << u;
      ASSERT_EQ(Cp1252Character(static_cast<unsigned char>(out[0])), u) << std::hex << u;
    } else {
      ASSERT_FALSE(converted) << std::hex << u;
      ASSERT_FALSE(Utf16ToWindows1252(u"abc" + one + u"\u20AC", out)) << std::hex << u;
    }
  }
  EXPECT_EQ(held, 256);
}

}  // namespace
