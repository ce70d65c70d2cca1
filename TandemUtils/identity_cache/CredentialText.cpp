// The credential-text codec: form-URL encoding over UTF-8 and the lenient field parser.
#include "TandemUtils/identity_cache/CredentialText.h"

#include <cstdint>
#include <optional>

namespace DataSyncUtils::CredentialText {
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

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Appends the UTF-8 bytes of the character starting at text[i] and returns how many UTF-16
// units it took; an unpaired surrogate counts as U+FFFD.
std::size_t AppendCharacterUtf8(std::string& out, std::u16string_view text, std::size_t i) {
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
std::u16string Utf8ToUtf16Lenient(const std::string& bytes) {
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

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') {
    return c - u'0';
  }
  if (c >= u'a' && c <= u'f') {
    return c - u'a' + 10;
  }
  if (c >= u'A' && c <= u'F') {
    return c - u'A' + 10;
  }
  return -1;
}

bool IsKeptAsIs(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'-' || c == u'_' || c == u'.' || c == u'!' || c == u'*' || c == u'(' || c == u')';
}

constexpr std::u16string_view kAccessKey = u"AccessKey";
constexpr std::u16string_view kAccessKeySecret = u"AccessKeySecret";
constexpr std::u16string_view kConsumerKey = u"ConsumerKey";
constexpr std::u16string_view kConsumerKeySecret = u"ConsumerKeySecret";

}  // namespace

std::u16string FormUrlEncode(std::u16string_view value) {
  static constexpr char16_t kHexDigits[] = u"0123456789abcdef";
  std::string bytes;
  for (std::size_t i = 0; i < value.size();) {
    i += AppendCharacterUtf8(bytes, value, i);
  }

  std::u16string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) {
    const auto b = static_cast<uint8_t>(byte);
    if (b < 0x80 && IsKeptAsIs(b)) {
      out.push_back(b);
    } else if (b == ' ') {
      out.push_back(u'+');
    } else {
      out.push_back(u'%');
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0x0F]);
    }
  }
  return out;
}

std::u16string FormUrlDecode(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char16_t c = text[i];
    if (c == u'+') {
      bytes.push_back(' ');
      ++i;
    } else if (c == u'%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 3;
    } else {
      i += AppendCharacterUtf8(bytes, text, i);
    }
  }
  return Utf8ToUtf16Lenient(bytes);
}

std::u16string Encode(const OAuthCredentials& credentials) {
  const auto field = [](std::u16string_view name, const OAuthCredentials::Text& value) {
    std::u16string text(name);
    text += u'=';
    if (value) {
      text += FormUrlEncode(*value);
    }
    return text;
  };
  return field(kAccessKey, credentials.AccessKey()) + u'&' +
         field(kAccessKeySecret, credentials.AccessKeySecret()) + u'&' +
         field(kConsumerKey, credentials.ConsumerKey()) + u'&' +
         field(kConsumerKeySecret, credentials.ConsumerKeySecret());
}

std::shared_ptr<OAuthCredentials> Decode(std::u16string_view text) {
  std::optional<std::u16string> accessKey;
  std::optional<std::u16string> accessKeySecret;
  std::optional<std::u16string> consumerKey;
  std::optional<std::u16string> consumerKeySecret;

  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(u'&', start);
    if (end == std::u16string_view::npos) {
      end = text.size();
    }
    const std::u16string_view field = text.substr(start, end - start);
    start = end + 1;

    const std::size_t equals = field.find(u'=');
    if (equals == std::u16string_view::npos) {
      continue;
    }
    const std::u16string name = FormUrlDecode(field.substr(0, equals));
    std::optional<std::u16string>* slot = nullptr;
    if (name == kAccessKey) {
      slot = &accessKey;
    } else if (name == kAccessKeySecret) {
      slot = &accessKeySecret;
    } else if (name == kConsumerKey) {
      slot = &consumerKey;
    } else if (name == kConsumerKeySecret) {
      slot = &consumerKeySecret;
    }
    if (slot != nullptr && !slot->has_value()) {
      *slot = FormUrlDecode(field.substr(equals + 1));
    }
  }

  auto credentials = std::make_shared<OAuthCredentials>();
  credentials->AccessKey(std::move(accessKey));
  credentials->AccessKeySecret(std::move(accessKeySecret));
  credentials->ConsumerKey(std::move(consumerKey));
  credentials->ConsumerKeySecret(std::move(consumerKeySecret));
  return credentials;
}

}  // namespace DataSyncUtils::CredentialText
