// Text conversion: round trips, the failure messages, and the calling thread's own locale.
#include <langinfo.h>
#include <locale.h>

#include <gtest/gtest.h>

#include <thread>

#include "TandemUtils/support/TandemError.h"
#include "TandemUtils/support/TextConversion.h"

namespace {

using TandemUtils::ConversionError;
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
  // Transliteration makes iconv approximate and count it as irreversible; that is no result.
  ExpectConversionError([] { ToMultiByte(u"caf\u00e9", "ASCII//TRANSLIT"); },
                        TandemUtils::kWideToMultiByteFailed);
  EXPECT_EQ(ToMultiByte(u"cafe", "ASCII//TRANSLIT"), "cafe");
}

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

TEST(TextConversion, LengthAboveIntMaxIsRefused) {
  ExpectConversionError([] { TandemUtils::CheckConversionLength(2147483648ULL); },
                        TandemUtils::kSizeExceedsIntMax);
  EXPECT_NO_THROW(TandemUtils::CheckConversionLength(2147483647ULL));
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

}  // namespace
