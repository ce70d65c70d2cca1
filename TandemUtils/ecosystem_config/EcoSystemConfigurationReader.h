// Reading of the ecosystem configuration: the bytes of the XML file turned into the three
// switches, and the one-time load that finds the file through the host and logs its failures.
// Kept apart from the single instance so that every kind of file can be tried in one process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "TandemUtils/support/TandemError.h"

namespace EcoSystemConfiguration {

// The three switches; each is on unless the configuration turns it off.
struct EcoSystemSwitches {
  bool enableInESI = true;
  bool enableInUpgrade = true;
  bool enableInCatchAll = true;
  bool operator==(const EcoSystemSwitches&) const = default;
};

// The document is not well-formed XML. Carries the XML parser's reason and the position where
// it stopped (line counted from 1, column from 0, as the parser counts them).
class XmlSyntaxError : public TandemUtils::TandemError {
 public:
  XmlSyntaxError(std::string reason, unsigned long line, unsigned long column);
  const std::string& Reason() const noexcept { return m_reason; }
  unsigned long Line() const noexcept { return m_line; }
  unsigned long Column() const noexcept { return m_column; }

 private:
  std::string m_reason;
  unsigned long m_line;
  unsigned long m_column;
};

// A document marked as UTF-32 whose bytes are not valid UTF-32.
class TextEncodingError : public TandemUtils::TandemError {
 public:
  TextEncodingError(const std::string& problem, std::size_t byteOffset);
  std::size_t ByteOffset() const noexcept { return m_byteOffset; }  // from the file's start

 private:
  std::size_t m_byteOffset;
};

// The document needs more memory in the XML parser than a document of its size is given
// (kParserMemoryPerDocumentByte times its size plus kParserMemoryBase, ParserMemoryBudget.h):
// many distinct names, attributes or namespace declarations, or entities expanded into
// attribute values.
class ParserMemoryLimitError : public TandemUtils::TandemError {
 public:
  ParserMemoryLimitError(std::size_t limit, std::size_t documentBytes);
  std::size_t Limit() const noexcept { return m_limit; }

 private:
  std::size_t m_limit;
};

// The configuration file exists but cannot be opened or read.
class ConfigurationFileError : public TandemUtils::TandemError {
 public:
  using TandemError::TandemError;
};

// The switches set by a configuration document given as the file's bytes.
//
// The bytes are UTF-8 unless a byte-order mark selects UTF-16 (LE, BE) or UTF-32 (LE, BE); an
// encoding named in the XML declaration is not consulted. Each switch comes from the first
// element, in document order, on its path of names from the root element
// (OrlaEcoSystemConfiguration / ESISettings, UpgradeSettings or CatchAllSettings /
// EcoSystemEnabled), names matched exactly and outside any namespace. A switch is off exactly
// when that element's text content (all character data inside it, CDATA and descendants
// included, comments excluded) is "0"; a missing element leaves it on.
//
// Raises XmlSyntaxError when the document is not well-formed (an empty one included) or nests
// elements deeper than kMaxElementDepth, TextEncodingError for malformed UTF-32, and
// ParserMemoryLimitError when the parser would need more than its budget. Of each switch's text
// only its first byte and whether more follows is kept, and the parser holds at most 3 times the
// document's size plus 1 MiB, so with a UTF-32 document's UTF-8 copy the parse holds at most 4
// times the document plus 1 MiB beside the caller's bytes, whatever the document holds. Nothing
// outside the bytes is ever read: no external entity or DTD is fetched, and entity expansion is
// bounded by the parser's amplification limit.
EcoSystemSwitches ParseEcoSystemConfiguration(std::string_view document);

// The deepest nesting of elements that is read (the switches lie at depth 3).
inline constexpr std::size_t kMaxElementDepth = 256;

// The largest configuration file that is read; a larger one cannot be read.
inline constexpr std::size_t kMaxConfigurationFileSize = std::size_t{64} * 1024 * 1024;

// Reads the switches from the file at the host's ecosystem configuration path, once per call.
//
// All on, without a message, when nothing exists there or the path is not absolute (the host
// gave no start-up directory). When the path cannot be converted from the host's 8-bit text,
// the file cannot be read (it is not a regular file, a directory included, is larger than
// kMaxConfigurationFileSize, or reading fails), or its text is not well-formed, writes one error
// "Error in loading ecosystem configuration: " followed by the error's full description and answers
// all on. Errors of the host calls that find the path reach the caller. A load holds at most 5
// times the file's size plus 1 MiB: the parser's budget and at most two copies of the text (the
// bytes of a file whose size reads as 0, and a UTF-32 file's UTF-8 text).
EcoSystemSwitches LoadEcoSystemConfiguration();

}  // namespace EcoSystemConfiguration
