// Reading of the ecosystem configuration file through expat.
#include "TandemUtils/ecosystem_config/EcoSystemConfigurationReader.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "TandemUtils/ecosystem_config/ParserMemoryBudget.h"
#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/platform/TraceMessage.h"
#include "TandemUtils/support/ErrorDescription.h"
#include "TandemUtils/support/FileSystemPath.h"
#include "TandemUtils/support/RegularFile.h"
#include "TandemUtils/support/TextConversion.h"
#include "TandemUtils/support/Utf8.h"

namespace EcoSystemConfiguration {
namespace {

constexpr std::u16string_view kLoadErrorPrefix = u"Error in loading ecosystem configuration: ";
constexpr char16_t kPathNotFullWarning[] =
    u"Ecosystem configuration not read: its path is not a full path (no full start-up directory)";

// Element paths of the three switches, from the root element down.
constexpr std::size_t kSwitchCount = 3;
constexpr std::size_t kPathLength = 3;
using ElementPath = std::array<std::string_view, kPathLength>;
constexpr std::array<ElementPath, kSwitchCount> kSwitchPaths = {{
    {"OrlaEcoSystemConfiguration", "ESISettings", "EcoSystemEnabled"},
    {"OrlaEcoSystemConfiguration", "UpgradeSettings", "EcoSystemEnabled"},
    {"OrlaEcoSystemConfiguration", "CatchAllSettings", "EcoSystemEnabled"},
}};
constexpr std::string_view kSwitchOff = "0";

// Expat joins a namespace URI and a local name with this character. It cannot occur in XML
// text at all, so a name in a namespace can never equal a plain name.
constexpr XML_Char kNamespaceSeparator[] = "\x01";

enum class Encoding { kUtf8, kUtf16LE, kUtf16BE, kUtf32LE, kUtf32BE };

bool StartsWith(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// Only a byte-order mark decides; UTF-32 is tested first, as its LE mark begins like UTF-16's.
Encoding DetectEncoding(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (StartsWith(bytes, "\xFF\xFE\x00\x00"sv)) {
    return Encoding::kUtf32LE;
  }
  if (StartsWith(bytes, "\x00\x00\xFE\xFF"sv)) {
    return Encoding::kUtf32BE;
  }
  if (StartsWith(bytes, "\xFF\xFE"sv)) {
    return Encoding::kUtf16LE;
  }
  if (StartsWith(bytes, "\xFE\xFF"sv)) {
    return Encoding::kUtf16BE;
  }
  return Encoding::kUtf8;
}

// Expat reads UTF-8 and UTF-16 but not UTF-32, so a UTF-32 document is handed over as UTF-8.
// `bytes` includes the 4-byte mark, which is converted too: expat takes the UTF-8 mark it
// becomes as the document's mark, so a second U+FEFF after it stays text (and is not
// well-formed there), as it does in a UTF-8 or UTF-16 document.
// The UTF-8 text is never longer than the UTF-32 bytes, so it takes at most their size.
std::string Utf32ToUtf8(std::string_view bytes, bool littleEndian) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t offset = 0;
  for (; offset + 4 <= bytes.size(); offset += 4) {
    std::array<uint32_t, 4> b{};
    for (std::size_t i = 0; i < 4; ++i) {
      b[i] = static_cast<unsigned char>(bytes[offset + i]);
    }
    const uint32_t unit = littleEndian ? (b[3] << 24 | b[2] << 16 | b[1] << 8 | b[0])
                                       : (b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]);
    if (unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(unit));
      throw TextEncodingError(std::string("invalid UTF-32 code unit ") + hex, offset);
    }
    TandemUtils::AppendUtf8CodePoint(out, static_cast<char32_t>(unit));
  }
  if (offset != bytes.size()) {
    throw TextEncodingError("UTF-32 text ends inside a code unit", offset);
  }
  return out;
}

