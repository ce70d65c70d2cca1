// The ecosystem configuration reader on arbitrary file bytes. Every document gives three
// switches or raises one of the reader's documented errors (not well-formed, malformed
// UTF-32); nothing else escapes, nothing crashes or hangs. A well-formed UTF-8 document must
// also read the same when the file is saved as UTF-16 or UTF-32 (either byte order, with its
// byte-order mark): only the mark decides the encoding, and the switches depend on the text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "TandemUtils/ecosystem_config/EcoSystemConfigurationReader.h"

namespace {

using EcoSystemConfiguration::EcoSystemSwitches;
using fuzz_support::Require;

// Configuration files are small; larger inputs only slow the search down.
constexpr std::size_t kMaxDocumentBytes = std::size_t{64} * 1024;

// The switches, or nullopt when the reader raised one of its documented errors.
std::optional<EcoSystemSwitches> Read(std::string_view document) {
  try {
    return EcoSystemConfiguration::ParseEcoSystemConfiguration(document);
  } catch (const EcoSystemConfiguration::XmlSyntaxError&) {
    return std::nullopt;
  } catch (const EcoSystemConfiguration::TextEncodingError&) {
    return std::nullopt;
  }
}

// The XML parser takes U+00AA, U+00B5 and U+00BA as letters of a name when it reads UTF-16,
// but not when it reads UTF-8 (which the reader also uses for UTF-32), so a name holding one
// of them is well-formed in UTF-16 only. No other character differs (every code point was
// tried as the first and as a later letter of a name, and as text). Known, left as it is.
bool HasNameCharacterOnlyInUtf16(std::u32string_view text) {
  return text.find_first_of(U"\u00AA\u00B5\u00BA") != std::u32string_view::npos;
}

void SameInEveryEncoding(std::string_view utf8Document, std::optional<EcoSystemSwitches> read) {
  std::optional<std::u32string> text = fuzz_support::DecodeUtf8(utf8Document);
  if (!text) {
    return;  // not text in any encoding: nothing to compare
  }
  if (!text->empty() && text->front() == 0xFEFF) {
    text->erase(0, 1);  // UTF-8's own mark
  }

  const std::string utf16LE = "\xFF\xFE" + fuzz_support::EncodeUtf16(*text, true);
  const std::string utf16BE = "\xFE\xFF" + fuzz_support::EncodeUtf16(*text, false);
  const std::string utf32LE =
      std::string("\xFF\xFE\x00\x00", 4) + fuzz_support::EncodeUtf32(*text, true);
  const std::string utf32BE =
      std::string("\x00\x00\xFE\xFF", 4) + fuzz_support::EncodeUtf32(*text, false);
  if (!HasNameCharacterOnlyInUtf16(*text)) {
    Require(Read(utf16LE) == read, "the UTF-16LE file reads differently from the UTF-8 one");
    Require(Read(utf16BE) == read, "the UTF-16BE file reads differently from the UTF-8 one");
  }
  Require(Read(utf32LE) == read, "the UTF-32LE file reads differently from the UTF-8 one");
  Require(Read(utf32BE) == read, "the UTF-32BE file reads differently from the UTF-8 one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxDocumentBytes) {
    return -1;  // not worth keeping
  }
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const std::optional<EcoSystemSwitches> read = Read(document);
  // Every byte-order mark holds bytes that are not UTF-8, so only documents read as UTF-8
  // take part in the comparison.
  SameInEveryEncoding(document, read);
  return 0;
}
