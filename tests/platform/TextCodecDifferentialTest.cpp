// The library's own UTF-8 and ISO-8859-1 codecs against iconv, over every one- to three-byte
// sequence, every single UTF-16 unit and surrogate pair, and random long texts: both must
// succeed with the same result or both fail. The one place iconv is wrong is named below. Then
// the single-byte tables, through the library's conversion in a named code page, against iconv
// over every byte and pair of bytes, every unit, every pair of the code page's characters, and
// random long texts.
#include <iconv.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>

#include "TandemUtils/support/TandemError.h"
#include "TandemUtils/support/TextCodec.h"
#include "TandemUtils/support/TextConversion.h"
#include "TandemUtils/support/Utf8.h"
#include "platform/FreshPool.h"

namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr char kUtf16[] = "UTF-16LE";
#else
constexpr char kUtf16[] = "UTF-16BE";
#endif

// One iconv descriptor; Convert gives the whole result, or nothing when iconv stops short.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {
    if (m_cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no iconv descriptor");
  }
  ~Iconv() { iconv_close(m_cd); }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  template <class Result>
  std::optional<Result> Convert(const void* input, std::size_t bytes) {
    iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
    std::string output(bytes * 4 + 16, '\0');
    char* in = static_cast<char*>(const_cast<void*>(input));
    char* out = output.data();
    std::size_t inLeft = bytes;
    std::size_t outLeft = output.size();
    if (iconv(m_cd, &in, &inLeft, &out, &outLeft) != 0 || inLeft != 0 ||
        iconv(m_cd, nullptr, nullptr, &out, &outLeft) != 0) {
      return std::nullopt;
    }
    const std::size_t used = output.size() - outLeft;
    if (used % sizeof(typename Result::value_type) != 0) return std::nullopt;
    return Result(reinterpret_cast<const typename Result::value_type*>(output.data()),
                  used / sizeof(typename Result::value_type));
  }

 private:
  iconv_t m_cd;
};

bool IsTagCharacter(char32_t c) { return c >= 0xE0000 && c <= 0xE007F; }

// Counts the cases compared and the differences, and keeps the first few for the message.
struct Tally {
  std::uint64_t compared = 0;
  std::uint64_t differences = 0;
  std::string examples;

  template <class Input, class Result>
  void Compare(const Input& input, const std::optional<Result>& ours,
               const std::optional<Result>& theirs) {
    ++compared;
    if (ours == theirs) return;
    if (++differences <= 5) {
      examples += "\n  input";
      for (auto c : input) {
        using Unit = std::make_unsigned_t<std::decay_t<decltype(c)>>;
        examples += " " + std::to_string(static_cast<std::uint32_t>(static_cast<Unit>(c)));
      }
      examples += ours ? ": ours converts," : ": ours fails,";
      examples += theirs ? " iconv converts" : " iconv fails";
    }
  }
};

// Decoding: every sequence of one to three bytes.
template <class Decode>
void CompareEveryShortByteSequence(const char* codeset, Decode decode) {
  Iconv iconv(kUtf16, codeset);
  Tally tally;
  std::string bytes;
  for (std::size_t length = 1; length <= 3; ++length) {
    bytes.assign(length, '\0');
    for (std::uint32_t n = 0; n < (1u << (8 * length)); ++n) {
      for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(n >> (8 * i));
      tally.Compare(bytes, decode(bytes), iconv.Convert<std::u16string>(bytes.data(), length));
    }
  }
  EXPECT_EQ(tally.compared, 256u + 65536u + 16777216u);
  EXPECT_EQ(tally.differences, 0u) << tally.examples;
  std::printf("%s decoding: %llu byte sequences compared\n", codeset,
              static_cast<unsigned long long>(tally.compared));
}

std::optional<std::u16string> DecodeUtf8(std::string_view bytes) {
  std::u16string out;
  if (!TandemUtils::Utf8ToUtf16Exact(bytes, out)) return std::nullopt;
  return out;
}
std::optional<std::u16string> DecodeLatin1(std::string_view bytes) {
  return TandemUtils::Latin1ToUtf16(bytes);
}
std::optional<std::string> EncodeUtf8(std::u16string_view text) {
  std::string out;
  if (!TandemUtils::Utf16ToUtf8Exact(text, out)) return std::nullopt;
  return out;
}
std::optional<std::string> EncodeLatin1(std::u16string_view text) {
  std::string out;
  if (!TandemUtils::Utf16ToLatin1(text, out)) return std::nullopt;
  return out;
}