// Follows the open elements and collects the text of the first element on each switch's path.
class SwitchCollector {
 public:
  explicit SwitchCollector(XML_Parser parser) : m_parser(parser) {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &SwitchCollector::OnStart, &SwitchCollector::OnEnd);
    XML_SetCharacterDataHandler(parser, &SwitchCollector::OnText);
  }

  // An error raised inside a handler (expat cannot pass it through); null when none.
  std::exception_ptr HandlerError() const { return m_handlerError; }

  EcoSystemSwitches Switches() const {
    std::array<bool, kSwitchCount> on{};
    for (std::size_t i = 0; i < kSwitchCount; ++i) {
      on[i] = !m_found[i].IsOff();
    }
    return EcoSystemSwitches{on[0], on[1], on[2]};
  }

 private:
  // What decides a switch: whether its first element was seen and, of that element's text, the
  // first byte and whether more follows. A switch is off only for exactly "0", so no more is
  // kept, however much text (an entity expanded a million times) the element holds.
  struct Found {
    static_assert(kSwitchOff.size() == 1);
    bool seen = false;          // the switch's first element was seen
    std::size_t openDepth = 0;  // depth of that element while it is open, else 0
    std::size_t textBytes = 0;  // bytes of its text, counted up to 2
    char first = 0;             // its text's first byte
    void Append(std::string_view text) {
      if (text.empty() || textBytes > 1) return;
      if (textBytes == 0) first = text[0];
      textBytes = std::min<std::size_t>(2, textBytes + text.size());
    }
    bool IsOff() const { return seen && textBytes == 1 && first == kSwitchOff[0]; }
  };

  // Expat is C: nothing may unwind through it. An error stops the parser and is kept.
  template <typename Step>
  static void Guarded(void* userData, Step step) {
    auto* self = static_cast<SwitchCollector*>(userData);
    if (self->m_handlerError) {
      return;
    }
    try {
      step(*self);
    } catch (...) {
      self->KeepCurrentError();
    }
  }
  // Out of line: the error it keeps is built in a local of its own frame, so the handlers,
  // called for every piece of text, keep frames without one and need no stack-protector canary.
  [[gnu::cold, gnu::noinline]] void KeepCurrentError() noexcept {
    m_handlerError = std::current_exception();
    XML_StopParser(m_parser, XML_FALSE);
  }

  static void XMLCALL OnStart(void* userData, const XML_Char* name, const XML_Char**) {
    Guarded(userData, [name](SwitchCollector& self) { self.Start(name); });
  }
  static void XMLCALL OnEnd(void* userData, const XML_Char*) {
    Guarded(userData, [](SwitchCollector& self) { self.End(); });
  }
  static void XMLCALL OnText(void* userData, const XML_Char* text, int length) {
    Guarded(userData, [text, length](SwitchCollector& self) {
      self.Text(std::string_view(text, static_cast<std::size_t>(length)));
    });
  }

  // Only the depth and, per switch, how far the open elements follow its path are kept: no
  // name is copied.
  void Start(std::string_view name) {
    ++m_depth;
    if (m_depth > kMaxElementDepth) {
      // Expat keeps every open element; without a bound a file of nested elements costs many
      // times its size.
      throw XmlSyntaxError("elements nested deeper than " + std::to_string(kMaxElementDepth),
                           static_cast<unsigned long>(XML_GetCurrentLineNumber(m_parser)),
                           static_cast<unsigned long>(XML_GetCurrentColumnNumber(m_parser)));
    }
    for (std::size_t i = 0; i < kSwitchCount; ++i) {
      if (m_matched[i] + 1 != m_depth || m_depth > kPathLength ||
          name != kSwitchPaths[i][m_depth - 1]) {
        continue;
      }
      m_matched[i] = m_depth;
      if (m_depth == kPathLength && !m_found[i].seen) {
        m_found[i].seen = true;
        m_found[i].openDepth = m_depth;
      }
    }
  }

  void End() {
    for (auto& found : m_found) {
      if (found.openDepth == m_depth) {
        found.openDepth = 0;
      }
    }
    for (auto& matched : m_matched) {
      if (matched == m_depth) {
        --matched;
      }
    }
    --m_depth;
  }

  // Character data of an open selected element, at any depth below it; CDATA sections arrive
  // here too, comments and processing instructions never do.
  void Text(std::string_view text) {
    for (auto& found : m_found) {
      if (found.openDepth != 0) {
        found.Append(text);
      }
    }
  }

  XML_Parser m_parser;
  std::size_t m_depth = 0;  // open elements
  // Per switch: the open elements from the root match the first m_matched names of its path.
  std::array<std::size_t, kSwitchCount> m_matched{};
  std::array<Found, kSwitchCount> m_found;
  std::exception_ptr m_handlerError;
};

struct ParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

