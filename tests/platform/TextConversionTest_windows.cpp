// Text conversion on Windows: the code page of the calling thread's locale (CP_THREAD_ACP),
// set per thread with SetThreadLocale: 1252 (German), 1251 (Russian), and UTF-8, the process
// code page of the test programs (their manifest), which the user's default locale uses. The
// library's own 1252 codec is compared with the system's converter, used as strictly as the
// library uses it for every other code page.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "TandemUtils/support/TandemError.h"
#include "TandemUtils/support/TextConversion.h"

namespace {

using TandemUtils::ConversionError;
using TandemUtils::ToMultiByte;
using TandemUtils::ToWideChar;

const LANGID kGerman = MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN);     // code page 1252
const LANGID kRussian = MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT);  // code page 1251

// Makes the calling thread use the locale `language` until destroyed.
class ThreadLocale {
 public:
  explicit ThreadLocale(LANGID language) : m_previous(GetThreadLocale()) {
    if (!SetThreadLocale(MAKELCID(language, SORT_DEFAULT))) throw std::runtime_error("no locale");
  }
  ~ThreadLocale() { SetThreadLocale(m_previous); }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  LCID m_previous;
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

TEST(TextConversionWindows, EachLocaleGivesItsOwnCodePage) {
  EXPECT_EQ(TandemUtils::CurrentThreadCodeset(), "UTF-8");
  {
    ThreadLocale german(kGerman);
    EXPECT_EQ(TandemUtils::CurrentThreadCodeset(), "CP1252");
  }
  {
    ThreadLocale russian(kRussian);
    EXPECT_EQ(TandemUtils::CurrentThreadCodeset(), "CP1251");
  }
}

TEST(TextConversionWindows, RoundTripsInUtf8) {
  const std::u16string samples[] = {
      u"", u"plain", u"Grüße, Åsa", u"日本語", u"emoji \U0001F600", std::u16string(70000, u'x')};
  for (const auto& text : samples) {
    EXPECT_EQ(ToWideChar(ToMultiByte(text)), text);
  }
  EXPECT_EQ(ToMultiByte(u"é"), "\xC3\xA9");
  EXPECT_EQ(ToMultiByte(std::optional<std::u16string>()), "");
  EXPECT_EQ(ToWideChar(""), u"");
}

TEST(TextConversionWindows, RejectsMalformedUtf8AndLoneSurrogates) {
  ExpectConversionError([] { ToMultiByte(std::u16string(1, u'\xD800')); },
                        TandemUtils::kWideToMultiByteFailed);
  for (const char* bytes : {"\xC3", "a\xE2\x82", "\xC0\xAF", "\xFF"}) {
    ExpectConversionError([bytes] { ToWideChar(bytes); }, TandemUtils::kMultiByteToWideFailed);
  }
}

TEST(TextConversionWindows, UnrepresentableCharacterFailsInsteadOfABestFit) {
  ThreadLocale german(kGerman);
  EXPECT_EQ(ToMultiByte(u"Caf\u00e9 \u20ac"), "Caf\xE9 \x80");
  EXPECT_EQ(ToWideChar("Caf\xE9 \x80"), u"Caf\u00e9 \u20ac");
  // Ł has no place in 1252; ā and ∞ have best fits ("a", "8") that must not be taken.
  for (const char16_t* text : {u"A\u0141\u00e9", u"\u0101", u"\u221e"}) {
    ExpectConversionError([text] { ToMultiByte(text); }, TandemUtils::kWideToMultiByteFailed);
  }
  EXPECT_EQ(ToMultiByte(u"?"), "?");  // the default character itself is text
}

TEST(TextConversionWindows, CyrillicCodePage) {
  ThreadLocale russian(kRussian);
  EXPECT_EQ(ToMultiByte(u"\u0416"), "\xC6");
  EXPECT_EQ(ToWideChar("\xC6"), u"\u0416");
  ExpectConversionError([] { ToMultiByte(u"caf\u00e9"); }, TandemUtils::kWideToMultiByteFailed);
}

TEST(TextConversionWindows, NamedCodePages) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(ToMultiByte(ToWideChar(all, "ISO-8859-1"), "ISO-8859-1"), all);
  EXPECT_EQ(ToMultiByte(u"\u0416", "WINDOWS-1251"), "\xC6");
  // US-ASCII would strip the high bit of a byte it does not define and answer another letter.
  ExpectConversionError([] { ToWideChar("caf\xE9", "US-ASCII"); },
                        TandemUtils::kMultiByteToWideFailed);
  ExpectConversionError([] { ToMultiByte(u"caf\u00e9", "US-ASCII"); },
                        TandemUtils::kWideToMultiByteFailed);
  ExpectConversionError([] { ToMultiByte(u"x", "NO-SUCH-CODE-PAGE"); },
                        TandemUtils::kWideToMultiByteFailed);
}

