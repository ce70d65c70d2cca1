// The text form of one OAuth credential set, as the identity cache keeps it in an encrypted
// preference entry:
//   "AccessKey=<a>&AccessKeySecret=<b>&ConsumerKey=<c>&ConsumerKeySecret=<d>"
// with every value form-URL encoded. Decoding is lenient: malformed text never fails, it gives
// what the decoding rules give and carries on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "TandemUtils/platform/TandemClientLib.h"

namespace DataSyncUtils::CredentialText {

// Form-URL encoding of the UTF-8 bytes of `value`: ASCII letters, digits and - _ . ! * ( ) are
// kept, a space becomes '+', every other byte becomes '%' and two lowercase hex digits. An
// unpaired surrogate is encoded as U+FFFD. The result is ASCII.
std::u16string FormUrlEncode(std::u16string_view value);

// Form-URL decoding: '+' becomes a space, '%' with two hex digits (either case) becomes that
// byte, every other character stands for its own UTF-8 bytes (a '%' without two hex digits
// after it included); the bytes are then read as UTF-8, each invalid sequence giving U+FFFD.
std::u16string FormUrlDecode(std::u16string_view text);

// The credential text of `credentials`. An absent value gives an empty field; its name and '='
// are still written.
std::u16string Encode(const OAuthCredentials& credentials);

// A new credential set read from `text`: split at '&' into fields and each field at its first
// '=' into name and value, both decoded once. The four values are taken by name in any order;
// a name that does not occur leaves its value absent, an empty value gives empty text. When a
// name occurs more than once its first occurrence counts; a field without '=' names nothing
// and is skipped, as are fields with unknown names. Never fails and never returns null.
std::shared_ptr<OAuthCredentials> Decode(std::u16string_view text);

}  // namespace DataSyncUtils::CredentialText