XmlSyntaxError CurrentSyntaxError(XML_Parser parser) {
  return XmlSyntaxError(XML_ErrorString(XML_GetErrorCode(parser)),
                        static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)),
                        static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser)));
}

// The error for a parser that ran out of its budget; any other allocation failure stays
// std::bad_alloc.
[[noreturn]] void ThrowOutOfMemory(const ParserMemoryBudget& budget, std::size_t documentBytes) {
  if (budget.Refused()) {
    throw ParserMemoryLimitError(budget.Limit(), documentBytes);
  }
  throw std::bad_alloc();
}

ParserPtr CreateParser(const XML_Char* encodingName, ParserMemoryBudget& budget,
                       std::size_t documentBytes) {
  const ParserMemoryBudget::Scope scope(budget);
  ParserPtr parser(
      XML_ParserCreate_MM(encodingName, ParserMemoryBudget::Suite(), kNamespaceSeparator));
  if (!parser) {
    ThrowOutOfMemory(budget, documentBytes);
  }
  return parser;
}

// An expat parser whose handlers collect the switches, within a memory budget derived from the
// size of the document it reads. No external entity handler is set and parameter entities stay
// unparsed, so nothing outside the text it is given is ever read. Expat's protection against
// entity amplification is on by default.
class SwitchParser {
 public:
  // `encodingName` overrides the XML declaration; null leaves it to SetEncoding.
  // `documentBytes` is the size of the document (of the file, for a file's text).
  SwitchParser(const XML_Char* encodingName, std::size_t documentBytes)
      : m_documentBytes(documentBytes),
        m_budget(ParserMemoryBudget::LimitFor(documentBytes)),
        m_parser(CreateParser(encodingName, m_budget, documentBytes)),
        m_collector(m_parser.get()) {}

  // Only before the first parse.
  void SetEncoding(const XML_Char* encodingName) {
    const ParserMemoryBudget::Scope scope(m_budget);
    if (XML_SetEncoding(m_parser.get(), encodingName) != XML_STATUS_OK) {
      ThrowOutOfMemory(m_budget, m_documentBytes);
    }
  }

  // Room in the parser's own buffer for `size` (at most INT_MAX) bytes of the document, which
  // ParseBuffer then parses in place.
  char* Buffer(std::size_t size) {
    const ParserMemoryBudget::Scope scope(m_budget);
    void* buffer = XML_GetBuffer(m_parser.get(), static_cast<int>(size));
    if (buffer == nullptr) {
      ThrowOutOfMemory(m_budget, m_documentBytes);
    }
    return static_cast<char*>(buffer);
  }
  void ParseBuffer(std::size_t size, bool isFinal) {
    const ParserMemoryBudget::Scope scope(m_budget);
    Check(XML_ParseBuffer(m_parser.get(), static_cast<int>(size), isFinal));
  }

  // Parses all of `text`, which the parser copies into its buffer.
  void Parse(std::string_view text) {
    const ParserMemoryBudget::Scope scope(m_budget);
    std::size_t done = 0;
    do {
      const std::size_t chunk = std::min<std::size_t>(text.size() - done, INT_MAX);
      const bool isFinal = done + chunk == text.size();
      Check(XML_Parse(m_parser.get(), text.data() + done, static_cast<int>(chunk), isFinal));
      done += chunk;
    } while (done < text.size());
  }

  EcoSystemSwitches Switches() const { return m_collector.Switches(); }

 private:
  void Check(XML_Status status) {
    if (m_collector.HandlerError()) {
      std::rethrow_exception(m_collector.HandlerError());
    }
    if (status != XML_STATUS_OK) {
      if (XML_GetErrorCode(m_parser.get()) == XML_ERROR_NO_MEMORY) {
        ThrowOutOfMemory(m_budget, m_documentBytes);
      }
      throw CurrentSyntaxError(m_parser.get());
    }
  }

  std::size_t m_documentBytes;
  ParserMemoryBudget m_budget;  // outlives the parser, whose blocks it counts
  ParserPtr m_parser;
  SwitchCollector m_collector;
};

// `text` in the encoding that `encodingName` names, which overrides the XML declaration; the
// parser's budget is that of a document of `documentBytes`.
EcoSystemSwitches ParseWithExpat(std::string_view text, const XML_Char* encodingName,
                                 std::size_t documentBytes) {
  SwitchParser parser(encodingName, documentBytes);
  parser.Parse(text);
  return parser.Switches();
}

