// UTF-8 and UTF-16 without the locale: for text whose encoding is fixed (form-URL encoded
// credentials, error messages). Neither direction ever fails.
#include "TandemUtils/support/Utf8.h"

#include <cstdint>

namespace TandemUtils {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends the UTF-8 bytes of the character starting at text[i] and returns how many UTF-16
// units it took; an unpaired surrogate counts as U+FFFD.
std::size_t AppendCharacterUtf8Impl(std::string& out, std::u16string_view text, std::size_t i) {
  const char16_t c = text[i];
  if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
    const char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                        (static_cast<char32_t>(text[i + 1]) - 0xDC00);
    AppendUtf8(out, cp);
    return 2;
  }
  AppendUtf8(out, (IsHighSurrogate(c) || IsLowSurrogate(c)) ? kReplacement : c);
  return 1;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Reads `bytes` as UTF-8. Each maximal invalid subsequence (a lead byte that cannot start a
// character, or a valid start cut short) gives one U+FFFD.
std::u16string Utf8ToUtf16LenientImpl(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    uint8_t secondLow = 0x80;
    uint8_t secondHigh = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
      if (lead == 0xE0) {
        secondLow = 0xA0;  // no overlong forms
      }
      if (lead == 0xED) {
        secondHigh = 0x9F;  // no surrogates
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
      if (lead == 0xF0) {
        secondLow = 0x90;  // no overlong forms
      }
      if (lead == 0xF4) {
        secondHigh = 0x8F;  // nothing above U+10FFFF
      }
    } else {
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      continue;
    }
    std::size_t taken = 1;
    for (; taken < length && i + taken < bytes.size(); ++taken) {
      const auto next = static_cast<uint8_t>(bytes[i + taken]);
      const uint8_t low = taken == 1 ? secondLow : 0x80;
      const uint8_t high = taken == 1 ? secondHigh : 0xBF;
      if (next < low || next > high) {
        break;
      }
      cp = (cp << 6) | (next & 0x3F);
    }
    if (taken == length) {
      AppendUtf16(out, cp);
    } else {
      out.push_back(static_cast<char16_t>(kReplacement));
    }
    i += taken;
  }
  return out;
}

}  // namespace

void AppendUtf8CodePoint(std::string& out, char32_t codePoint) { AppendUtf8(out, codePoint); }

std::size_t AppendUtf8Character(std::string& out, std::u16string_view text, std::size_t i) {
  return AppendCharacterUtf8Impl(out, text, i);
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) i += AppendCharacterUtf8Impl(out, text, i);
  return out;
}

std::u16string Utf8ToUtf16Lenient(std::string_view bytes) { return Utf8ToUtf16LenientImpl(bytes); }

}  // namespace TandemUtils
