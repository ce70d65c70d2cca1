// Text conversion: round trips, the failure messages, and the calling thread's own locale.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "TandemUtils/support/CodePageProbes.h"
#include "TandemUtils/support/TandemError.h"
#include "TandemUtils/support/TextConversion.h"
#include "TandemUtils/support/Utf8.h"
#include "platform/FreshPool.h"

namespace {

using TandemUtils::ConversionError;
using TandemUtils::IsHighSurrogate;
using TandemUtils::IsLowSurrogate;
using TandemUtils::ToMultiByte;
using TandemUtils::ToWideChar;

// Makes the calling thread use `name` for LC_CTYPE until destroyed.
class ThreadLocale {
 public:
  explicit ThreadLocale(const char* name)
      : m_locale(newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) {
    if (m_locale == static_cast<locale_t>(nullptr)) throw std::runtime_error("no such locale");
    m_previous = uselocale(m_locale);
  }
  ~ThreadLocale() {
    uselocale(m_previous);
    freelocale(m_locale);
  }

 private:
  locale_t m_locale;
  locale_t m_previous;
};

template <class Fn>
void ExpectConversionError(Fn fn, const char* message) {
  try {
    fn();
    ADD_FAILURE() << "no error raised";
  } catch (const ConversionError& error) {
    EXPECT_STREQ(error.what(), message);
  }
}

TEST(TextConversion, RoundTripsInUtf8Locale) {
  ThreadLocale utf8("C.UTF-8");
  const std::u16string samples[] = {
      u"", u"plain", u"Grüße, Åsa", u"日本語", u"emoji \U0001F600", std::u16string(70000, u'x')};
  for (const auto& text : samples) {
    std::string bytes = ToMultiByte(text);
    EXPECT_EQ(ToWideChar(bytes), text);
  }
  EXPECT_EQ(ToMultiByte(u"é"), "\xC3\xA9");
}

TEST(TextConversion, TextsWhoseResultOutgrowsTheFirstBufferConvertWhole) {
  // Short texts are converted into a fixed buffer first; results just below, at and above its
  // size (in both directions, and growing past the first guess of a long text's size) come
  // back whole, and a failure after the first buffer's worth still fails.
  ThreadLocale utf8("C.UTF-8");
  for (std::size_t units : {1365u, 1366u, 1367u, 2048u, 2049u, 4096u, 9000u}) {
    std::u16string text(units, u'\u65E5');  // three bytes each in UTF-8
    text += u"end";
    const std::string bytes = ToMultiByte(text);
    ASSERT_EQ(bytes.size(), units * 3 + 3) << units;
    EXPECT_EQ(bytes.substr(bytes.size() - 6),
              "\xE6\x97\xA5"
              "end")
        << units;
    EXPECT_EQ(ToWideChar(bytes), text) << units;
    const std::string ascii(units, 'a');
    EXPECT_EQ(ToWideChar(ascii), std::u16string(units, u'a')) << units;
    ExpectConversionError([&] { ToMultiByte(text + std::u16string(1, u'\xDC00')); },
                          TandemUtils::kWideToMultiByteFailed);
    ExpectConversionError([&] { ToWideChar(bytes + "\xFF"); }, TandemUtils::kMultiByteToWideFailed);
  }
  EXPECT_EQ(ToMultiByte(u"after"), "after");
}

TEST(TextConversion, AbsentAndEmptyBothGiveEmptyText) {
  EXPECT_EQ(ToMultiByte(std::optional<std::u16string>()), "");
  EXPECT_EQ(ToMultiByte(std::optional<std::u16string>(u"")), "");
  EXPECT_EQ(ToWideChar(""), u"");
}

TEST(TextConversion, FailsInsteadOfReplacing) {
  ThreadLocale ascii("C");
  ExpectConversionError([] { ToMultiByte(u"caf\u00e9"); }, TandemUtils::kWideToMultiByteFailed);
  ExpectConversionError([] { ToWideChar("caf\xE9"); }, TandemUtils::kMultiByteToWideFailed);
  EXPECT_EQ(ToMultiByte(u"cafe"), "cafe");
}

TEST(TextConversion, ApproximationCountsAsFailure) {
  // Transliteration makes iconv approximate and count it as irreversible; that is no result,
  // in a short text and in a long one (more than one chunk of input), also when the result
  // outgrows its first guess after the approximated characters ("\u00bd" becomes " 1/2").
  const std::u16string texts[] = {
      u"caf\u00e9",
      std::u16string(3000, u'a') + u"caf\u00e9",
      std::u16string(2000, u'\u00bd') + std::u16string(3000, u'a'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    ExpectConversionError([&] { ToMultiByte(text, "ASCII//TRANSLIT"); },
                          TandemUtils::kWideToMultiByteFailed);
    ThreadLocale ascii("C");
    ExpectConversionError([&] { ToMultiByte(text); }, TandemUtils::kWideToMultiByteFailed);
  }
  EXPECT_EQ(ToMultiByte(u"cafe", "ASCII//TRANSLIT"), "cafe");
  EXPECT_EQ(ToMultiByte(std::u16string(5000, u'a'), "ASCII//TRANSLIT"), std::string(5000, 'a'));
}

TEST(TextConversion, TagCharactersFailWhereTheCodePageCannotHoldThem) {
  // glibc skips U+E0000..U+E007F silently in code pages without them: that would change the
  // text without an error. Some of those converters still write something for a text of tag
  // characters alone: a designator (ISO-2022-KR) or a byte-order mark (UNICODE).
  const std::u16string tagged[] = {u"flag \U000E0067\U000E0062\U000E007F end", u"A\U000E0001B",
                                   u"\U000E0001", u"\U000E0001\U000E007F"};
  for (const char* codeset : {"ANSI_X3.4-1968", "ISO-8859-1", "CP1252", "CP1258", "ISO-2022-JP",
                              "ISO-2022-KR", "ISO2022KR", "CSISO2022KR", "UNICODE", "CSUNICODE"}) {
    SCOPED_TRACE(codeset);
    for (const std::u16string& text : tagged) {
      ExpectConversionError([&] { ToMultiByte(text, codeset); },
                            TandemUtils::kWideToMultiByteFailed);
    }
    ExpectConversionError([&] { ToMultiByte(std::u16string(3000, u'a') + tagged[0], codeset); },
                          TandemUtils::kWideToMultiByteFailed);
    EXPECT_EQ(ToWideChar(ToMultiByte(u"flag end", codeset), codeset), u"flag end");
  }
  for (const char* codeset : {"UTF-8", "GB18030", "UTF-16", "UTF-32", "UTF-7"}) {
    SCOPED_TRACE(codeset);
    for (const std::u16string& text : tagged) {
      EXPECT_EQ(ToWideChar(ToMultiByte(text, codeset), codeset), text);
    }
  }
}

TEST(TextConversion, ConvertersThatHoldBackACharacterGiveItToTheirOwnText) {
  // CP1255 and CP1258 keep the last character back, to combine it with an accent that may
  // follow, until the conversion's closing flush: it belongs to this text and never to the next.
  // Each name also comes with a pound sign (0xA3 in both) in front, so that it is not all ASCII
  // and goes through the converter rather than the ASCII copy.
  for (const char* codeset : {"CP1255", "CP1258"}) {
    SCOPED_TRACE(codeset);
    for (const char* name : {"Alpha", "Bravo", "Charlie"}) {
      const std::u16string wide(name, name + std::strlen(name));
      EXPECT_EQ(ToWideChar(name, codeset), wide);
      EXPECT_EQ(ToWideChar(std::string("\xA3") + name, codeset), u"\u00a3" + wide);
      EXPECT_EQ(ToMultiByte(u"\u00a3" + wide, codeset), std::string("\xA3") + name);
    }
  }
  EXPECT_EQ(ToWideChar("a\xEC", "CP1258"), u"\u00e1");     // a with a combining acute
  EXPECT_EQ(ToWideChar("\xE0\xC8", "CP1255"), u"\uFB2F");  // alef with qamats
}

#if defined(TANDEM_TEST_LOCALE_DIR)
TEST(TextConversion, ThreadInAVietnameseLocaleReadsEachNameWhole) {
  // In a child process: glibc keeps a block for good once it has read LOCPATH, which the leak
  // checker would count against this program.
  EXPECT_EXIT(
      {
        setenv("LOCPATH", TANDEM_TEST_LOCALE_DIR, 1);
        ThreadLocale vietnamese("vi_VN.CP1258");
        std::string differences;
        if (std::string(nl_langinfo(CODESET)) != "CP1258") differences += "not CP1258; ";
        for (const char* name : {"Alpha", "Bravo", "Charlie"}) {
          const std::u16string wide = ToWideChar(name);
          if (wide != std::u16string(name, name + std::strlen(name))) {
            differences +=
                std::string(name) + " read back as " + std::string(wide.begin(), wide.end()) + "; ";
          }
          if (ToMultiByte(wide) != name)
            differences += std::string(name) + " written back otherwise; ";
        }
        std::fputs(differences.c_str(), stderr);
        std::_Exit(differences.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// One thread switches its locale with uselocale between every two calls, among code pages of
// each way (the codecs, tables, iconv) whose names differ only in their end ("ISO-8859-1" and
// "ISO-8859-15") or share a length ("KOI8-R" and "CP1258"); each round makes its locale objects
// anew in another order, so that one object's place may hold another code page's next. Exits
// with status 0 when every call converted in the code page its thread had at that moment.
[[noreturn]] static void SwitchLocalesBetweenCalls() {
  setenv("LOCPATH", TANDEM_TEST_LOCALE_DIR, 1);
  struct Step {
    const char* locale;
    const char* codeset;
    std::optional<std::u16string> wideOfA4;  // what byte 0xA4 reads as, if anything
    std::optional<std::string> euro;         // what U+20AC writes as, if anything
  };
  const Step steps[] = {
      {"en_US.ISO-8859-1", "ISO-8859-1", u"\u00A4", std::nullopt},
      {"en_US.ISO-8859-15", "ISO-8859-15", u"\u20AC", "\xA4"},
      {"C.UTF-8", "UTF-8", std::nullopt, "\xE2\x82\xAC"},
      {"ru_RU.KOI8-R", "KOI8-R", u"\u2553", std::nullopt},
      {"vi_VN.CP1258", "CP1258", u"\u00A4", "\x80"},
      {"C", "ANSI_X3.4-1968", std::nullopt, std::nullopt},
  };
  constexpr std::size_t kSteps = std::size(steps);
  auto attempt = [](auto convert) -> decltype(std::optional(convert())) {
    try {
      return convert();
    } catch (const ConversionError&) {
      return std::nullopt;
    }
  };
  std::string differences;
  for (std::size_t round = 0; round < 4; ++round) {
    locale_t locales[kSteps];
    for (std::size_t k = 0; k < kSteps; ++k) {
      const std::size_t i = (k + round) % kSteps;
      locales[i] = newlocale(LC_CTYPE_MASK, steps[i].locale, static_cast<locale_t>(nullptr));
      if (locales[i] == static_cast<locale_t>(nullptr)) {
        differences += std::string("no locale ") + steps[i].locale + "; ";
      }
    }
    if (!differences.empty()) break;
    for (std::size_t k = 0; k < 2 * kSteps; ++k) {
      const Step& step = steps[(k * (round + 1)) % kSteps];
      uselocale(locales[&step - steps]);
      const std::string label =
          std::string(step.codeset) + " in round " + std::to_string(round) + ": ";
      if (TandemUtils::CurrentThreadCodeset() != step.codeset) differences += label + "name; ";
      if (attempt([] { return ToWideChar("x\xA4"); }) !=
          (step.wideOfA4 ? std::optional(u"x" + *step.wideOfA4) : std::nullopt)) {
        differences += label + "0xA4 read otherwise; ";
      }
      if (attempt([] { return ToMultiByte(u"x\u20AC"); }) !=
          (step.euro ? std::optional("x" + *step.euro) : std::nullopt)) {
        differences += label + "U+20AC written otherwise; ";
      }
      if (ToWideChar("plain") != u"plain" || ToMultiByte(u"plain") != "plain") {
        differences += label + "ASCII; ";
      }
    }
    uselocale(LC_GLOBAL_LOCALE);
    for (locale_t locale : locales) freelocale(locale);
  }
  std::fputs(differences.c_str(), stderr);
  std::_Exit(differences.empty() ? 0 : 1);
}

TEST(TextConversion, EveryCallConvertsInTheCodePageItsThreadHasAtThatMoment) {
  // In a child process, as above: LOCPATH.
  EXPECT_EXIT(SwitchLocalesBetweenCalls(), ::testing::ExitedWithCode(0), "^$");
}
#endif

TEST(TextConversion, RejectsMalformedInput) {
  ThreadLocale utf8("C.UTF-8");
  // A lone surrogate is not text; neither are truncated or overlong UTF-8 sequences.
  ExpectConversionError([] { ToMultiByte(std::u16string(1, u'\xD800')); },
                        TandemUtils::kWideToMultiByteFailed);
  for (const char* bytes : {"\xC3", "a\xE2\x82", "\xC0\xAF", "\xFF"}) {
    ExpectConversionError([bytes] { ToWideChar(bytes); }, TandemUtils::kMultiByteToWideFailed);
  }
}

TEST(TextConversion, SingleByteCodePageThroughTheSamePath) {
  EXPECT_EQ(ToMultiByte(u"caf\u00e9 \u00ff", "ISO-8859-1"), "caf\xE9 \xFF");
  EXPECT_EQ(ToWideChar("caf\xE9 \xFF", "ISO-8859-1"), u"caf\u00e9 \u00ff");
  ExpectConversionError([] { ToMultiByte(u"\u20ac", "ISO-8859-1"); },
                        TandemUtils::kWideToMultiByteFailed);
  // Every byte is a character in this code page, so all 256 survive the round trip.
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(ToMultiByte(ToWideChar(all, "ISO-8859-1"), "ISO-8859-1"), all);
}

TEST(TextConversion, AsciiTextIsCopiedOnlyWhereTheCodePageMapsAsciiToItself) {
  tandem_test::ExpectWithRoomInThePool([] {
    // All-ASCII text is a copy in a code page whose ASCII bytes are ASCII, and otherwise goes
    // through iconv like any other text: these code pages give other bytes or characters.
    struct Case {
      const char* codeset;
      std::u16string wide;
      std::string narrow;
    };
    const Case cases[] = {
        {"ISO-8859-15", u"plain text", "plain text"},  // a copy
        {"IBM037", u"abc", "\x81\x82\x83"},            // EBCDIC
        {"UTF-7", u"a+b", "a+-b"},                     // '+' starts a shift
        {"UTF-16LE", u"a", std::string("a\0", 2)},     // two bytes a unit
        {"VISCII", u"\u1EB2", "\x02"},                 // a letter below 0x80
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.codeset);
      EXPECT_EQ(ToMultiByte(c.wide, c.codeset), c.narrow);
      EXPECT_EQ(ToWideChar(c.narrow, c.codeset), c.wide);
    }
    EXPECT_EQ(ToWideChar("+AGE-", "UTF-7"), u"a");
    EXPECT_EQ(ToMultiByte(u"\x02", "ISO-8859-15"), "\x02");
    // Which code pages take the copy: those whose ASCII bytes iconv maps to themselves, except
    // the few that are never trusted with it.
    for (const char* codeset : {"ISO-8859-15", "CP1252", "ANSI_X3.4-1968", "EUC-JP", "GB18030"}) {
      EXPECT_TRUE(TandemUtils::ConvertsAsciiAsCopy(codeset)) << codeset;
    }
    for (const char* codeset :
         {"IBM037", "UTF-7", "UTF-16LE", "VISCII", "ISO-2022-JP", "SHIFT_JIS", "NO-SUCH-CODESET"}) {
      EXPECT_FALSE(TandemUtils::ConvertsAsciiAsCopy(codeset)) << codeset;
    }
  });
}

TEST(TextConversion, OnlyConvertersThatArePlainSingleByteTablesGetATable) {
  tandem_test::ExpectWithRoomInThePool([] {
    // Text in these goes through a table made of iconv's characters; a character the code page
    // lacks still fails with the same error, and so does a byte it does not define.
    for (const char* codeset : {"ISO-8859-15", "CP1252", "KOI8-R", "IBM437", "MACINTOSH"}) {
      EXPECT_TRUE(TandemUtils::ConvertsByTable(codeset)) << codeset;
    }
    EXPECT_EQ(ToMultiByte(u"\u20AC \u0152 caf\u00E9", "ISO-8859-15"), "\xA4 \xBC caf\xE9");
    EXPECT_EQ(ToWideChar("\xA4 \xBC caf\xE9", "ISO-8859-15"), u"\u20AC \u0152 caf\u00E9");
    ExpectConversionError([] { ToMultiByte(u"caf\u00E9 \u00A4", "ISO-8859-15"); },
                          TandemUtils::kWideToMultiByteFailed);
    ExpectConversionError([] { ToWideChar("caf\xE9 \x81", "CP1252"); },
                          TandemUtils::kMultiByteToWideFailed);
    ExpectConversionError([] { ToMultiByte(u"caf\u00E9 \U000E0041", "ISO-8859-15"); },
                          TandemUtils::kWideToMultiByteFailed);
    // Converters that join an accent to the letter before it, hold state, or take more than one
    // byte a character are not tables, whatever their single bytes give.
    for (const char* codeset : {"CP1255", "CP1258", "TCVN5712-1", "EUC-JP", "GBK", "UTF-16LE",
                                "ISO-2022-JP", "UTF-8", "NO-SUCH-CODESET"}) {
      EXPECT_FALSE(TandemUtils::ConvertsByTable(codeset)) << codeset;
    }
  });
}

TEST(TextConversion, TheTableProbeTakesEveryByteAndNoUnknownCodePage) {
  using TandemUtils::ConversionDirection;
  for (ConversionDirection direction :
       {ConversionDirection::kToUtf16, ConversionDirection::kFromUtf16}) {
    EXPECT_EQ(TandemUtils::ProbeSingleByteTable(direction, "NO-SUCH-CODESET"), nullptr);
  }
  // Byte 0xFF, the last, has its character both ways (U+00FF in ISO-8859-15).
  const auto toUtf16 =
      TandemUtils::ProbeSingleByteTable(ConversionDirection::kToUtf16, "ISO-8859-15");
  ASSERT_NE(toUtf16, nullptr);
  EXPECT_EQ(toUtf16->unitOf[0xFF], 0x00FFu);
  const auto fromUtf16 =
      TandemUtils::ProbeSingleByteTable(ConversionDirection::kFromUtf16, "ISO-8859-15");
  ASSERT_NE(fromUtf16, nullptr);
  ASSERT_NE(fromUtf16->byteOf, nullptr);
  EXPECT_EQ(fromUtf16->byteOf[0x00FF], 0xFFu);
}

TEST(TextConversion, ACodePageNameOfSixtyFourBytesGetsNoPoolEntry) {
  // Names up to 63 bytes get an entry (and its probes); a longer one converts through a
  // descriptor of its own, probed never. iconv takes the trailing slashes after the name.
  tandem_test::ExpectWithRoomInThePool([] {
    for (std::size_t length : {63u, 64u, 65u}) {
      SCOPED_TRACE(testing::Message() << length << " bytes");
      const std::string codeset = "ISO-8859-15" + std::string(length - 11, '/');
      const std::size_t before = TandemUtils::CodePageProbeCount();
      EXPECT_EQ(ToWideChar("caf\xE9", codeset.c_str()), u"caf\u00E9");
      EXPECT_EQ(ToMultiByte(u"caf\u00E9", codeset.c_str()), "caf\xE9");
      if (length < 64) {
        EXPECT_GT(TandemUtils::CodePageProbeCount(), before);
      } else {
        EXPECT_EQ(TandemUtils::CodePageProbeCount(), before);
      }
    }
  });
}

TEST(TextConversion, ACodePageIsProbedOnlyWhenItGetsAPoolEntry) {
  // More code pages than the descriptor pool has entries, both ways: the probes run once for
  // each entry made, and a conversion in a code page left without one runs none, however many
  // code pages the process used before. In a child process, whose full pool no other test sees.
  const char* const codePages[] = {
      "ISO-8859-2",  "ISO-8859-3", "ISO-8859-4",  "ISO-8859-5",  "ISO-8859-6",  "ISO-8859-7",
      "ISO-8859-8",  "ISO-8859-9", "ISO-8859-10", "ISO-8859-13", "ISO-8859-14", "ISO-8859-15",
      "ISO-8859-16", "CP1250",     "CP1251",      "CP1252",      "CP1253",      "CP1254",
      "CP1255",      "CP1256",     "CP1257",      "CP1258",      "KOI8-R",      "KOI8-U",
      "IBM437",      "IBM850",     "IBM852",      "IBM855",      "IBM857",      "IBM860",
      "IBM861",      "IBM862",     "IBM863",      "IBM865",      "IBM866",      "MACINTOSH",
      "EUC-JP",      "GBK",        "BIG5",        "SHIFT_JIS",   "EUC-KR",      "ARMSCII-8"};
  static_assert(std::size(codePages) > TandemUtils::kDescriptorPoolEntries);
  // A child started afresh, whose pool no earlier test has filled in part.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problems;
        auto convertInEach = [&] {
          for (const char* codeset : codePages) {
            try {
              ToMultiByte(u"plain \u00e9", codeset);
            } catch (const ConversionError&) {
            }
            if (ToWideChar("plain", codeset) != u"plain") problems += codeset + std::string("; ");
          }
        };
        convertInEach();
        // The pool is full now, with both directions of the first code pages; each entry ran
        // the ASCII probe, and the table check when its code page passed that.
        const std::size_t probes = TandemUtils::CodePageProbeCount();
        std::size_t tableChecks = 0;
        for (std::size_t i = 0; i < TandemUtils::kDescriptorPoolEntries / 2; ++i) {
          tableChecks += 2 * TandemUtils::ConvertsAsciiAsCopy(codePages[i]);
        }
        if (probes != TandemUtils::kDescriptorPoolEntries + tableChecks ||
            TandemUtils::CodePageProbeCount() != probes) {
          problems += std::to_string(probes) + " probes for a pool of " +
                      std::to_string(TandemUtils::kDescriptorPoolEntries) + " entries; ";
        }
        for (int round = 0; round < 3; ++round) convertInEach();
        if (const std::size_t more = TandemUtils::CodePageProbeCount() - probes; more != 0) {
          problems += std::to_string(more) + " probes once the pool was full; ";
        }
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(TextConversion, StatefulCodePageEndsEveryTextInTheInitialShiftState) {
  // The closing shift sequence belongs to the text, and a conversion that fails part-way, in
  // the middle of a shift, must not leave that shift to the next text.
  const std::string japanese = "\x1B$BF|K\\\x1B(B";
  EXPECT_EQ(ToMultiByte(u"\u65E5\u672C", "ISO-2022-JP"), japanese);
  EXPECT_EQ(ToWideChar(japanese, "ISO-2022-JP"), u"\u65E5\u672C");
  ExpectConversionError([] { ToMultiByte(u"\u65E5\u00E9", "ISO-2022-JP"); },
                        TandemUtils::kWideToMultiByteFailed);
  EXPECT_EQ(ToMultiByte(u"abc", "ISO-2022-JP"), "abc");
  ExpectConversionError([] { ToWideChar("\x1B$BF|\xFF", "ISO-2022-JP"); },
                        TandemUtils::kMultiByteToWideFailed);
  EXPECT_EQ(ToWideChar("F|", "ISO-2022-JP"), u"F|");
}

TEST(TextConversion, CutTextLosesOnlyAnIncompleteLastCharacter) {
  using TandemUtils::WithoutIncompleteTrailingCharacter;
  struct Case {
    const char* codeset;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"UTF-8", "a\xC3\xA9", "a\xC3\xA9"},  // complete
      {"UTF-8", "a\xC3", "a"},
      {"UTF-8", "a\xE2\x82", "a"},
      {"UTF-8", "a\xF0\x9F\x98", "a"},
      {"UTF-8", "\xC3", ""},
      {"UTF-8", "a\xFF", "a\xFF"},  // invalid, not incomplete: stays and fails
      {"UTF-8", "\xFF\xC3\xA9\xC3", "\xFF\xC3\xA9\xC3"},  // invalid before the end
      {"SHIFT_JIS", "a\x93\xFA\x96", "a\x93\xFA"},        // a lead byte left alone
      {"ISO-8859-1", "caf\xE9", "caf\xE9"},               // one byte per character: nothing to drop
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codeset) + ": " + c.text);
    EXPECT_EQ(WithoutIncompleteTrailingCharacter(c.text, c.codeset), c.expected);
  }
  // The calling thread's code page decides.
  ThreadLocale utf8("C.UTF-8");
  EXPECT_EQ(WithoutIncompleteTrailingCharacter("aa\xC3"), "aa");
  ThreadLocale ascii("C");
  EXPECT_EQ(WithoutIncompleteTrailingCharacter("aa\xC3"), "aa\xC3");
}

TEST(TextConversion, ATagCharacterAloneFailsWhereTheCodePageCannotHoldIt) {
  // The first and the last of the range, and one inside, each alone in the text: none may be
  // skipped, in a short text and in one longer than the stack chunk.
  for (const char16_t* tag : {u"\U000E0000", u"\U000E0001", u"\U000E007F"}) {
    for (const char* codeset : {"CP1252", "ISO-2022-JP", "ANSI_X3.4-1968"}) {
      SCOPED_TRACE(std::string(codeset) + " U+" + std::to_string(0xE0000 + (tag[1] - 0xDC00)));
      ExpectConversionError([&] { ToMultiByte(tag, codeset); },
                            TandemUtils::kWideToMultiByteFailed);
      ExpectConversionError([&] { ToMultiByte(u"a" + std::u16string(tag) + u"b", codeset); },
                            TandemUtils::kWideToMultiByteFailed);
      ExpectConversionError([&] { ToMultiByte(std::u16string(3000, u'a') + tag, codeset); },
                            TandemUtils::kWideToMultiByteFailed);
    }
  }
}

TEST(TextConversion, ACutInsideAShiftLeavesNoShiftToTheNextText) {
  // The cut helper reads the text through a pooled descriptor; what it read (here the shift
  // into two-byte characters) must not reach the next text, which would read "F|" as one.
  using TandemUtils::WithoutIncompleteTrailingCharacter;
  const struct {
    std::string text;
    std::string kept;
  } cuts[] = {
      {"\x1B$BF|K", "\x1B$BF|"},  // the last character's second byte is missing
      {"\x1B$BF|", "\x1B$BF|"},   // complete, yet still in the shift
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.text);
    EXPECT_EQ(WithoutIncompleteTrailingCharacter(cut.text, "ISO-2022-JP"), cut.kept);
    EXPECT_EQ(ToWideChar("F|", "ISO-2022-JP"), u"F|");
    EXPECT_EQ(ToWideChar("\x1B$BF|\x1B(B", "ISO-2022-JP"), u"\u65E5");
  }
}

TEST(TextConversion, LengthAboveIntMaxIsRefused) {
  ExpectConversionError([] { TandemUtils::CheckConversionLength(2147483648ULL); },
                        TandemUtils::kSizeExceedsIntMax);
  EXPECT_NO_THROW(TandemUtils::CheckConversionLength(2147483647ULL));
  // Every conversion refuses such a text before it reads any of it: the texts here lie in an
  // address range reserved without access (4 GB, no memory taken), which a read would fault in.
  constexpr std::size_t kUnits = 2147483648ULL;
  const std::size_t bytes = kUnits * sizeof(char16_t);
  void* area = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  const std::u16string_view wide(static_cast<const char16_t*>(area), kUnits);
  const std::string_view narrow(static_cast<const char*>(area), kUnits);
  for (const char* codeset : {"UTF-8", "ISO-8859-1", "ISO-8859-15", "EUC-JP"}) {
    SCOPED_TRACE(codeset);
    ExpectConversionError([&] { ToMultiByte(wide, codeset); }, TandemUtils::kSizeExceedsIntMax);
    ExpectConversionError([&] { ToWideChar(narrow, codeset); }, TandemUtils::kSizeExceedsIntMax);
  }
  ExpectConversionError([&] { ToMultiByte(wide); }, TandemUtils::kSizeExceedsIntMax);
  ExpectConversionError([&] { ToWideChar(narrow); }, TandemUtils::kSizeExceedsIntMax);
  munmap(area, bytes);
}

TEST(TextConversion, EachThreadUsesItsOwnLocale) {
  // The process stays in the global "C" locale; one thread switches to UTF-8 for itself.
  std::string utf8Result;
  bool asciiFailed = false;
  std::thread utf8Thread([&] {
    ThreadLocale utf8("C.UTF-8");
    utf8Result = ToMultiByte(u"\u00e9");
  });
  std::thread asciiThread([&] {
    ThreadLocale ascii("C");
    try {
      ToMultiByte(u"\u00e9");
    } catch (const ConversionError&) {
      asciiFailed = true;
    }
  });
  utf8Thread.join();
  asciiThread.join();
  EXPECT_EQ(utf8Result, "\xC3\xA9");
  EXPECT_TRUE(asciiFailed);
}

TEST(TextConversion, GlobalLocaleIsReadSafely) {
  // With no thread locale set, uselocale answers LC_GLOBAL_LOCALE; the codeset must still be
  // read without crashing, and match the process's.
  ASSERT_EQ(uselocale(static_cast<locale_t>(nullptr)), LC_GLOBAL_LOCALE);
  EXPECT_EQ(TandemUtils::CurrentThreadCodeset(), nl_langinfo(CODESET));
}

// The property test below: every code page that iconv offers, random texts of characters the
// code page holds (and a few it does not), each converted by the library and by a fresh iconv
// descriptor ending in its flush; the results must be the same, but where iconv drops a
// character without an error, which the library must refuse. Texts follow each other on the
// library's pooled descriptors, so a character kept back from one text and given to the next
// shows as a difference. And no character of a text the library converts is lost: the same
// text without one of its characters never converts to the same bytes.

std::vector<std::string> IconvCodePages() {
  std::vector<std::string> names;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("iconv --list", "r"), pclose);
  if (!pipe) return names;
  std::string all;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) all += buffer;
  std::istringstream words(all);
  std::string word;
  while (words >> word) {
    while (!word.empty() && (word.back() == ',' || word.back() == '/')) word.pop_back();
    if (!word.empty()) names.push_back(word);
  }
  return names;
}

