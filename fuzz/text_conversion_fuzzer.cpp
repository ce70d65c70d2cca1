// Text conversion both ways on arbitrary bytes and arbitrary UTF-16, in UTF-8 and in two
// single-byte code pages. Nothing is ever replaced: a conversion either gives exactly the text
// an independent reference gives, or raises ConversionError, and never anything else.
//   UTF-8       bytes convert exactly when they are well-formed UTF-8; UTF-16 converts exactly
//               when every surrogate is paired; both give the reference's code points.
//   ISO-8859-1  every byte is the code point of its value; UTF-16 converts exactly when every
//               unit is at most U+00FF.
//   CP1252      has unassigned bytes; whatever converts must convert back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "TandemUtils/support/TandemError.h"
#include "TandemUtils/support/TextConversion.h"

namespace {

using fuzz_support::Require;

std::optional<std::u16string> ToWide(const std::string& bytes, const char* codeset) {
  try {
    return TandemUtils::ToWideChar(bytes, codeset);
  } catch (const TandemUtils::ConversionError&) {
    return std::nullopt;
  }
}

std::optional<std::string> ToBytes(const std::u16string& wide, const char* codeset) {
  try {
    return TandemUtils::ToMultiByte(wide, codeset);
  } catch (const TandemUtils::ConversionError&) {
    return std::nullopt;
  }
}

void Utf8BothWays(const std::string& bytes, const std::u16string& wide) {
  const std::optional<std::u32string> decoded = fuzz_support::DecodeUtf8(bytes);
  const std::optional<std::u16string> toWide = ToWide(bytes, "UTF-8");
  Require(toWide.has_value() == decoded.has_value(),
          "UTF-8 bytes convert when malformed, or fail when well-formed");
  if (decoded) {
    Require(*toWide == fuzz_support::ToUtf16Units(*decoded), "UTF-8 bytes convert wrongly");
  }

  const std::optional<std::string> toBytes = ToBytes(wide, "UTF-8");
  Require(toBytes.has_value() == fuzz_support::IsWellFormedUtf16(wide),
          "UTF-16 converts to UTF-8 with an unpaired surrogate, or fails without one");
  if (toBytes) {
    Require(*toBytes == fuzz_support::EncodeUtf8(fuzz_support::DecodeUtf16(wide)),
            "UTF-16 converts to the wrong UTF-8 bytes");
  }
}

void Latin1BothWays(const std::string& bytes, const std::u16string& wide) {
  std::u16string widened;
  for (const char byte : bytes) {
    widened.push_back(static_cast<unsigned char>(byte));
  }
  Require(ToWide(bytes, "ISO-8859-1") == widened, "ISO-8859-1 bytes convert wrongly");

  bool representable = true;
  std::string narrowed;
  for (const char16_t unit : wide) {
    representable = representable && unit <= 0xFF;
    narrowed.push_back(static_cast<char>(unit & 0xFF));
  }
  const std::optional<std::string> toBytes = ToBytes(wide, "ISO-8859-1");
  Require(toBytes.has_value() == representable,
          "UTF-16 converts to ISO-8859-1 with a unit above U+00FF, or fails without one");
  if (toBytes) {
    Require(*toBytes == narrowed, "UTF-16 converts to the wrong ISO-8859-1 bytes");
  }
}

void RoundTrips(const std::string& bytes, const std::u16string& wide, const char* codeset) {
  if (const auto toWide = ToWide(bytes, codeset)) {
    Require(ToBytes(*toWide, codeset) == bytes, "converted bytes do not convert back");
  }
  if (const auto toBytes = ToBytes(wide, codeset)) {
    Require(ToWide(*toBytes, codeset) == wide, "converted UTF-16 does not convert back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::u16string wide(size / 2, u'\0');
  std::memcpy(wide.data(), data, wide.size() * sizeof(char16_t));
  Utf8BothWays(bytes, wide);
  Latin1BothWays(bytes, wide);
  for (const char* codeset : {"UTF-8", "ISO-8859-1", "CP1252"}) {
    RoundTrips(bytes, wide, codeset);
  }
  return 0;
}
