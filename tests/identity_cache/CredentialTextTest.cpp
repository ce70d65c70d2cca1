// The credential-text codec: form-URL encoding and decoding, and the credential text's fields.
#include "TandemUtils/identity_cache/CredentialText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using DataSyncUtils::CredentialText::Decode;
using DataSyncUtils::CredentialText::Encode;
using DataSyncUtils::CredentialText::FormUrlDecode;
using DataSyncUtils::CredentialText::FormUrlEncode;
using Text = std::optional<std::u16string>;

// One row serves both directions: the encoding test expects plain to become encoded, the decoding
// test reads encoded and expects plain.
struct CodingCase {
  const char* what;
  std::u16string plain;
  std::u16string encoded;
};

// The text is taken as UTF-8 and each byte outside the kept set becomes a percent sign and two
// lower-case hex digits: U+20AC is the bytes e2 82 ac, hence %e2%82%ac. A space turns into a plus,
// so a real plus has to be escaped as %2b. An unpaired surrogate has no UTF-8 form and goes out as
// U+FFFD, the bytes ef bf bd.
TEST(FormUrlCodingTest, EncodesUtf8BytesKeepingOnlyTheUnreservedSet) {
  const std::vector<CodingCase> cases = {
      {"empty", u"", u""},
      {"letters and digits", u"azAZ09", u"azAZ09"},
      {"the kept punctuation", u"-_.!*()", u"-_.!*()"},
      {"space becomes plus", u"a b  c", u"a+b++c"},
      {"delimiters and escapes", u"&=%+", u"%26%3d%25%2b"},
      {"other ASCII punctuation", u"~/'\"?#", u"%7e%2f%27%22%3f%23"},
      {"controls", u"\t\n", u"%09%0a"},
      {"two-byte character", u"\u00e9", u"%c3%a9"},
      {"three-byte character", u"\u20ac", u"%e2%82%ac"},
      {"surrogate pair", u"\U0001F600", u"%f0%9f%98%80"},
      {"unpaired high surrogate", std::u16string(1, u'\xD800') + u"x", u"%ef%bf%bdx"},
      {"unpaired low surrogate", std::u16string(1, u'\xDC00'), u"%ef%bf%bd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormUrlEncode(c.plain), c.encoded) << c.what;
  }
}

TEST(FormUrlCodingTest, DecodesLenientlyWithoutEverFailing) {
  const std::u16string fffd(1, u'\xFFFD');
  const std::vector<CodingCase> cases = {
      {"plus is a space", u"a b", u"a+b"},
      {"hex digits in either case", u"Ajj", u"%41%6a%6A"},
      {"escaped plus stays plus", u"+", u"%2B"},
      {"a zero digit first or last", u"\n0", u"%0A%30"},
      {"multi-byte UTF-8, lower case", u"\u00e9\u20ac", u"%c3%a9%e2%82%ac"},
      {"multi-byte UTF-8, upper case", u"\u00e9", u"%C3%A9"},
      {"four-byte UTF-8", u"\U0001F600", u"%F0%9F%98%80"},
      {"literal non-ASCII character", u"\u00e9\u20ac", u"\u00e9\u20ac"},
      {"stray percent at the end", u"100%", u"100%"},
      {"percent with one digit", u"%4", u"%4"},
      {"percent with a digit and a non-digit", u"%4z%a-", u"%4z%a-"},
      {"percent without hex digits", u"%zz%g1", u"%zz%g1"},
      {"percent before an escape", u"%A", u"%%41"},
      {"unescaped delimiters stay", u"a=b&c", u"a=b&c"},
      {"lone lead byte", fffd, u"%C3"},
      {"lead byte before ASCII", fffd + u"x", u"%C3x"},
      {"invalid byte", fffd + u"a", u"%FFa"},
      {"cut three-byte sequence is one replacement", fffd + u"!", u"%E2%82!"},
      {"encoded surrogate", fffd + fffd + fffd, u"%ED%A0%80"},
      {"overlong form", fffd + fffd, u"%C0%80"},
      {"escaped lead byte before literal character", fffd + u"\u00a9", u"%C3\u00a9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormUrlDecode(c.encoded), c.plain) << c.what;
  }
  // Only the text given is read: a view that ends inside an escape stops there, whatever
  // follows it in memory.
  const std::u16string whole = u"%41";
  EXPECT_EQ(FormUrlDecode(std::u16string_view(whole).substr(0, 2)), u"%4");
}

// Holds for well-formed text; an unpaired surrogate would come back as U+FFFD. The value starting
// with %41 checks that the percent sign itself is escaped: it goes out as %2541 and returns as
// %41, not as the letter A.
TEST(FormUrlCodingTest, DecodingUndoesEncoding) {
  const std::vector<std::u16string> values = {u"",
                                              u"plain",
                                              u"with space",
                                              u"a&b=c%d+e",
                                              u"%41 is not A",
                                              u"\u00e9t\u00e9 \u20ac 5",
                                              u"\U0001F600\u4e2d\u6587",
                                              u"~`!@#$^*()[]{}|\\;:'\",<.>/?"};
  for (const auto& value : values) {
    EXPECT_EQ(FormUrlDecode(FormUrlEncode(value)), value);
  }
}

// Passing std::nullopt leaves a value absent, which the credential set keeps apart from empty
// text.
OAuthCredentials MakeCredentials(Text accessKey, Text accessKeySecret, Text consumerKey,
                                 Text consumerKeySecret) {
  OAuthCredentials credentials;
  credentials.AccessKey(std::move(accessKey));
  credentials.AccessKeySecret(std::move(accessKeySecret));
  credentials.ConsumerKey(std::move(consumerKey));
  credentials.ConsumerKeySecret(std::move(consumerKeySecret));
  return credentials;
}

// An absent value and an empty one give the same empty field, so the text cannot tell them apart.
// All four names are written even for a default-built credential set.
TEST(CredentialTextTest, EncodesTheFourFieldsInOrderWithEmptyFieldsForAbsentValues) {
  EXPECT_EQ(Encode(MakeCredentials(u"ak", u"a s", u"c&k", u"\u00e9")),
            u"AccessKey=ak&AccessKeySecret=a+s&ConsumerKey=c%26k&ConsumerKeySecret=%c3%a9");
  EXPECT_EQ(Encode(MakeCredentials(u"ak", std::nullopt, u"", u"cs")),
            u"AccessKey=ak&AccessKeySecret=&ConsumerKey=&ConsumerKeySecret=cs");
  EXPECT_EQ(Encode(OAuthCredentials{}),
            u"AccessKey=&AccessKeySecret=&ConsumerKey=&ConsumerKeySecret=");
}

// The expected values are std::nullopt for a name the text does not hold and u"" for a name with
// nothing after its equals sign.
struct DecodeCase {
  const char* what;
  std::u16string text;
  Text accessKey;
  Text accessKeySecret;
  Text consumerKey;
  Text consumerKeySecret;
};

// Fields are split at & and at the first = before escapes are decoded. In AccessKey=a+b%26c%3D the
// escaped delimiters therefore land in the value, a b&c=. Names are decoded too, so Access%4bey is
// AccessKey, while Consumer+Key becomes a name with a space and matches nothing.
TEST(CredentialTextTest, DecodesFieldsByName) {
  const std::nullopt_t none = std::nullopt;
  const std::vector<DecodeCase> cases = {
      {"all four in order", u"AccessKey=a&AccessKeySecret=b&ConsumerKey=c&ConsumerKeySecret=d",
       u"a", u"b", u"c", u"d"},
      {"any order", u"ConsumerKeySecret=d&AccessKey=a&ConsumerKey=c&AccessKeySecret=b", u"a", u"b",
       u"c", u"d"},
      {"values are decoded", u"AccessKey=a+b%26c%3D", u"a b&c=", none, none, none},
      {"names are decoded", u"Access%4bey=x&Consumer+Key=y", u"x", none, none, none},
      {"missing names stay absent", u"ConsumerKey=c", none, none, u"c", none},
      {"empty field gives empty text", u"AccessKey=&ConsumerKey=c", u"", none, u"c", none},
      {"empty text", u"", none, none, none, none},
      {"value split at the first equals sign", u"AccessKey=a=b", u"a=b", none, none, none},
      {"field without equals names nothing", u"AccessKey&ConsumerKey=c", none, none, u"c", none},
      {"first occurrence counts", u"AccessKey=first&AccessKey=second", u"first", none, none, none},
      {"names are exact", u"accesskey=x&AccessKey =y", none, none, none, none},
      {"empty and unknown fields are skipped", u"&&Other=1&AccessKey=x&", u"x", none, none, none},
      {"malformed escapes still decode", u"AccessKey=%&AccessKeySecret=%C3", u"%",
       std::u16string(1, u'\xFFFD'), none, none},
      {"overlong form of a slash is no slash", u"AccessKey=%E0%80%AF", std::u16string(3, u'\xFFFD'),
       none, none, none},
  };
  for (const auto& c : cases) {
    const auto decoded = Decode(c.text);
    // Even empty text yields a credential set, with its four values absent. A null result ends the
    // test here, before the dereferences below.
    ASSERT_NE(decoded, nullptr) << c.what;
    EXPECT_EQ(decoded->AccessKey(), c.accessKey) << c.what;
    EXPECT_EQ(decoded->AccessKeySecret(), c.accessKeySecret) << c.what;
    EXPECT_EQ(decoded->ConsumerKey(), c.consumerKey) << c.what;
    EXPECT_EQ(decoded->ConsumerKeySecret(), c.consumerKeySecret) << c.what;
  }
}

// The absent AccessKeySecret is the one value that does not survive, so it is compared with empty
// text instead of with the original.
TEST(CredentialTextTest, RoundTripKeepsValuesAndTurnsAbsentIntoEmpty) {
  const auto original =
      MakeCredentials(u"key with spaces", std::nullopt, u"a&b=c%d+e", u"\u00e9\U0001F600\u4e2d");
  const auto decoded = Decode(Encode(original));
  EXPECT_EQ(decoded->AccessKey(), original.AccessKey());
  EXPECT_EQ(decoded->AccessKeySecret(), Text(u""));
  EXPECT_EQ(decoded->ConsumerKey(), original.ConsumerKey());
  EXPECT_EQ(decoded->ConsumerKeySecret(), original.ConsumerKeySecret());
}

}  // namespace