// Expat sniffs the first two bytes and switches to UTF-16 when one of them is zero, even when
// told the text is UTF-8. Read as UTF-8, a zero byte is never well-formed, so such a document
// is rejected here the way the parser rejects a zero byte anywhere else.
void RejectZeroByteAtStart(std::string_view utf8Text) {
  const std::size_t zero = utf8Text.substr(0, 2).find('\0');
  if (zero != std::string_view::npos) {
    throw XmlSyntaxError(XML_ErrorString(XML_ERROR_INVALID_TOKEN), 1,
                         static_cast<unsigned long>(zero));
  }
}

// A UTF-32 document of `documentBytes`, converted to UTF-8 and handed to expat.
EcoSystemSwitches ParseUtf8FromUtf32(const std::string& utf8, std::size_t documentBytes) {
  RejectZeroByteAtStart(utf8);
  return ParseWithExpat(utf8, "UTF-8", documentBytes);
}

ConfigurationFileError FileError(const char* what, const std::filesystem::path& path) {
  return ConfigurationFileError(std::string(what) + " \"" + path.string() +
                                "\": " + std::generic_category().message(errno));
}

ConfigurationFileError FileRefused(const std::filesystem::path& path, const std::string& why) {
  return ConfigurationFileError("cannot read \"" + path.string() + "\": " + why);
}

ConfigurationFileError TooLarge(const std::filesystem::path& path) {
  return FileRefused(path, "larger than " + std::to_string(kMaxConfigurationFileSize) + " bytes");
}

// The configuration file, opened for reading. Only a regular file is read (see RegularFile).
class ConfigurationFile {
 public:
  explicit ConfigurationFile(const std::filesystem::path& path) : m_path(path), m_file(path) {
    switch (m_file.Result()) {
      case TandemUtils::RegularFile::Outcome::kOpened:
        return;
      case TandemUtils::RegularFile::Outcome::kCannotOpen:
        errno = m_file.Error();
        throw FileError("cannot open", path);
      case TandemUtils::RegularFile::Outcome::kCannotInspect:
        errno = m_file.Error();
        throw FileError("cannot read", path);
      case TandemUtils::RegularFile::Outcome::kNotRegular:
        throw FileRefused(path, "not a regular file");
    }
  }

  // The size when the file was opened.
  std::uintmax_t Size() const { return m_file.Size(); }

  // Reads up to `size` bytes; fewer only at the end of the file.
  std::size_t Read(char* buffer, std::size_t size) {
    const std::ptrdiff_t got = m_file.Read(buffer, size);
    if (got < 0) {
      errno = m_file.Error();
      throw FileError("cannot read", m_path);
    }
    return static_cast<std::size_t>(got);
  }

 private:
  std::filesystem::path m_path;
  TandemUtils::RegularFile m_file;
};

// Appends what is left in `file` to `bytes`; refuses a file that grows beyond the limit.
void ReadToEnd(ConfigurationFile& file, const std::filesystem::path& path, std::string& bytes) {
  std::array<char, std::size_t{64} * 1024> buffer;
  while (const std::size_t got = file.Read(buffer.data(), buffer.size())) {
    if (bytes.size() + got > kMaxConfigurationFileSize) {
      throw TooLarge(path);
    }
    bytes.append(buffer.data(), got);
  }
}

