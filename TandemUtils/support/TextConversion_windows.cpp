// Text conversion on Windows: UTF-8, ISO-8859-1 (28591) and 1252 by the library's own codecs
// (TextCodec.h, the same failures), every other code page by WideCharToMultiByte and
// MultiByteToWideChar, on the code page of the calling thread's locale (CP_THREAD_ACP). No best
// fit and no default character: text the code page cannot represent, or bytes that are not valid
// in it, fail the conversion.
#include <windows.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TandemUtils/support/TandemError.h"
#include "TandemUtils/support/TextCodec.h"
#include "TandemUtils/support/TextConversion.h"

namespace TandemUtils {
namespace {

// ISO-8859-1 and 1252, converted by the library's own codecs like UTF-8: all are several times
// faster than the system's converters, which also need a second call to size the result.
constexpr UINT kLatin1CodePage = 28591;
constexpr UINT kWindows1252CodePage = 1252;

// Code pages whose conversions refuse WC_NO_BEST_FIT_CHARS and a used-default-character flag
// (they have no default character to fall back on); UTF-8 refuses invalid input on request.
bool TakesNoDefaultCharacter(UINT codePage) {
  return codePage == CP_UTF8 || codePage == CP_UTF7 || codePage == 42 ||
         (codePage >= 50220 && codePage <= 50229) || codePage == 52936 || codePage == 54936 ||
         (codePage >= 57002 && codePage <= 57011);
}

// The code page that CP_THREAD_ACP stands for in the calling thread: the ANSI code page of the
// thread's locale, or the process's when that is the user's default locale or has none.
UINT ThreadCodePage() {
  CPINFOEXW info{};
  return GetCPInfoExW(CP_THREAD_ACP, 0, &info) ? info.CodePage : GetACP();
}

std::string Upper(std::string_view name) {
  std::string text;
  for (char c : name) text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The Windows code page a named code set stands for ("CP1252", "WINDOWS-1251", "UTF-8",
// "ISO-8859-1", ...); 0 for a name it does not know.
UINT CodePageOf(const char* codeset) {
  if (codeset == nullptr) return 0;
  const std::string name = Upper(codeset);
  auto number = [&name](std::string_view prefix) -> UINT {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return 0;
    UINT value = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9' || value > 100000) return 0;
      value = value * 10 + static_cast<UINT>(name[i] - '0');
    }
    return value;
  };
  if (name == "UTF-8" || name == "UTF8") return CP_UTF8;
  if (name == "ASCII" || name == "US-ASCII" || name == "ANSI_X3.4-1968") return 20127;
  if (name == "ISO-2022-JP") return 50220;
  if (UINT iso = number("ISO-8859-"); iso >= 1 && iso <= 15) return 28590 + iso;
  if (UINT windows = number("WINDOWS-"); windows != 0) return windows;
  return number("CP");
}

std::string ToMultiByteOnCodePage(std::u16string_view text, UINT codePage) {
  CheckConversionLength(text.size());
  if (text.empty()) return {};
  const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  const UINT actual = codePage == CP_THREAD_ACP ? ThreadCodePage() : codePage;
  if (actual == CP_UTF8 || actual == kLatin1CodePage || actual == kWindows1252CodePage) {
    std::string output;
    const bool converted = actual == CP_UTF8           ? Utf16ToUtf8Exact(text, output)
                           : actual == kLatin1CodePage ? Utf16ToLatin1(text, output)
                                                       : Utf16ToWindows1252(text, output);
    if (!converted) throw ConversionError(kWideToMultiByteFailed);
    return output;
  }
  const bool strict = !TakesNoDefaultCharacter(actual);
  const DWORD flags =
      strict ? WC_NO_BEST_FIT_CHARS : (actual == CP_UTF8 ? WC_ERR_INVALID_CHARS : 0);
  BOOL usedDefault = FALSE;
  const int size = WideCharToMultiByte(actual, flags, wide, length, nullptr, 0, nullptr,
                                       strict ? &usedDefault : nullptr);
  if (size <= 0 || usedDefault) throw ConversionError(kWideToMultiByteFailed);
  std::string output(static_cast<std::size_t>(size), '\0');
  const int written = WideCharToMultiByte(actual, flags, wide, length, output.data(), size, nullptr,
                                          strict ? &usedDefault : nullptr);
  if (written != size || usedDefault) throw ConversionError(kWideToMultiByteFailed);
  // The code pages that cannot report a default character (except UTF-8, which refuses
  // instead) may have put one in: what does not come back unchanged was not represented.
  if (!strict && actual != CP_UTF8) {
    const int back = MultiByteToWideChar(actual, 0, output.data(), size, nullptr, 0);
    std::u16string again(static_cast<std::size_t>(back > 0 ? back : 0), u'\0');
    if (back <= 0 ||
        MultiByteToWideChar(actual, 0, output.data(), size,
                            reinterpret_cast<wchar_t*>(again.data()), back) != back ||
        again != text) {
      throw ConversionError(kWideToMultiByteFailed);
    }
  }
  return output;
}

std::u16string ToWideCharOnCodePage(std::string_view text, UINT codePage) {
  CheckConversionLength(text.size());
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const UINT actual = codePage == CP_THREAD_ACP ? ThreadCodePage() : codePage;
  if (actual == CP_UTF8) {
    std::u16string output;
    if (!Utf8ToUtf16Exact(text, output)) throw ConversionError(kMultiByteToWideFailed);
    return output;
  }
  if (actual == kLatin1CodePage) return Latin1ToUtf16(text);
  if (actual == kWindows1252CodePage) return Windows1252ToUtf16(text);
  const DWORD flags = actual == CP_UTF7 || actual == 42 || (actual >= 50220 && actual <= 50229) ||
                              (actual >= 57002 && actual <= 57011)
                          ? 0
                          : MB_ERR_INVALID_CHARS;
  const int size = MultiByteToWideChar(actual, flags, text.data(), length, nullptr, 0);
  if (size <= 0) throw ConversionError(kMultiByteToWideFailed);
  std::u16string output(static_cast<std::size_t>(size), u'\0');
  const int written = MultiByteToWideChar(actual, flags, text.data(), length,
                                          reinterpret_cast<wchar_t*>(output.data()), size);
  if (written != size) throw ConversionError(kMultiByteToWideFailed);
  // Some code pages take bytes they do not define and hand back another character (US-ASCII
  // strips the high bit): what does not convert back to the same bytes was replaced.
  if (actual != CP_UTF8) {
    const int back = WideCharToMultiByte(actual, 0, reinterpret_cast<const wchar_t*>(output.data()),
                                         size, nullptr, 0, nullptr, nullptr);
    std::string again(static_cast<std::size_t>(back > 0 ? back : 0), '\0');
    if (back <= 0 ||
        WideCharToMultiByte(actual, 0, reinterpret_cast<const wchar_t*>(output.data()), size,
                            again.data(), back, nullptr, nullptr) != back ||
        again != text) {
      throw ConversionError(kMultiByteToWideFailed);
    }
  }
  return output;
}

// How many bytes at the end of `text` begin a character of `codePage` that the text ends
// inside: the start of a UTF-8 sequence, or a lead byte of a double-byte code page. 0 when the
// text ends on a character boundary (or the code page has single-byte characters only).
std::size_t IncompleteTail(std::string_view text, UINT codePage) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (codePage == CP_UTF8) {
    // Back over at most three continuation bytes to the sequence's lead byte.
    std::size_t continuation = 0;
    while (continuation < 3 && continuation < text.size() &&
           (byte(text.size() - 1 - continuation) & 0xC0) == 0x80) {
      ++continuation;
    }
    if (continuation == text.size()) return 0;
    const unsigned char lead = byte(text.size() - 1 - continuation);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    return length > continuation + 1 ? continuation + 1 : 0;
  }
  CPINFO info{};
  if (!GetCPInfo(codePage, &info) || info.MaxCharSize != 2) return 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (IsDBCSLeadByteEx(codePage, byte(i))) {
      if (i + 1 == text.size()) return 1;
      i += 2;
    } else {
      ++i;
    }
  }
  return 0;
}

}  // namespace