// What a fresh descriptor makes of `input`, flushed; nullopt when iconv fails or approximates.
std::optional<std::string> FreshIconv(const char* to, const char* from, std::string_view input) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string output(input.size() * 8 + 64, '\0');
  char* in = const_cast<char*>(input.data());
  std::size_t inLeft = input.size();
  char* out = output.data();
  std::size_t outLeft = output.size();
  std::size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
  if (rc == 0) rc = iconv(cd, nullptr, nullptr, &out, &outLeft);
  iconv_close(cd);
  if (rc != 0) return std::nullopt;
  output.resize(output.size() - outLeft);
  return output;
}

std::string_view BytesOf(const std::u16string& text) {
  return {reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t)};
}

std::u16string UnitsOf(const std::string& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr char kUtf16Name[] = "UTF-16LE";
#else
constexpr char kUtf16Name[] = "UTF-16BE";
#endif

// Characters the texts are made of: scripts of many code pages, combining accents (which CP1255
// and CP1258 join to the character before), a non-BMP character, tag characters and characters
// that show nothing (a converter might take those for nothing to write).
std::vector<std::u16string> CandidateCharacters() {
  std::vector<std::u16string> characters;
  auto range = [&](char16_t first, char16_t last) {
    for (char16_t c = first; c <= last; ++c) characters.emplace_back(1, c);
  };
  range(0x20, 0x7E);
  range(0xA0, 0x17F);
  range(0x300, 0x36F);
  range(0x391, 0x3C9);
  range(0x410, 0x44F);
  range(0x5B0, 0x5EA);
  range(0x621, 0x64A);
  range(0xE01, 0xE3A);
  range(0x1EA0, 0x1EF9);
  range(0x3041, 0x3093);
  range(0x4E00, 0x4E3F);
  characters.push_back(u"\u20AC");
  characters.push_back(u"\U0001F600");
  characters.push_back(u"\U000E0001");
  characters.push_back(u"\U000E0041");
  characters.push_back(u"\U000E007F");
  characters.push_back(u"\U000E0100");
  characters.push_back(u"\u200B");
  characters.push_back(u"\uFEFF");
  return characters;
}

struct PropertyRun {
  std::uint64_t seed;
  int textsPerCodePage;
};

// Runs the property for `codePages` in this process; one line per difference.
std::string CheckCodePages(const std::vector<std::string>& codePages, const PropertyRun& run) {
  static const std::vector<std::u16string> candidates = CandidateCharacters();
  std::ostringstream report;
  for (const std::string& codePage : codePages) {
    const char* codeset = codePage.c_str();
    std::mt19937_64 random(run.seed ^ std::hash<std::string>()(codePage));
    // What iconv does with each character alone, between two of a character it converts: a
    // character whose text converts to the same bytes as the text without it is dropped.
    std::u16string reference;
    for (const auto& c : candidates) {
      if (!FreshIconv(codeset, kUtf16Name, BytesOf(c)).value_or("").empty()) {
        reference = c;
        break;
      }
    }
    if (reference.empty()) continue;  // iconv cannot convert into it at all
    const auto withoutIt = FreshIconv(codeset, kUtf16Name, BytesOf(reference + reference));
    std::vector<std::u16string> held;
    std::vector<std::u16string> notHeld;
    std::vector<std::u16string> dropped;
    for (const auto& c : candidates) {
      const auto between = FreshIconv(codeset, kUtf16Name, BytesOf(reference + c + reference));
      (!between ? notHeld : between == withoutIt ? dropped : held).push_back(c);
    }
    if (held.empty()) continue;
    int differences = 0;
    auto note = [&](int t, const std::u16string& text, const char* what) {
      if (++differences <= 3) {
        report << codePage << ": text " << t << " of " << text.size() << " units differs (" << what
               << ")\n";
      }
    };
    for (int t = 0; t < run.textsPerCodePage; ++t) {
      std::u16string text;
      const std::size_t length =
          random() % 16 == 0 ? 2100 + random() % 100 : 1 + random() % 12;  // some long texts
      while (text.size() < length) {
        const bool foreign = !notHeld.empty() && random() % 64 == 0;
        const auto& pool = foreign ? notHeld : held;
        text += pool[random() % pool.size()];
      }
      // One text in four with a character iconv drops, where it has any.
      const bool dropsOne = !dropped.empty() && random() % 4 == 0;
      if (dropsOne) text.insert(random() % text.size(), dropped[random() % dropped.size()]);
      std::optional<std::string> expected = FreshIconv(codeset, kUtf16Name, BytesOf(text));
      if (dropsOne) expected.reset();
      std::optional<std::string> narrow;
      try {
        narrow = ToMultiByte(text, codeset);
      } catch (const ConversionError&) {
      }
      if (narrow) {
        // The text without one of its characters (a surrogate pair is one) converts otherwise.
        std::size_t at = random() % text.size();
        if (at > 0 && IsLowSurrogate(text[at]) && IsHighSurrogate(text[at - 1])) --at;
        const std::size_t units = IsHighSurrogate(text[at]) && at + 1 < text.size() ? 2 : 1;
        std::optional<std::string> shorter;
        try {
          shorter = ToMultiByte(std::u16string(text).erase(at, units), codeset);
        } catch (const ConversionError&) {
        }
        if (shorter == narrow) note(t, text, "a character is lost");
      }
      std::optional<std::u16string> expectedWide;
      std::optional<std::u16string> wide;
      if (expected) {
        if (auto fresh = FreshIconv(kUtf16Name, codeset, *expected)) expectedWide = UnitsOf(*fresh);
        try {
          wide = ToWideChar(*expected, codeset);
        } catch (const ConversionError&) {
        }
      }
      if (narrow != expected || wide != expectedWide) {
        note(t, text, narrow != expected ? "to the code page" : "from the code page");
      }
    }
    if (differences > 0) report << codePage << ": " << differences << " differences\n";
  }
  return report.str();
}

TEST(TextConversionProperty, EveryCodePageConvertsLikeAFreshFlushedIconv) {
  const std::vector<std::string> codePages = IconvCodePages();
  ASSERT_GT(codePages.size(), 100u) << "iconv --list gave too few code pages";
  PropertyRun run{std::random_device()(), 20};
  if (const char* seed = std::getenv("TANDEM_TEXT_SEED"))
    run.seed = std::strtoull(seed, nullptr, 10);
  if (const char* texts = std::getenv("TANDEM_TEXT_TEXTS")) run.textsPerCodePage = std::atoi(texts);
  std::vector<std::string> chosen;
  const char* only = std::getenv("TANDEM_TEXT_CODE_PAGES");  // a comma-separated choice
  for (const auto& name : codePages) {
    if (only == nullptr ||
        ("," + std::string(only) + ",").find("," + name + ",") != std::string::npos) {
      chosen.push_back(name);
    }
  }
  std::cout << "seed " << run.seed << " (TANDEM_TEXT_SEED replays it), " << chosen.size()
            << " code pages, " << run.textsPerCodePage << " texts each\n";
  // The pool keeps 32 descriptors (two per code page): each batch runs in a child process of
  // its own, so that every code page is converted through pooled descriptors.
  constexpr std::size_t kBatch = 12;
  for (std::size_t first = 0; first < chosen.size(); first += kBatch) {
    const std::vector<std::string> batch(
        chosen.begin() + static_cast<std::ptrdiff_t>(first),
        chosen.begin() + static_cast<std::ptrdiff_t>(std::min(first + kBatch, chosen.size())));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      const std::string report = CheckCodePages(batch, run);
      const bool written =
          write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
      _exit(written ? 0 : 2);
    }
    close(fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, got);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the batch from " << batch.front() << " ended with status " << status;
    EXPECT_EQ(report, "") << "seed " << run.seed;
  }
}