// The switches of the file at `path`; nullopt when nothing exists there. Anything else that is
// not a regular file (a directory too), or a file larger than kMaxConfigurationFileSize, cannot
// be read. The file is read straight into the parser's own buffer and parsed there, so even a
// large document is held in memory once.
std::optional<EcoSystemSwitches> ParseFileIfPresent(const std::filesystem::path& path) {
  std::error_code statusError;
  const auto status = std::filesystem::status(path, statusError);
  if (status.type() == std::filesystem::file_type::not_found) {
    return std::nullopt;
  }
  if (statusError) {
    throw ConfigurationFileError("cannot reach \"" + path.string() +
                                 "\": " + statusError.message());
  }

  ConfigurationFile file(path);
  if (file.Size() > kMaxConfigurationFileSize) {
    throw TooLarge(path);
  }
  const auto expected = static_cast<std::size_t>(file.Size());
  if (expected == 0) {
    // Size unknown: the whole text first, held once.
    std::string bytes;
    ReadToEnd(file, path, bytes);
    bytes.shrink_to_fit();
    return ParseEcoSystemConfiguration(bytes);
  }

  std::optional<SwitchParser> parser(std::in_place, nullptr, expected);
  char* buffer = parser->Buffer(expected);
  const std::string_view document(buffer, file.Read(buffer, expected));
  if (document.size() == expected) {
    char next = 0;
    if (file.Read(&next, 1) == 1) {
      // The file has grown since its size was taken: the whole text first, held once.
      std::string bytes(document);
      parser.reset();
      bytes += next;
      ReadToEnd(file, path, bytes);
      bytes.shrink_to_fit();
      return ParseEcoSystemConfiguration(bytes);
    }
  }
  switch (DetectEncoding(document)) {
    case Encoding::kUtf16LE:
      parser->SetEncoding("UTF-16LE");
      break;
    case Encoding::kUtf16BE:
      parser->SetEncoding("UTF-16BE");
      break;
    case Encoding::kUtf32LE:
    case Encoding::kUtf32BE: {
      // Handed to expat as UTF-8; this parser and its copy of the bytes go first.
      const std::string utf8 =
          Utf32ToUtf8(document, DetectEncoding(document) == Encoding::kUtf32LE);
      const std::size_t documentBytes = document.size();
      parser.reset();
      return ParseUtf8FromUtf32(utf8, documentBytes);
    }
    case Encoding::kUtf8:
      RejectZeroByteAtStart(document);
      parser->SetEncoding("UTF-8");
      break;
  }
  parser->ParseBuffer(document.size(), true);
  return parser->Switches();
}

}  // namespace

XmlSyntaxError::XmlSyntaxError(std::string reason, unsigned long line, unsigned long column)
    : TandemError("XML parse error at line " + std::to_string(line) + ", column " +
                  std::to_string(column) + ": " + reason),
      m_reason(std::move(reason)),
      m_line(line),
      m_column(column) {}

TextEncodingError::TextEncodingError(const std::string& problem, std::size_t byteOffset)
    : TandemError(problem + " at byte offset " + std::to_string(byteOffset)),
      m_byteOffset(byteOffset) {}

static_assert(kParserMemoryPerDocumentByte == 3 && kParserMemoryBase == std::size_t{1} << 20,
              "ParserMemoryLimitError states the limit");

ParserMemoryLimitError::ParserMemoryLimitError(std::size_t limit, std::size_t documentBytes)
    : TandemError("the XML parser needs more than its " + std::to_string(limit) +
                  " bytes for a document of " + std::to_string(documentBytes) +
                  " bytes (3 times its size plus 1 MiB)"),
      m_limit(limit) {}

EcoSystemSwitches ParseEcoSystemConfiguration(std::string_view document) {
  switch (DetectEncoding(document)) {
    case Encoding::kUtf16LE:
      return ParseWithExpat(document, "UTF-16LE", document.size());
    case Encoding::kUtf16BE:
      return ParseWithExpat(document, "UTF-16BE", document.size());
    case Encoding::kUtf32LE:
    case Encoding::kUtf32BE:
      return ParseUtf8FromUtf32(
          Utf32ToUtf8(document, DetectEncoding(document) == Encoding::kUtf32LE), document.size());
    case Encoding::kUtf8:
      break;
  }
  RejectZeroByteAtStart(document);
  return ParseWithExpat(document, "UTF-8", document.size());
}

EcoSystemSwitches LoadEcoSystemConfiguration() {
  DataSyncUtils::CompanyInformationRetriever retriever;  // kept for the whole load
  EcoSystemSwitches switches;                            // all on
  const std::string hostPath = retriever.GetEcoSystemConfigurationFilePath();
  try {
    const std::filesystem::path path = TandemUtils::FileSystemPathOf(hostPath);
    // A relative path (the host gave no start-up directory) would be looked up in the current
    // directory, where anybody may have put a file: it counts as no file, with one warning.
    if (!path.is_absolute()) {
      TraceMessage::Warning(kPathNotFullWarning);
      return switches;
    }
    const std::optional<EcoSystemSwitches> read = ParseFileIfPresent(path);
    if (read) {
      switches = *read;
    }
  } catch (...) {
    TraceMessage::Error(std::u16string(kLoadErrorPrefix) + TandemUtils::DescribeCurrentError());
  }
  return switches;
}

}  // namespace EcoSystemConfiguration