void CheckConversionLength(std::size_t length) {
  if (length > static_cast<std::size_t>(INT_MAX)) throw ConversionError(kSizeExceedsIntMax);
}

std::string CurrentThreadCodeset() {
  const UINT codePage = ThreadCodePage();
  return codePage == CP_UTF8 ? std::string("UTF-8") : "CP" + std::to_string(codePage);
}

std::string ToMultiByte(std::u16string_view text, const char* codeset) {
  CheckConversionLength(text.size());
  if (text.empty()) return {};
  const UINT codePage = CodePageOf(codeset);
  if (codePage == 0 || !IsValidCodePage(codePage)) throw ConversionError(kWideToMultiByteFailed);
  return ToMultiByteOnCodePage(text, codePage);
}

std::u16string ToWideChar(std::string_view text, const char* codeset) {
  CheckConversionLength(text.size());
  if (text.empty()) return {};
  const UINT codePage = CodePageOf(codeset);
  if (codePage == 0 || !IsValidCodePage(codePage)) throw ConversionError(kMultiByteToWideFailed);
  return ToWideCharOnCodePage(text, codePage);
}

std::string ToMultiByte(std::u16string_view text) {
  return ToMultiByteOnCodePage(text, CP_THREAD_ACP);
}

std::string_view WithoutIncompleteTrailingCharacter(std::string_view text, const char* codeset) {
  const UINT codePage = CodePageOf(codeset);
  if (text.empty() || codePage == 0) return text;
  return text.substr(0, text.size() - IncompleteTail(text, codePage));
}

std::string_view WithoutIncompleteTrailingCharacter(std::string_view text) {
  if (text.empty()) return text;
  return text.substr(0, text.size() - IncompleteTail(text, ThreadCodePage()));
}

std::u16string ToWideChar(std::string_view text) {
  return ToWideCharOnCodePage(text, CP_THREAD_ACP);
}

}  // namespace TandemUtils
