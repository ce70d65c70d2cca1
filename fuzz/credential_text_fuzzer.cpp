// The credential-text codec. Decoding arbitrary text never fails and always gives a credential
// set; encoding gives exactly the form-URL encoding of each value's UTF-8 bytes in the fixed
// field order; and decode(encode(x)) == x for credential sets built from the input (an absent
// value comes back as empty text, an unpaired surrogate as U+FFFD, which is what it encodes).
// Arbitrary text also decodes as an independent reading of the rules gives, wherever the
// bytes that a value stands for are well-formed UTF-8.
//
// Input: byte 0 says which of the four values are present (one bit each), bytes 1-4 give the
// lengths of the first three values in UTF-16 units (the fourth takes the rest), and the
// remaining bytes are the UTF-16 units of the values, one after the other. The same remaining
// units, read as one text, are also decoded as a stored credential text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "TandemUtils/identity_cache/CredentialText.h"
#include "TandemUtils/platform/TandemClientLib.h"

namespace {

using ::OAuthCredentials;
using fuzz_support::Require;
namespace CredentialText = DataSyncUtils::CredentialText;

using Values = std::array<OAuthCredentials::Text, 4>;  // in the text's field order

Values ValuesOf(const OAuthCredentials& credentials) {
  return {credentials.AccessKey(), credentials.AccessKeySecret(), credentials.ConsumerKey(),
          credentials.ConsumerKeySecret()};
}

OAuthCredentials CredentialsOf(const Values& values) {
  OAuthCredentials credentials;
  credentials.AccessKey(values[0]);
  credentials.AccessKeySecret(values[1]);
  credentials.ConsumerKey(values[2]);
  credentials.ConsumerKeySecret(values[3]);
  return credentials;
}

// `text` with every unpaired surrogate replaced by U+FFFD.
std::u16string WellFormed(const std::u16string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out.push_back(c);
      out.push_back(text[++i]);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(u'\uFFFD');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The reference form-URL encoding of `value`.
std::u16string ReferenceEncoding(const std::u16string& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::u16string out;
  for (const char byte : fuzz_support::EncodeUtf8(fuzz_support::DecodeUtf16(WellFormed(value)))) {
    const auto b = static_cast<unsigned char>(byte);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        std::string_view("-_.!*()").find(static_cast<char>(b)) != std::string_view::npos) {
      out.push_back(b);
    } else if (b == ' ') {
      out.push_back(u'+');
    } else {
      out += {u'%', static_cast<char16_t>(kHex[b >> 4]), static_cast<char16_t>(kHex[b & 0xF])};
    }
  }
  return out;
}

int HexDigit(char16_t c) {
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

// The reference form-URL decoding of `text`; nullopt when the bytes it stands for are not
// well-formed UTF-8, where the codec's choice of replacement is not checked.
std::optional<std::u16string> ReferenceDecoding(std::u16string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'+') {
      bytes.push_back(' ');
    } else if (text[i] == u'%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      std::size_t units = 1;
      if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
          text[i + 1] <= 0xDFFF) {
        units = 2;
      }
      bytes += fuzz_support::EncodeUtf8(
          fuzz_support::DecodeUtf16(WellFormed(std::u16string(text.substr(i, units)))));
      i += units - 1;
    }
  }
  const std::optional<std::u32string> decoded = fuzz_support::DecodeUtf8(bytes);
  if (!decoded) {
    return std::nullopt;
  }
  return fuzz_support::ToUtf16Units(*decoded);
}

// Checks Decode(text) against the reference reading of the fields: split at '&', each field at
// its first '=', names and values decoded, the first field of each of the four names counts.
void CheckDecoding(std::u16string_view text, const Values& decoded) {
  static constexpr std::array<std::u16string_view, 4> kNames = {
      u"AccessKey", u"AccessKeySecret", u"ConsumerKey", u"ConsumerKeySecret"};
  Values expected;
  std::array<bool, 4> unchecked{};  // a value whose bytes are not UTF-8
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(u'&', start), text.size());
    const std::u16string_view field = text.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = field.find(u'=');
    if (equals == std::u16string_view::npos) {
      continue;
    }
    const std::optional<std::u16string> name = ReferenceDecoding(field.substr(0, equals));
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (!name || *name != kNames[i] || expected[i] || unchecked[i]) {
        continue;
      }
      expected[i] = ReferenceDecoding(field.substr(equals + 1));
      unchecked[i] = !expected[i];
    }
  }
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (unchecked[i]) {
      Require(decoded[i].has_value(), "a named value with malformed bytes was dropped");
    } else {
      Require(decoded[i] == expected[i], "a value was not decoded by the credential text rules");
    }
  }
}

// Encodes `values`, checks the text against the reference, and decodes it back.
Values RoundTrip(const Values& values) {
  const std::u16string text = CredentialText::Encode(CredentialsOf(values));
  static constexpr std::array<const char16_t*, 4> kNames = {
      u"AccessKey=", u"&AccessKeySecret=", u"&ConsumerKey=", u"&ConsumerKeySecret="};
  std::u16string expected;
  for (std::size_t i = 0; i < values.size(); ++i) {
    expected += kNames[i];
    if (values[i]) {
      expected += ReferenceEncoding(*values[i]);
    }
  }
  Require(text == expected, "the credential text is not the form-URL encoding of the values");

  const std::shared_ptr<OAuthCredentials> decoded = CredentialText::Decode(text);
  Require(decoded != nullptr, "decoding gave no credential set");
  return ValuesOf(*decoded);
}

// What a round trip must give: every value present, as well-formed text.
Values AfterRoundTrip(const Values& values) {
  Values expected;
  for (std::size_t i = 0; i < values.size(); ++i) {
    expected[i] = WellFormed(values[i].value_or(u""));
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::size_t kHeader = 5;
  if (size < kHeader) {
    return -1;
  }
  std::u16string units((size - kHeader) / 2, u'\0');
  std::memcpy(units.data(), data + kHeader, units.size() * sizeof(char16_t));

  // Values built from the input.
  Values values;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::size_t length = i + 1 < values.size()
                                   ? std::min<std::size_t>(data[1 + i], units.size() - offset)
                                   : units.size() - offset;
    if ((data[0] >> i) & 1) {
      values[i] = units.substr(offset, length);
    }
    offset += length;
  }
  Require(RoundTrip(values) == AfterRoundTrip(values), "decode(encode(x)) differs from x");

  // Arbitrary stored text: decoding never fails, and what it gives survives a round trip.
  const std::shared_ptr<OAuthCredentials> decoded = CredentialText::Decode(units);
  Require(decoded != nullptr, "decoding gave no credential set");
  const Values read = ValuesOf(*decoded);
  CheckDecoding(units, read);
  for (const auto& value : read) {
    Require(!value || fuzz_support::IsWellFormedUtf16(*value), "decoding gave malformed text");
  }
  Require(RoundTrip(read) == AfterRoundTrip(read), "a decoded credential set does not round-trip");
  return 0;
}