// Whether `text` holds a tag character (a surrogate pair for U+E0000 to U+E007F).
bool HasTagCharacter(std::u16string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (TandemUtils::IsHighSurrogate(text[i]) && TandemUtils::IsLowSurrogate(text[i + 1]) &&
        IsTagCharacter(0x10000 + ((char32_t{text[i]} - 0xD800) << 10) +
                       (char32_t{text[i + 1]} - 0xDC00))) {
      return true;
    }
  }
  return false;
}

// Encoding: every single unit, every surrogate pair (and each half after an "a"), each
// compared with iconv. `iconvWrongOnTags`: iconv drops tag characters instead of failing.
template <class Encode>
void CompareEveryUnitAndSurrogatePair(const char* codeset, Encode encode, bool iconvWrongOnTags) {
  Iconv iconv(codeset, kUtf16);
  Tally tally;
  std::uint64_t tagCases = 0;
  auto compare = [&](const std::u16string& text) {
    auto theirs = iconv.Convert<std::string>(text.data(), text.size() * sizeof(char16_t));
    const auto ours = encode(text);
    if (iconvWrongOnTags && HasTagCharacter(text)) {
      // iconv leaves the tag character out and reports success; it has no byte for it.
      ++tagCases;
      EXPECT_FALSE(ours.has_value());
      return;
    }
    tally.Compare(text, ours, theirs);
  };
  for (std::uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
    compare(std::u16string(1, static_cast<char16_t>(unit)));
    compare(std::u16string{u'a', static_cast<char16_t>(unit), u'b'});
  }
  for (char16_t high = 0xD800; high <= 0xDBFF; ++high) {
    for (char16_t low = 0xDC00; low <= 0xDFFF; ++low) compare(std::u16string{high, low});
    compare(std::u16string{high, u'x'});
  }
  EXPECT_EQ(tally.differences, 0u) << tally.examples;
  if (iconvWrongOnTags) {
    EXPECT_EQ(tagCases, 128u);
  }
  std::printf("%s encoding: %llu texts compared, %llu with a tag character left out\n", codeset,
              static_cast<unsigned long long>(tally.compared + tagCases),
              static_cast<unsigned long long>(tagCases));
}

// Random texts of up to 2000 units or bytes, mostly valid, with an occasional fault.
template <class Encode, class Decode>
void CompareRandomTexts(const char* codeset, Encode encode, Decode decode, bool iconvWrongOnTags) {
  Iconv toCodeset(codeset, kUtf16);
  Iconv toUtf16(kUtf16, codeset);
  std::mt19937 random(20260101);
  Tally tally;
  std::uniform_int_distribution<int> length(0, 2000);
  std::uniform_int_distribution<int> kind(0, 99);
  std::uniform_int_distribution<std::uint32_t> any(0, 0xFFFF);
  std::uniform_int_distribution<std::uint32_t> astral(0x10000, 0x10FFFF);
  for (int round = 0; round < 2000; ++round) {
    std::u16string text;
    const int size = length(random);
    while (static_cast<int>(text.size()) < size) {
      const int k = kind(random);
      if (k < 50) {
        text += static_cast<char16_t>(0x20 + any(random) % 0x5F);
      } else if (k < 75) {
        text += static_cast<char16_t>(0xA0 + any(random) % 0x60);
      } else if (k < 90) {
        const auto c = static_cast<char16_t>(any(random));
        if (!TandemUtils::IsHighSurrogate(c) && !TandemUtils::IsLowSurrogate(c)) text += c;
      } else if (k < 99) {
        const char32_t cp = astral(random);
        text += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        text += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      } else if (round % 4 == 0) {
        text += static_cast<char16_t>(0xD800 + any(random) % 0x800);  // a lone surrogate
      }
    }
    const auto theirs = toCodeset.Convert<std::string>(text.data(), text.size() * 2);
    const auto ours = encode(text);
    if (!(iconvWrongOnTags && HasTagCharacter(text))) tally.Compare(text, ours, theirs);
    // The same text's bytes, valid or with one byte changed, decoded both ways.
    std::string bytes;
    if (auto utf8 = EncodeUtf8(text)) bytes = *utf8;
    if (round % 3 == 0 && !bytes.empty()) {
      bytes[any(random) % bytes.size()] = static_cast<char>(any(random));
    }
    tally.Compare(bytes, decode(bytes),
                  toUtf16.Convert<std::u16string>(bytes.data(), bytes.size()));
  }
  EXPECT_EQ(tally.differences, 0u) << tally.examples;
  std::printf("%s: %llu random texts compared\n", codeset,
              static_cast<unsigned long long>(tally.compared));
}