TEST(TextConversionWindows, LengthAboveIntMaxIsRefused) {
  ExpectConversionError([] { TandemUtils::CheckConversionLength(2147483648ULL); },
                        TandemUtils::kSizeExceedsIntMax);
  EXPECT_NO_THROW(TandemUtils::CheckConversionLength(2147483647ULL));
}

TEST(TextConversionWindows, EachThreadUsesItsOwnLocale) {
  std::string western;
  std::string cyrillic;
  bool cyrillicRefusedLatin = false;
  std::thread germanThread([&] {
    ThreadLocale german(kGerman);
    western = ToMultiByte(u"\u00e9");
  });
  std::thread russianThread([&] {
    ThreadLocale russian(kRussian);
    cyrillic = ToMultiByte(u"\u0416");
    try {
      ToMultiByte(u"\u00e9");
    } catch (const ConversionError&) {
      cyrillicRefusedLatin = true;
    }
  });
  germanThread.join();
  russianThread.join();
  EXPECT_EQ(western, "\xE9");
  EXPECT_EQ(cyrillic, "\xC6");
  EXPECT_TRUE(cyrillicRefusedLatin);
  EXPECT_EQ(ToMultiByte(u"\u00e9"), "\xC3\xA9");  // this thread stayed in UTF-8
}

// The system's 1252 conversions as the library makes them in code pages without a codec of its
// own: no best fit and no default character one way, invalid bytes refused and the result
// converted back to the same bytes the other way; nothing when they fail.
std::optional<std::string> SystemNarrow(const std::u16string& text) {
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  BOOL usedDefault = FALSE;
  const int size =
      WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, wide, static_cast<int>(text.size()), nullptr,
                          0, nullptr, &usedDefault);
  if (size <= 0 || usedDefault) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  if (WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, wide, static_cast<int>(text.size()),
                          out.data(), size, nullptr, &usedDefault) != size ||
      usedDefault) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::u16string> SystemWide(const std::string& bytes) {
  const int length = static_cast<int>(bytes.size());
  const int size =
      MultiByteToWideChar(1252, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::u16string out(static_cast<std::size_t>(size), u'\0');
  if (MultiByteToWideChar(1252, MB_ERR_INVALID_CHARS, bytes.data(), length,
                          reinterpret_cast<wchar_t*>(out.data()), size) != size) {
    return std::nullopt;
  }
  std::string back(bytes.size() * 2 + 2, '\0');
  const int written =
      WideCharToMultiByte(1252, 0, reinterpret_cast<const wchar_t*>(out.data()), size, back.data(),
                          static_cast<int>(back.size()), nullptr, nullptr);
  if (written <= 0 || back.substr(0, static_cast<std::size_t>(written)) != bytes) {
    return std::nullopt;
  }
  return out;
}

template <class Convert>
auto Library(Convert convert) -> std::optional<decltype(convert())> {
  try {
    return convert();
  } catch (const ConversionError&) {
    return std::nullopt;
  }
}

TEST(TextConversionWindows, The1252CodecConvertsAsTheSystemDoes) {
  std::uint64_t compared = 0;
  std::uint64_t differences = 0;
  std::string first;
  auto note = [&](bool same, const char* what, std::uint32_t value) {
    ++compared;
    if (same) return;
    if (differences++ == 0) first = std::string(what) + " " + std::to_string(value);
  };
  // Every byte and pair of bytes.
  for (std::uint32_t n = 0; n < 256 + 65536; ++n) {
    const std::string bytes = n < 256
                                  ? std::string(1, static_cast<char>(n))
                                  : std::string{static_cast<char>(n), static_cast<char>(n >> 8)};
    note(Library([&] { return ToWideChar(bytes, "CP1252"); }) == SystemWide(bytes), "bytes", n);
  }
  // Every unit alone and between letters, and a surrogate pair.
  for (std::uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
    for (const std::u16string& text : {std::u16string(1, static_cast<char16_t>(unit)),
                                       std::u16string{u'a', static_cast<char16_t>(unit), u'b'}}) {
      note(Library([&] { return ToMultiByte(text, "CP1252"); }) == SystemNarrow(text), "unit",
           unit);
    }
  }
  const std::u16string pair = u"x\U0001F600";
  note(Library([&] { return ToMultiByte(pair, "CP1252"); }) == SystemNarrow(pair), "pair", 0);
  EXPECT_EQ(differences, 0u) << "first: " << first;
  std::printf("1252: %llu texts compared with the system's converter\n",
              static_cast<unsigned long long>(compared));
  // The thread's code page takes the same codec.
  ThreadLocale german(kGerman);
  EXPECT_EQ(ToMultiByte(u"\u20AC \u0160 \u0081"), "\x80 \x8A \x81");
  EXPECT_EQ(ToWideChar("\x80 \x8A \x81"), u"\u20AC \u0160 \u0081");
}

}  // namespace