// Runs `check` in a child process and answers its exit status (or the signal that ended it,
// negated): for checks that fill the process-wide descriptor pool, which later tests would meet.
template <class Check>
int StatusOfChild(Check check) {
  std::cout.flush();
  const pid_t child = fork();
  if (child == 0) _exit(check());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(TextConversion, CodePagesBeyondWhatThePoolKeepsConvertThroughDescriptorsOfTheirOwn) {
  // The pool keeps 32 directions and code pages; 24 code pages in both directions are 48. Each
  // must convert as it did while the pool had room, the first ones (pooled) as the last.
  const char* const codePages[] = {
      "ISO-8859-2",  "ISO-8859-3", "ISO-8859-4",  "ISO-8859-5",  "ISO-8859-6",  "ISO-8859-7",
      "ISO-8859-8",  "ISO-8859-9", "ISO-8859-10", "ISO-8859-13", "ISO-8859-14", "ISO-8859-15",
      "ISO-8859-16", "CP1250",     "CP1251",      "CP1253",      "CP1254",      "CP1256",
      "CP1257",      "KOI8-R",     "KOI8-U",      "CP437",       "CP850",       "EUC-JP"};
  const int status = StatusOfChild([&] {
    int wrong = 0;
    for (int round = 0; round < 2; ++round) {
      for (const char* codeset : codePages) {
        const bool same = ToMultiByte(u"Code page", codeset) == "Code page" &&
                          ToWideChar("Code page", codeset) == u"Code page";
        bool refused = false;
        try {
          ToMultiByte(u"\U0001F600", codeset);
        } catch (const ConversionError&) {
          refused = true;
        }
        if (!same || !refused) {
          std::cerr << codeset << " converted wrongly in round " << round << "\n";
          ++wrong;
        }
      }
    }
    return wrong == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(TextConversion, LongTextsInMultiByteAndStatefulCodePagesConvertLikeAFreshIconv) {
  // Longer than the stack chunk on the way in, and in ISO-2022-JP a result that outgrows the
  // first guess of its length (every change between ASCII and kanji adds an escape).
  struct Case {
    const char* codeset;
    std::u16string text;
  };
  std::u16string alternating;
  std::u16string faces;
  for (int i = 0; i < 2500; ++i) alternating += u"a\u65E5";
  for (int i = 0; i < 1100; ++i) faces += u"\U0001F600";
  const Case cases[] = {
      {"EUC-JP", std::u16string(3000, u'\u65E5') + u"end"},
      {"SHIFT_JIS", std::u16string(2100, u'\u672C') + u"\uFF71end"},
      {"ISO-2022-JP", std::u16string(3000, u'\u65E5') + u"end"},
      {"ISO-2022-JP", alternating},
      {"GB18030", faces},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.codeset) + ", " + std::to_string(c.text.size()) + " units");
    const std::optional<std::string> expected = FreshIconv(c.codeset, kUtf16Name, BytesOf(c.text));
    ASSERT_TRUE(expected.has_value());
    ASSERT_GT(expected->size(), 4096u);
    EXPECT_EQ(ToMultiByte(c.text, c.codeset), *expected);
    EXPECT_EQ(ToWideChar(*expected, c.codeset), c.text);
    // A failure after the first chunk's worth still fails, and leaves nothing to the next text.
    ExpectConversionError([&] { ToMultiByte(c.text + u"\xDC00", c.codeset); },
                          TandemUtils::kWideToMultiByteFailed);
    ExpectConversionError([&] { ToWideChar(*expected + "\xFF\xFF", c.codeset); },
                          TandemUtils::kMultiByteToWideFailed);
    EXPECT_EQ(ToWideChar("F|", "ISO-2022-JP"), u"F|");
    EXPECT_EQ(ToMultiByte(u"\u65E5", c.codeset),
              *FreshIconv(c.codeset, kUtf16Name, BytesOf(u"\u65E5")));
  }
}

TEST(TextConversion, AShortTextWhoseResultOutgrowsTheChunkStartsAgainInTheInitialState) {
  // Within the stack chunk on the way in, longer than it on the way out: the conversion stops
  // part-way, wherever the chunk is full, and starts again as a long text. Moved along by a few
  // characters, the stop falls inside a shift for some of the texts; the second start must
  // not begin in it.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    SCOPED_TRACE(shift);
    std::u16string text(shift, u'x');
    while (text.size() < 2040) text += u"a\u65E5";
    const std::optional<std::string> narrow = FreshIconv("ISO-2022-JP", kUtf16Name, BytesOf(text));
    ASSERT_TRUE(narrow.has_value());
    ASSERT_GT(narrow->size(), 4096u);
    EXPECT_EQ(ToMultiByte(text, "ISO-2022-JP"), *narrow);

    // Two-byte characters after ASCII, which gives two bytes out for every byte in: the stop
    // falls among the two-byte characters.
    const std::string bytes =
        std::string(2000 + shift, 'a') + "\x1B$B" + std::string(2000, 'F') + "\x1B(B";
    const std::optional<std::string> wide = FreshIconv(kUtf16Name, "ISO-2022-JP", bytes);
    ASSERT_TRUE(wide.has_value());
    ASSERT_GT(wide->size(), 4096u);
    EXPECT_EQ(ToWideChar(bytes, "ISO-2022-JP"), UnitsOf(*wide));
  }
}

}  // namespace