TEST(TextCodecDifferential, Utf8DecodingMatchesIconvForEveryShortSequence) {
  CompareEveryShortByteSequence("UTF-8", DecodeUtf8);
}

TEST(TextCodecDifferential, Latin1DecodingMatchesIconvForEveryShortSequence) {
  CompareEveryShortByteSequence("ISO-8859-1", DecodeLatin1);
}

TEST(TextCodecDifferential, EncodingMatchesIconvForEveryUnitAndSurrogatePair) {
  CompareEveryUnitAndSurrogatePair("UTF-8", EncodeUtf8, false);
  CompareEveryUnitAndSurrogatePair("ISO-8859-1", EncodeLatin1, true);
}

TEST(TextCodecDifferential, RandomTextsMatchIconv) {
  CompareRandomTexts("UTF-8", EncodeUtf8, DecodeUtf8, false);
  CompareRandomTexts("ISO-8859-1", EncodeLatin1, DecodeLatin1, true);
}

// The library's conversion in `codeset`, nothing when it raises.
std::optional<std::u16string> LibraryWiden(std::string_view bytes, const char* codeset) {
  try {
    return TandemUtils::ToWideChar(bytes, codeset);
  } catch (const TandemUtils::ConversionError&) {
    return std::nullopt;
  }
}
std::optional<std::string> LibraryNarrow(std::u16string_view text, const char* codeset) {
  try {
    return TandemUtils::ToMultiByte(text, codeset);
  } catch (const TandemUtils::ConversionError&) {
    return std::nullopt;
  }
}

TEST(TextCodecDifferential, SingleByteTablesMatchIconvForEveryByteUnitAndPair) {
  tandem_test::ExpectWithRoomInThePool([] {
    bool everyUnit = true;
    // CP1046 has characters iconv converts into it but never gives back (96 of them, U+066A the
    // first): the table leaves them to iconv.
    for (const char* codeset :
         {"ISO-8859-15", "CP1252", "KOI8-R", "IBM437", "MACINTOSH", "CP1046"}) {
      SCOPED_TRACE(codeset);
      ASSERT_TRUE(TandemUtils::ConvertsByTable(codeset));
      Iconv toUtf16(kUtf16, codeset);
      Iconv toCodeset(codeset, kUtf16);
      Tally tally;
      std::string bytes;
      for (std::uint32_t n = 0; n < 256 + 65536; ++n) {
        bytes = n < 256 ? std::string(1, static_cast<char>(n))
                        : std::string{static_cast<char>(n), static_cast<char>((n - 256) >> 8)};
        tally.Compare(bytes, LibraryWiden(bytes, codeset),
                      toUtf16.Convert<std::u16string>(bytes.data(), bytes.size()));
      }
      // Every unit in the first code page; in the others, those iconv gives a byte for and a
      // sample of the rest (most units fail, and a failure costs the same in every code page).
      std::u16string characters;  // the code page's
      for (std::uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
        const std::u16string text(1, static_cast<char16_t>(unit));
        const auto theirs = toCodeset.Convert<std::string>(text.data(), text.size() * 2);
        if (theirs && theirs->size() == 1) characters += text;
        if (theirs || everyUnit || unit % 61 == 0) {
          tally.Compare(text, LibraryNarrow(text, codeset), theirs);
        }
      }
      everyUnit = false;
      EXPECT_GT(characters.size(), 128u);
      for (char16_t first : characters) {
        for (char16_t second : characters) {
          const std::u16string text{first, second};
          tally.Compare(text, LibraryNarrow(text, codeset),
                        toCodeset.Convert<std::string>(text.data(), text.size() * 2));
        }
      }
      // Random texts of up to 5,000 of the code page's characters, one in four with a character
      // it lacks, both ways (a long text converts through the library's other path in iconv).
      std::mt19937 random(20261224);
      for (int round = 0; round < 200; ++round) {
        std::u16string text(random() % 5000, u' ');
        for (char16_t& c : text) c = characters[random() % characters.size()];
        if (round % 4 == 0 && !text.empty()) text[random() % text.size()] = u'\u4E00';
        const auto theirs = toCodeset.Convert<std::string>(text.data(), text.size() * 2);
        tally.Compare(text, LibraryNarrow(text, codeset), theirs);
        if (theirs) {
          tally.Compare(*theirs, LibraryWiden(*theirs, codeset),
                        toUtf16.Convert<std::u16string>(theirs->data(), theirs->size()));
        }
      }
      EXPECT_EQ(tally.differences, 0u) << tally.examples;
      std::printf("%s: %llu texts compared through the table\n", codeset,
                  static_cast<unsigned long long>(tally.compared));
    }
  });
}

}  // namespace
