// The credential-text codec: form-URL encoding over UTF-8 and the lenient field parser.
#include "TandemUtils/identity_cache/CredentialText.h"

#include <cstdint>
#include <optional>

#include "TandemUtils/support/Utf8.h"

namespace DataSyncUtils::CredentialText {
namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, so a caller must test the sign before
// calculating with it.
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

// '%', '+', '&' and '=' must stay out of this set: Decode splits at '&' and '=', and FormUrlDecode
// gives '%' and '+' a meaning of their own.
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
    // The return value is the number of UTF-16 units consumed, so a surrogate pair moves the index
    // by two.
    i += TandemUtils::AppendUtf8Character(bytes, value, i);
  }

  std::u16string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and its shift would index before
    // kHexDigits.
    const auto b = static_cast<uint8_t>(byte);
    if (b < 0x80 && IsKeptAsIs(b)) {
      out.push_back(b);
    } else if (b == ' ') {
      out.push_back(u'+');
    } else {
      out.push_back(u'%');
      // U+00E9 has the UTF-8 bytes C3 A9 and comes out as "%c3%a9".
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0x0F]);
    }
  }
  return out;
}

std::u16string FormUrlDecode(std::u16string_view text) {
  // Bytes are gathered first and converted once at the end, because one character may be spread
  // over several escapes.
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char16_t c = text[i];
    if (c == u'+') {
      bytes.push_back(' ');
      // The bound keeps both digits inside the text: "%41" gives 4 * 16 + 1 = 65, 'A', while a
      // final "%4" falls through and stays as written.
      ++i;
    } else if (c == u'%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 3;
    } else {
      i += TandemUtils::AppendUtf8Character(bytes, text, i);
    }
  }
  return TandemUtils::Utf8ToUtf16Lenient(bytes);
}

std::u16string Encode(const OAuthCredentials& credentials) {
  const auto field = [](std::u16string_view name, const OAuthCredentials::Text& value) {
    std::u16string text(name);
    text += u'=';
    // Absent and empty values both end at the '=', so an absent value comes back from Decode as
    // empty text.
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
  // start may equal the size, which gives one last empty field that is skipped for want of '='.
  // After the last field start becomes size + 1 and the loop ends.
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
    // Decoding follows the splitting, so an encoded "%26" or "%3d" inside a value cannot act as a
    // separator.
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
    // An empty first occurrence counts as well: "AccessKey=&AccessKey=x" gives empty text.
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
