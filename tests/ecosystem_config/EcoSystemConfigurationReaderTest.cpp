// The ecosystem configuration read from a real file in the start-up directory: which documents
// turn which switches off, which make the load log its one error, and which switch of the
// single instance each group sets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#endif
#if defined(__linux__) && defined(__x86_64__)
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <random>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "TandemUtils/ecosystem_config/EcoSystemConfigurationReader.h"
#include "TandemUtils/ecosystem_config/OrlaEcoSystemConfiguration.h"
#include "TandemUtils/support/ErrorDescription.h"
#include "standins/HostControl.h"
#include "standins/TraceControl.h"
#include "support/ScratchDir.h"
#include "support/TandemTest.h"

namespace EcoSystemConfiguration {
// Switches in assertion output.
inline void PrintTo(const EcoSystemSwitches& s, std::ostream* os) {
  *os << "{ESI " << s.enableInESI << ", Upgrade " << s.enableInUpgrade << ", CatchAll "
      << s.enableInCatchAll << "}";
}
}  // namespace EcoSystemConfiguration

namespace {

using EcoSystemConfiguration::EcoSystemSwitches;
using EcoSystemConfiguration::LoadEcoSystemConfiguration;

constexpr char kConfigFileName[] = "Components\\OrlaEcoSystem\\OrlaEcoSystemConfiguration.xml";
constexpr std::string_view kLoadErrorPrefix = "Error in loading ecosystem configuration: ";

constexpr EcoSystemSwitches kAllOn{true, true, true};
constexpr EcoSystemSwitches kAllOff{false, false, false};

// --- Documents and their encodings ---

std::u32string Config(std::u32string_view esi, std::u32string_view upgrade,
                      std::u32string_view catchAll) {
  return std::u32string(U"<OrlaEcoSystemConfiguration>\n  <ESISettings><EcoSystemEnabled>") +
         std::u32string(esi) + U"</EcoSystemEnabled></ESISettings>\n" +
         U"  <UpgradeSettings><EcoSystemEnabled>" + std::u32string(upgrade) +
         U"</EcoSystemEnabled></UpgradeSettings>\n" + U"  <CatchAllSettings><EcoSystemEnabled>" +
         std::u32string(catchAll) + U"</EcoSystemEnabled></CatchAllSettings>\n" +
         U"</OrlaEcoSystemConfiguration>\n";
}

std::string Utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void PutUnit(std::string& out, uint32_t unit, int bytes, bool littleEndian) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = littleEndian ? 8 * i : 8 * (bytes - 1 - i);
    out += static_cast<char>((unit >> shift) & 0xFF);
  }
}

// With a byte-order mark, which the encoding of the file is told by.
std::string Utf16(std::u32string_view text, bool littleEndian) {
  std::string out;
  PutUnit(out, 0xFEFF, 2, littleEndian);
  for (char32_t c : text) {
    if (c < 0x10000) {
      PutUnit(out, c, 2, littleEndian);
    } else {
      PutUnit(out, 0xD800 + ((c - 0x10000) >> 10), 2, littleEndian);
      PutUnit(out, 0xDC00 + ((c - 0x10000) & 0x3FF), 2, littleEndian);
    }
  }
  return out;
}

std::string Utf32(std::u32string_view text, bool littleEndian) {
  std::string out;
  PutUnit(out, 0xFEFF, 4, littleEndian);
  for (char32_t c : text) {
    PutUnit(out, c, 4, littleEndian);
  }
  return out;
}

// A document with characters beyond ASCII and beyond the BMP, so that every encoding must be
// decoded for real (U+1D800 is a surrogate's value in its low 16 bits: a decoder that loses a
// byte of it refuses the file); the switches read off, on, off.
constexpr std::u32string_view kWideDocument =
    U"<?xml version=\"1.0\"?>\n<OrlaEcoSystemConfiguration>"
    U"<Note>caf\u00E9 \u20AC \U0001D11E \U0001D800</Note>"
    U"<ESISettings><EcoSystemEnabled>0</EcoSystemEnabled></ESISettings>"
    U"<UpgradeSettings><EcoSystemEnabled>\u00F6</EcoSystemEnabled></UpgradeSettings>"
    U"<CatchAllSettings><EcoSystemEnabled>0</EcoSystemEnabled></CatchAllSettings>"
    U"</OrlaEcoSystemConfiguration>";
constexpr EcoSystemSwitches kWideDocumentSwitches{false, true, false};

// Nine levels of tenfold expansion: a gigabyte of text from a few hundred bytes.
std::string AmplificationDocument() {
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE OrlaEcoSystemConfiguration [\n";
  doc += "  <!ENTITY e0 \"0000000000\">\n";
  for (int level = 1; level <= 9; ++level) {
    doc += "  <!ENTITY e" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) {
      doc += "&e" + std::to_string(level - 1) + ";";
    }
    doc += "\">\n";
  }
  doc += "]>\n" + Utf8(Config(U"&e9;", U"0", U"0"));
  return doc;
}

// The switches with ESI's element holding `inner` wrapped in elements nested to `depth` in all,
// the root element counted.
std::string NestedDocument(std::size_t depth, std::string_view inner) {
  std::string open;
  std::string close;
  for (std::size_t level = 4; level <= depth; ++level) {
    open += "<n>";
    close += "</n>";
  }
  return "<OrlaEcoSystemConfiguration><ESISettings><EcoSystemEnabled>" + open + std::string(inner) +
         close +
         "</EcoSystemEnabled></ESISettings><UpgradeSettings><EcoSystemEnabled>0</EcoSystemEnabled>"
         "</UpgradeSettings></OrlaEcoSystemConfiguration>";
}

// A root element holding `count` empty elements of distinct names: the parser keeps every
// name in its own table, at many times the bytes it takes in the file.
std::string DistinctNamesDocument(std::size_t count) {
  std::string doc = Utf8(Config(U"0", U"0", U"0"));
  doc.resize(doc.rfind("</OrlaEcoSystemConfiguration>"));
  for (std::size_t i = 0; i < count; ++i) doc += "<n" + std::to_string(i) + "/>";
  return doc + "</OrlaEcoSystemConfiguration>";
}

// --- The fixture: an empty start-up directory of the host's own ---

class EcoSystemConfigurationFileTest : public tandem_test::TandemTest {
 protected:
  void SetUp() override {
    TandemTest::SetUp();
    standins::host::SetStartupDir(m_dir.Text() + "/");
  }

  std::filesystem::path ConfigFile() const { return m_dir / kConfigFileName; }

  void WriteConfig(std::string_view bytes) const {
    // The path names sub-folders on Windows (one file name with backslashes on POSIX).
    std::filesystem::create_directories(ConfigFile().parent_path());
    std::ofstream out(ConfigFile(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
  }

  // Exactly one message: the load error, carrying `detail` somewhere in its description.
  void ExpectOneLoadError(std::string_view detail) const {
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u) << "expected one load error";
    EXPECT_EQ(messages[0].level, tandem_test::Level::kError);
    const std::string text = standins::trace::ToUtf8(messages[0].text);
    EXPECT_TRUE(text.starts_with(kLoadErrorPrefix)) << text;
    EXPECT_NE(text.find(detail), std::string::npos) << "missing \"" << detail << "\" in " << text;
  }

  tandem_test::ScratchDir m_dir{"tandem-ecosystem"};
};

// --- The table ---

struct FileCase {
  std::string name;
  std::optional<std::string> file;  // nullopt: no file at the path
  EcoSystemSwitches expected;
  std::string errorDetail;  // empty: no message at all
};

std::ostream& operator<<(std::ostream& os, const FileCase& c) { return os << c.name; }

std::vector<FileCase> FileCases() {
  const std::string root = "<OrlaEcoSystemConfiguration>";
  return {
      {"NoFile", std::nullopt, kAllOn, ""},
      {"AllZero", Utf8(Config(U"0", U"0", U"0")), kAllOff, ""},
      // Only exactly "0" turns a switch off; the others stay off to show each group is its own.
      {"One", Utf8(Config(U"1", U"0", U"0")), {true, false, false}, ""},
      {"False", Utf8(Config(U"0", U"false", U"0")), {false, true, false}, ""},
      {"LeadingBlank", Utf8(Config(U"0", U"0", U" 0")), {false, false, true}, ""},
      {"TrailingBlank", Utf8(Config(U"0 ", U"0", U"0")), {true, false, false}, ""},
      {"NewlineAfterZero", Utf8(Config(U"0", U"0\n", U"0")), {false, true, false}, ""},
      {"EmptyContent", Utf8(Config(U"", U"0", U"0")), {true, false, false}, ""},
      {"SelfClosingElement",
       "<OrlaEcoSystemConfiguration><ESISettings><EcoSystemEnabled/></ESISettings>"
       "<UpgradeSettings><EcoSystemEnabled>0</EcoSystemEnabled></UpgradeSettings>"
       "</OrlaEcoSystemConfiguration>",
       {true, false, true},
       ""},
      {"CharacterReferenceForZero", Utf8(Config(U"&#48;", U"0", U"0")), kAllOff, ""},
      {"OtherRootName",
       "<EcoSystemConfiguration><ESISettings><EcoSystemEnabled>0</EcoSystemEnabled>"
       "</ESISettings></EcoSystemConfiguration>",
       kAllOn, ""},
      {"NamesAreCaseSensitive",
       "<OrlaEcoSystemConfiguration><esisettings><EcoSystemEnabled>0</EcoSystemEnabled>"
       "</esisettings><UpgradeSettings><ecosystemenabled>0</ecosystemenabled></UpgradeSettings>"
       "<CatchAllSettings><EcoSystemEnabled>0</EcoSystemEnabled></CatchAllSettings>"
       "</OrlaEcoSystemConfiguration>",
       {true, true, false},
       ""},
      {"PathStartsAtTheRoot",
       "<Wrapper><OrlaEcoSystemConfiguration><ESISettings><EcoSystemEnabled>0</EcoSystemEnabled>"
       "</ESISettings></OrlaEcoSystemConfiguration></Wrapper>",
       kAllOn, ""},
      {"DeeperElementOfTheSameNameDoesNotMatch",
       "<OrlaEcoSystemConfiguration><ESISettings><Group><EcoSystemEnabled>0</EcoSystemEnabled>"
       "</Group></ESISettings></OrlaEcoSystemConfiguration>",
       kAllOn, ""},
      {"DefaultNamespace",
       "<OrlaEcoSystemConfiguration xmlns=\"urn:example:eco\">"
       "<ESISettings><EcoSystemEnabled>0</EcoSystemEnabled></ESISettings>"
       "<UpgradeSettings><EcoSystemEnabled>0</EcoSystemEnabled></UpgradeSettings>"
       "<CatchAllSettings><EcoSystemEnabled>0</EcoSystemEnabled></CatchAllSettings>"
       "</OrlaEcoSystemConfiguration>",
       kAllOn, ""},
      // A namespace on one element takes only its own group out; xmlns="" undoes a default.
      {"NamespaceOnOneGroup",
       "<OrlaEcoSystemConfiguration xmlns:e=\"urn:example:eco\">"
       "<e:ESISettings><EcoSystemEnabled>0</EcoSystemEnabled></e:ESISettings>"
       "<UpgradeSettings xmlns=\"urn:example:eco\"><EcoSystemEnabled xmlns=\"\">0"
       "</EcoSystemEnabled></UpgradeSettings>"
       "<CatchAllSettings><EcoSystemEnabled xmlns=\"\">0</EcoSystemEnabled></CatchAllSettings>"
       "</OrlaEcoSystemConfiguration>",
       {true, true, false},
       ""},
      {"EmptyFile", "", kAllOn, "no element found"},
      {"UnbalancedTags", root + "\n<ESISettings><EcoSystemEnabled>0</ESISettings>", kAllOn,
       "line 2, column 34: mismatched tag"},
      {"UnclosedRoot", root + "<ESISettings><EcoSystemEnabled>0</EcoSystemEnabled></ESISettings>",
       kAllOn, "no element found"},
      // Every switch was already found when the error comes: all stay on all the same.
      {"ErrorAfterTheSwitches", Utf8(Config(U"0", U"0", U"0")) + "<Trailing/>", kAllOn,
       "junk after document element"},
      {"UnboundPrefix", root + "<e:ESISettings/></OrlaEcoSystemConfiguration>", kAllOn,
       "unbound prefix"},
      {"OnlyUpgradeGroup",
       "<OrlaEcoSystemConfiguration><UpgradeSettings><EcoSystemEnabled>0</EcoSystemEnabled>"
       "</UpgradeSettings></OrlaEcoSystemConfiguration>",
       {true, false, true},
       ""},
      {"FirstMatchingElementDecides",
       "<OrlaEcoSystemConfiguration>"
       "<ESISettings><EcoSystemEnabled>0</EcoSystemEnabled></ESISettings>"
       "<ESISettings><EcoSystemEnabled>1</EcoSystemEnabled></ESISettings>"
       "<UpgradeSettings><EcoSystemEnabled>1</EcoSystemEnabled>"
       "<EcoSystemEnabled>0</EcoSystemEnabled></UpgradeSettings>"
       "</OrlaEcoSystemConfiguration>",
       {false, true, true},
       ""},
      {"Utf8WithByteOrderMark", "\xEF\xBB\xBF" + Utf8(kWideDocument), kWideDocumentSwitches, ""},
      {"Utf8WithoutByteOrderMark", Utf8(kWideDocument), kWideDocumentSwitches, ""},
      {"Utf16LittleEndian", Utf16(kWideDocument, true), kWideDocumentSwitches, ""},
      {"Utf16BigEndian", Utf16(kWideDocument, false), kWideDocumentSwitches, ""},
      {"Utf32LittleEndian", Utf32(kWideDocument, true), kWideDocumentSwitches, ""},
      {"Utf32BigEndian", Utf32(kWideDocument, false), kWideDocumentSwitches, ""},
      // Without a mark the bytes are UTF-8, whatever they look like.
      {"Utf16WithoutByteOrderMark", Utf16(Config(U"0", U"0", U"0"), true).substr(2), kAllOn,
       "not well-formed (invalid token)"},
      {"Utf32SurrogateCodeUnit",
       Utf32(Config(U"0", U"0", U"0"), true) + std::string("\x00\xD8\x00\x00", 4), kAllOn,
       "invalid UTF-32 code unit 0x0000D800"},
      {"Utf32CodeUnitBeyondUnicode", Utf32(U"<a>", false) + std::string("\x00\x11\x00\x00", 4),
       kAllOn, "invalid UTF-32 code unit 0x00110000"},
      {"Utf32TruncatedCodeUnit", Utf32(Config(U"0", U"0", U"0"), false) + std::string(2, '\0'),
       kAllOn, "UTF-32 text ends inside a code unit"},
      // Three bytes of a unit left: still a cut unit, whatever a fourth byte would have made it.
      {"Utf32CodeUnitCutAfterThreeBytes",
       Utf32(Config(U"0", U"0", U"0"), false) + std::string("\x01\x00\x00", 3), kAllOn,
       "UTF-32 text ends inside a code unit"},
      // The last scalar values before and after the surrogates, and the last of Unicode, are
      // text; the last surrogate is not. The error names the unit as its four bytes give it.
      {"Utf32EdgesOfTheScalarValuesLittleEndian",
       Utf32(U"<!-- \uD7FF \uE000 \U0010FFFF -->" + Config(U"0", U"0", U"0"), true), kAllOff, ""},
      {"Utf32EdgesOfTheScalarValuesBigEndian",
       Utf32(U"<!-- \uD7FF \uE000 \U0010FFFF -->" + Config(U"0", U"0", U"0"), false), kAllOff, ""},
      {"Utf32LastSurrogate",
       Utf32(Config(U"0", U"0", U"0"), true) + std::string("\xFF\xDF\x00\x00", 4), kAllOn,
       "invalid UTF-32 code unit 0x0000DFFF"},
      {"Utf32LittleEndianUnitBeyondUnicode",
       Utf32(U"<a>", true) + std::string("\x00\x00\x11\x00", 4), kAllOn,
       "invalid UTF-32 code unit 0x00110000"},
      {"Utf32LittleEndianHighByte", Utf32(U"<a>", true) + std::string("\x00\x00\x00\x01", 4),
       kAllOn, "invalid UTF-32 code unit 0x01000000"},
      {"Utf32BigEndianHighByte", Utf32(U"<a>", false) + std::string("\x01\x00\x00\x00", 4), kAllOn,
       "invalid UTF-32 code unit 0x01000000"},
      // The encoding in the declaration is not consulted.
      {"DeclarationNamesUtf16",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + Utf8(Config(U"0", U"0", U"0")), kAllOff, ""},
      {"DeclarationNamesUnknownEncoding",
       "<?xml version=\"1.0\" encoding=\"x-unknown-8bit\"?>" + Utf8(Config(U"0", U"0", U"0")),
       kAllOff, ""},
      {"Utf16DeclarationNamesUtf8",
       Utf16(U"<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + Config(U"0", U"0", U"0"), false),
       kAllOff, ""},
      {"Utf16LittleEndianDeclarationNamesUtf8",
       Utf16(U"<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + Config(U"0", U"0", U"0"), true),
       kAllOff, ""},
      {"Latin1DeclarationIsNotConsulted",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<OrlaEcoSystemConfiguration>"
       "<Note>caf\xE9</Note></OrlaEcoSystemConfiguration>",
       kAllOn, "not well-formed (invalid token)"},
      {"CdataSection",
       Utf8(Config(U"<![CDATA[0]]>", U"<![CDATA[ 0]]>", U"0")),
       {false, true, false},
       ""},
      {"TextOfNestedElementsAndCommentsLeftOut",
       Utf8(Config(U"<Inner>0</Inner><!-- off -->", U"<!--0-->", U"<A>0</A><B>0</B>")),
       {false, true, true},
       ""},
      {"EntityAmplification", AmplificationDocument(), kAllOn, "amplification"},
      // The element depth is bounded: at the bound a file is read, one level deeper refused.
      {"NestedToTheDepthLimit", NestedDocument(256, "0"), {false, false, true}, ""},
      {"NestedBeyondTheDepthLimit", NestedDocument(257, "0"), kAllOn,
       "XmlSyntaxError: XML parse error at line 1, column 818: elements nested deeper than 256"},
      // The parser's memory is bounded by the file's size: 5,000 distinct names are read,
      // 300,000 (a 3 MB file) need more than 3 times the file plus 1 MiB.
      {"DistinctNamesWithinTheParserBudget", DistinctNamesDocument(5'000), kAllOff, ""},
      {"DistinctNamesBeyondTheParserBudget", DistinctNamesDocument(300'000), kAllOn,
       "ParserMemoryLimitError: the XML parser needs more than its "},
  };
}

class EcoSystemConfigurationTable : public EcoSystemConfigurationFileTest,
                                    public ::testing::WithParamInterface<FileCase> {};

TEST_P(EcoSystemConfigurationTable, ReadsSwitchesAndLogsOnlyMalformedFiles) {
  const FileCase& c = GetParam();
  if (c.file) {
    WriteConfig(*c.file);
  }

  EXPECT_EQ(LoadEcoSystemConfiguration(), c.expected);

  if (c.errorDetail.empty()) {
    EXPECT_TRUE(Messages().empty());
  } else {
    ExpectOneLoadError(c.errorDetail);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, EcoSystemConfigurationTable, ::testing::ValuesIn(FileCases()),
                         [](const auto& testInfo) { return testInfo.param.name; });

// --- What lies at the path, and how the path is found ---

TEST_F(EcoSystemConfigurationFileTest, ExternalEntitiesAndDtdsAreNeverFetched) {
  const std::filesystem::path zero = m_dir / "zero.txt";
  const std::filesystem::path dtd = m_dir / "zero.dtd";
  std::ofstream(zero) << "0";
  std::ofstream(dtd) << "<!ENTITY fromDtd \"0\">";
  // Fetching either file would turn the switch that uses it off.
  WriteConfig("<!DOCTYPE OrlaEcoSystemConfiguration SYSTEM \"file://" + dtd.string() +
              "\" [\n<!ENTITY fromFile SYSTEM \"file://" + zero.string() + "\">\n]>\n" +
              Utf8(Config(U"&fromFile;", U"&fromDtd;", U"0")));

  EXPECT_EQ(LoadEcoSystemConfiguration(), (EcoSystemSwitches{true, true, false}));
  EXPECT_TRUE(Messages().empty());
}

TEST_F(EcoSystemConfigurationFileTest, ADirectoryAtThePathIsSomethingThatCannotBeRead) {
  std::filesystem::create_directories(ConfigFile());

  EXPECT_EQ(LoadEcoSystemConfiguration(), kAllOn);
#if defined(_WIN32)
  ExpectOneLoadError("ConfigurationFileError: cannot open");  // a directory opens as no file
#else
  ExpectOneLoadError("ConfigurationFileError: cannot read");
  ExpectOneLoadError("not a regular file");
#endif
}

TEST_F(EcoSystemConfigurationFileTest, PathThatCannotBeResolvedIsLogged) {
#if defined(_WIN32)
  GTEST_SKIP() << "Wine makes no symbolic links, and no other path fails the status query there";
#endif
  std::filesystem::create_symlink(ConfigFile(), ConfigFile());  // a loop

  EXPECT_EQ(LoadEcoSystemConfiguration(), kAllOn);
  ExpectOneLoadError("ConfigurationFileError");
}

TEST_F(EcoSystemConfigurationFileTest, PathNotValidInTheThreadCodePageIsLogged) {
  // 0xFF is not valid text in ASCII or UTF-8, whichever the test process runs in.
  standins::host::SetStartupDir(m_dir.Text() + "/\xFF/");

  EXPECT_EQ(LoadEcoSystemConfiguration(), kAllOn);
  ExpectOneLoadError("Conversion from MultiByte to WideChar failed.");
}

// --- The single instance ---

// The instance takes each switch from its own group. It reads the file once per process, so
// each file is read in a child process that reports the three switches in its exit status.
class EcoSystemConfigurationInstanceDeathTest : public EcoSystemConfigurationFileTest {};

TEST_F(EcoSystemConfigurationInstanceDeathTest, EachSwitchComesFromItsOwnGroup) {
  const struct {
    const char* name;
    std::u32string_view esi;
    std::u32string_view upgrade;
    std::u32string_view catchAll;
    int expected;  // ESI 4, Upgrade 2, CatchAll 1
  } cases[] = {
      {"only ESI off", U"0", U"1", U"1", 2 | 1},
      {"only Upgrade off", U"1", U"0", U"1", 4 | 1},
      {"only CatchAll off", U"1", U"1", U"0", 4 | 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(Utf8(Config(c.esi, c.upgrade, c.catchAll)));
    EXPECT_EXIT(
        {
          const auto& configuration =
              EcoSystemConfiguration::OrlaEcoSystemConfiguration::Instance();
          _exit((configuration.EcoSystemEnableInESI() ? 4 : 0) |
                (configuration.EcoSystemEnableInUpgrade() ? 2 : 0) |
                (configuration.EcoSystemEnableInCatchAll() ? 1 : 0));
        },
        ::testing::ExitedWithCode(c.expected), "");
  }
}

TEST_F(EcoSystemConfigurationFileTest, WithoutAnAbsolutePathNothingIsReadFromTheCurrentDirectory) {
  // Files that would turn every switch off, where a relative path would find them.
  const std::string allOff = Utf8(Config(U"0", U"0", U"0"));
  std::filesystem::create_directory(m_dir / "relative");
  std::ofstream(m_dir / kConfigFileName) << allOff;
  std::ofstream(m_dir / "relative" / kConfigFileName) << allOff;
  const tandem_test::CurrentDirectoryScope inPlantedDirectory(m_dir.Path());
  for (const std::optional<std::string>& startupDir :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/")}) {
    SCOPED_TRACE(startupDir ? "\"" + *startupDir + "\"" : "no start-up directory");
    standins::host::SetStartupDir(startupDir);
    const std::size_t before = Messages().size();
    EXPECT_EQ(LoadEcoSystemConfiguration(), kAllOn);
    // One warning says why the file was not read.
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(messages.back(), tandem_test::Warning(u"Ecosystem configuration not read: its path "
                                                    u"is not a full path (no full start-up "
                                                    u"directory)"));
  }
}

// --- Only a regular file of a bounded size is read ---

// FIFOs and device files are POSIX things (a test of its own on Windows would find neither).
#if !defined(_WIN32)
TEST_F(EcoSystemConfigurationFileTest, AFifoAtThePathIsRefusedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo(ConfigFile().c_str(), 0600), 0);
  auto load = std::async(std::launch::async, [] { return LoadEcoSystemConfiguration(); });
  if (load.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the blocked reader go (it sees an empty file) before failing.
    const int writer = ::open(ConfigFile().c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    load.wait();
    FAIL() << "the load waited for a writer of the FIFO";
  }
  EXPECT_EQ(load.get(), kAllOn);
  ExpectOneLoadError("not a regular file");
}

TEST_F(EcoSystemConfigurationFileTest, ADeviceAtThePathIsRefused) {
  for (const char* device : {"/dev/null", "/dev/zero"}) {
    SCOPED_TRACE(device);
    standins::trace::Clear();
    std::filesystem::remove(ConfigFile());
    std::filesystem::create_symlink(device, ConfigFile());
    EXPECT_EQ(LoadEcoSystemConfiguration(), kAllOn);
    ExpectOneLoadError("not a regular file");
  }
}

TEST_F(EcoSystemConfigurationFileTest, AFileWhoseReadFailsIsLoggedWithTheSystemsReason) {
  // /proc/self/mem is a regular file whose read at offset 0 fails: nothing is mapped there.
  struct stat info {};
  if (::stat("/proc/self/mem", &info) != 0 || !S_ISREG(info.st_mode)) {
    GTEST_SKIP() << "no /proc/self/mem here";
  }
  std::filesystem::create_directories(ConfigFile().parent_path());
  std::filesystem::create_symlink("/proc/self/mem", ConfigFile());

  EXPECT_EQ(LoadEcoSystemConfiguration(), kAllOn);
  ExpectOneLoadError("ConfigurationFileError: cannot read");
  ExpectOneLoadError(std::generic_category().message(EIO));
}

#endif

#if defined(__linux__) && defined(__x86_64__)
// Whether descriptor `fd` of process `pid` is open on `file`.
bool DescriptorIsOpenOn(pid_t pid, unsigned long long fd, const std::filesystem::path& file) {
  struct stat open {};
  struct stat wanted {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  return ::stat(link.c_str(), &open) == 0 && ::stat(file.c_str(), &wanted) == 0 &&
         open.st_dev == wanted.st_dev && open.st_ino == wanted.st_ino;
}

// Runs `step` in a child process that is held, by tracing its system calls, at its first read
// of `file` (after the file's size was taken), while `change` changes the file. The child's
// exit status is the step's result; 80 when the child cannot be traced.
template <class Step, class Change>
int ExitStatusWithFileChangedBeforeItsFirstRead(const std::filesystem::path& file, Change change,
                                                Step step) {
  const pid_t child = fork();
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(80);
    raise(SIGSTOP);
    _exit(step());
  }
  if (child < 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  if (WIFSTOPPED(status)) {
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int signal = 0;
    for (;;) {
      if (ptrace(PTRACE_SYSCALL, child, nullptr, signal) != 0) break;
      signal = 0;
      if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) break;
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        signal = WSTOPSIG(status);  // a signal of the child's own: passed on
        continue;
      }
      user_regs_struct regs{};
      ptrace(PTRACE_GETREGS, child, nullptr, &regs);
      // At the entry of a call, before the kernel ran it, rax holds -ENOSYS.
      const bool entry = regs.rax == static_cast<unsigned long long>(-ENOSYS);
      if (entry && regs.orig_rax == SYS_read && DescriptorIsOpenOn(child, regs.rdi, file)) {
        change();
        ptrace(PTRACE_DETACH, child, nullptr, nullptr);
        if (waitpid(child, &status, 0) != child) return -1;
        break;
      }
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The load in the traced child: 0 when it gives `expected` and logs nothing, else 1, or 2 when
// it logs anything other than one error carrying `detail`.
int LoadGives(const EcoSystemSwitches& expected, std::string_view detail) {
  const EcoSystemSwitches read = LoadEcoSystemConfiguration();
  const auto messages = standins::trace::Captured();
  if (detail.empty()) return read == expected && messages.empty() ? 0 : 1;
  return read == kAllOn && messages.size() == 1 &&
                 standins::trace::ToUtf8(messages[0].text).find(detail) != std::string::npos
             ? 0
             : 2;
}

// A file that changes while it is read is read to its end, and the size limit holds for what
// is read, not for the size the file had when it was opened.
TEST_F(EcoSystemConfigurationFileTest, AFileThatGrowsAfterItsSizeWasTakenIsReadToItsEnd) {
  using EcoSystemConfiguration::kMaxConfigurationFileSize;
  const std::string document = Utf8(Config(U"0", U"0", U"0"));
  // Its last three bytes come only after the size was taken: without them the root element
  // is not closed.
  const std::string head = document.substr(0, document.size() - 3);
  const std::string tail = document.substr(head.size());
  auto append = [this](const std::string& bytes) {
    return [this, bytes] {
      std::ofstream out(ConfigFile(), std::ios::binary | std::ios::app);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
  };
  // An empty file is read as a file whose size reads as 0: to its end, up to the limit.
  auto padded = [&document](std::size_t size) {
    std::string bytes = document;
    bytes.resize(size, ' ');
    return bytes;
  };
  const struct {
    const char* name;
    std::string before;  // when the size is taken
    std::string added;   // before the first read
    std::string detail;  // empty: all off, no message
  } cases[] = {
      {"three bytes more", head, tail, ""},
      {"a byte more", document.substr(0, document.size() - 1), document.substr(document.size() - 1),
       ""},
      {"empty, then the document", "", document, ""},
      {"empty, then exactly the limit", "", padded(kMaxConfigurationFileSize), ""},
      {"empty, then a byte beyond the limit", "", padded(kMaxConfigurationFileSize + 1),
       "larger than 67108864 bytes"},
      {"a byte below the limit, then a byte beyond it", padded(kMaxConfigurationFileSize - 1), "  ",
       "larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.before);
    const std::string detail = c.detail;
    const int status = ExitStatusWithFileChangedBeforeItsFirstRead(
        ConfigFile(), append(c.added), [&detail] { return LoadGives(kAllOff, detail); });
    if (status == 80) GTEST_SKIP() << "this process may not trace its children";
    EXPECT_EQ(status, 0) << "1: not all off, or a message; 2: not the one error expected";
  }
}
#endif

TEST_F(EcoSystemConfigurationFileTest, AFileAboveTheSizeLimitIsRefusedUnread) {
  using EcoSystemConfiguration::kMaxConfigurationFileSize;
  // At the limit: read (a document padded with blanks to exactly the limit).
  std::string document = Utf8(Config(U"0", U"0", U"0"));
  document.resize(kMaxConfigurationFileSize, ' ');
  WriteConfig(document);
  document.clear();
  document.shrink_to_fit();
  EXPECT_EQ(LoadEcoSystemConfiguration(), kAllOff);
  EXPECT_TRUE(Messages().empty());

  // One byte more: refused before anything is read.
  std::filesystem::resize_file(ConfigFile(), kMaxConfigurationFileSize + 1);
  EXPECT_EQ(LoadEcoSystemConfiguration(), kAllOn);
  ExpectOneLoadError("larger than 67108864 bytes");
}

// --- Memory: a small multiple of the file's size, whatever the file holds ---

// The sanitizers reserve far more address space than a process uses, so no cap can hold there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TANDEM_NO_ADDRESS_SPACE_CAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TANDEM_NO_ADDRESS_SPACE_CAP 1
#endif
#endif

#if !defined(_WIN32) && !defined(TANDEM_NO_ADDRESS_SPACE_CAP)
// The address space the process has mapped now.
std::size_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Runs `step` in this process, which may then map at most `budget` bytes more than it has; for
// a child process, as the cap stays. The step's result (0: as expected), 90 when it raised and
// 91 when it ran out of memory.
template <class Step>
int ResultWithinBudget(std::size_t budget, Step step) {
  const std::size_t mapped = MappedBytes();
  const rlimit cap{mapped + budget, mapped + budget};
  if (mapped == 0 || setrlimit(RLIMIT_AS, &cap) != 0) return 91;
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return 91;
  } catch (...) {
    return 90;
  }
}

// Runs `step` in a child process within `budget` (ResultWithinBudget); the child's exit status
// is the result.
template <class Step>
int ExitStatusWithinBudget(std::size_t budget, Step step) {
  const pid_t child = fork();
  if (child == 0) {
    _exit(ResultWithinBudget(budget, step));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(EcoSystemConfigurationMemory, EntityExpansionAndNestingCostASmallMultipleOfTheFile) {
  // A 4 MiB file whose switch element holds 1.4 million references to an entity of 250 bytes:
  // 350 MB of text, below the parser's amplification limit.
  std::string amplified = "<!DOCTYPE OrlaEcoSystemConfiguration [<!ENTITY e \"" +
                          std::string(250, 'x') +
                          "\">]>"
                          "<OrlaEcoSystemConfiguration><ESISettings><EcoSystemEnabled>";
  while (amplified.size() < 4 * kMiB) amplified += "&e;";
  amplified +=
      "</EcoSystemEnabled></ESISettings><UpgradeSettings><EcoSystemEnabled>0</EcoSystemEnabled>"
      "</UpgradeSettings></OrlaEcoSystemConfiguration>";
  // Two million nested elements, 14 MB.
  std::string nested = "<OrlaEcoSystemConfiguration>";
  for (int level = 0; level < 2'000'000; ++level) nested += "<n>";

  const std::size_t budget = 4 * nested.size() + 32 * kMiB;
  EXPECT_EQ(ExitStatusWithinBudget(4 * amplified.size() + 32 * kMiB,
                                   [&] {
                                     return EcoSystemConfiguration::ParseEcoSystemConfiguration(
                                                amplified) == EcoSystemSwitches{true, false, true}
                                                ? 0
                                                : 1;
                                   }),
            0);
  EXPECT_EQ(ExitStatusWithinBudget(budget,
                                   [&] {
                                     try {
                                       EcoSystemConfiguration::ParseEcoSystemConfiguration(nested);
                                     } catch (const EcoSystemConfiguration::XmlSyntaxError& e) {
                                       return e.Reason() == "elements nested deeper than 256" ? 0
                                                                                              : 2;
                                     }
                                     return 1;
                                   }),
            0);
}

// --- Memory of the read, for documents from a small grammar ---

// How one generated document is made; its seed makes the same bytes again.
struct DocumentRecipe {
  uint64_t seed = 0;
  std::size_t size = 0;        // of its UTF-8 text, before encoding
  int encoding = 0;            // 0 UTF-8, 1 UTF-8 with a mark, 2/3 UTF-16 LE/BE, 4/5 UTF-32 LE/BE
  bool throughTheFile = true;  // LoadEcoSystemConfiguration; else ParseEcoSystemConfiguration
  int dominant = 0;            // the kind of item most of the body is made of
  bool distinctNames = true;   // element, attribute, prefix and target names never repeat
  std::size_t entities = 0;    // entities the internal subset declares
};

std::ostream& operator<<(std::ostream& os, const DocumentRecipe& r) {
  return os << "{seed " << r.seed << ", size " << r.size << ", encoding " << r.encoding
            << (r.throughTheFile ? ", through the file" : ", parsed from memory")
            << ", mostly kind " << r.dominant
            << (r.distinctNames ? ", distinct names" : ", repeated names") << ", " << r.entities
            << " entities}";
}

// Nested elements, attributes, namespace declarations, entity references, character data,
// CDATA sections, comments and processing instructions, in proportions the recipe sets.
std::string GeneratedDocument(const DocumentRecipe& r) {
  std::mt19937_64 random(r.seed);
  auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::size_t counter = 0;
  auto name = [&](const char* stem) {
    return std::string(stem) + std::to_string(r.distinctNames ? counter++ : below(4));
  };
  auto entity = [&] {
    return r.entities == 0 ? std::string("&amp;") : "&e" + std::to_string(below(r.entities)) + ";";
  };
  std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE OrlaEcoSystemConfiguration [\n";
  for (std::size_t i = 0; i < r.entities; ++i) {
    doc += "<!ENTITY e" + std::to_string(i) + " \"v&#xE9;" + std::string(below(40), 'x');
    // References between entities only in small documents: expanding them costs time.
    for (std::size_t k = r.size < kMiB ? below(4) : 0; i > 0 && k > 0; --k)
      doc += "&e" + std::to_string(below(i)) + ";";
    doc += "\">\n";
  }
  doc += "]>\n" + Utf8(Config(U"0", U"1", U"0"));
  doc.resize(doc.rfind("</OrlaEcoSystemConfiguration>"));
  std::vector<std::string> open;
  constexpr std::size_t kKinds = 9;
  while (doc.size() < r.size) {
    const std::size_t kind = below(8) != 0 ? static_cast<std::size_t>(r.dominant) : below(kKinds);
    switch (kind) {
      case 0:  // an element left open, closed later, or an empty one at the depth bound
        if (open.size() < 200) {
          open.push_back(name("e"));
          doc += "<" + open.back() + ">";
        } else {
          doc += "<" + name("e") + "/>";
        }
        break;
      case 1:  // the innermost open element closed, or an empty element
        if (!open.empty()) {
          doc += "</" + open.back() + ">";
          open.pop_back();
        } else {
          doc += "<" + name("e") + "/>";
        }
        break;
      case 2: {  // attributes, a few of their values with references
        doc += "<" + name("t");
        for (std::size_t i = 0, n = 1 + below(16); i < n; ++i) {
          doc += " " + (r.distinctNames ? name("a") : "a" + std::to_string(i)) + "=\"" +
                 (below(4) == 0 ? entity() : std::string()) + "\"";
        }
        doc += "/>";
        break;
      }
      case 3: {  // a namespace declaration, sometimes a default one and a prefixed attribute
        const std::string prefix = name("p");
        doc += "<" + prefix + ":n xmlns:" + prefix + "=\"u\"";
        if (below(4) == 0) {
          doc += " xmlns=\"d" + std::to_string(below(3)) + "\" " + prefix + ":x=\"\"";
        }
        doc += "/>";
        break;
      }
      case 4:
        doc += "text &lt; &#x20AC; " + std::string(below(60), 't');
        break;
      case 5:
        doc += "<![CDATA[<not markup> " + std::string(below(60), 'c') + "]]>";
        break;
      case 6:
        doc += "<!-- " + std::string(below(60), '-' + 1) + " -->";
        break;
      case 7:
        doc += "<?" + name("pi") + " data " + std::string(below(30), 'd') + "?>";
        break;
      case 8:
        doc += entity();
        break;
    }
  }
  for (; !open.empty(); open.pop_back()) doc += "</" + open.back() + ">";
  doc += "</OrlaEcoSystemConfiguration>\n";
  if (r.encoding < 2) return (r.encoding == 1 ? "\xEF\xBB\xBF" : "") + doc;
  // ASCII text: each byte becomes one code unit.
  const int unit = r.encoding < 4 ? 2 : 4;
  const bool littleEndian = r.encoding % 2 == 0;
  std::string out;
  out.reserve((doc.size() + 1) * static_cast<std::size_t>(unit));
  PutUnit(out, 0xFEFF, unit, littleEndian);
  for (char c : doc) PutUnit(out, static_cast<unsigned char>(c), unit, littleEndian);
  return out;
}

uint64_t EnvironmentNumber(const char* name, uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoull(value) : otherwise;
}

// A read holds at most 5 times the file's size plus 1 MiB, whatever the file holds: the child
// process may map no more than that beyond what it had, plus room for the test's own messages
// and the allocator's slack. Documents the parser cannot read within its budget end in the
// load error; none may run out of the capped address space.
TEST_F(EcoSystemConfigurationFileTest, ReadsOfGeneratedDocumentsStayWithinTheStatedMemory) {
  using EcoSystemConfiguration::kMaxConfigurationFileSize;
  const uint64_t seed = EnvironmentNumber("TANDEM_ECOSYSTEM_MEMORY_SEED", std::random_device()());
  const uint64_t runs = EnvironmentNumber("TANDEM_ECOSYSTEM_MEMORY_RUNS", 10);
  // Large documents take seconds each to parse: by default they reach 16 MiB; the limit itself
  // with TANDEM_ECOSYSTEM_MEMORY_LARGEST=67108864.
  const auto largestFile = static_cast<double>(std::min<uint64_t>(
      EnvironmentNumber("TANDEM_ECOSYSTEM_MEMORY_LARGEST", 16 * kMiB), kMaxConfigurationFileSize));
  std::cout << "seed " << seed << " (TANDEM_ECOSYSTEM_MEMORY_SEED replays it), " << runs
            << " documents (TANDEM_ECOSYSTEM_MEMORY_RUNS) of up to " << largestFile
            << " bytes (TANDEM_ECOSYSTEM_MEMORY_LARGEST)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  constexpr std::size_t kSlack = 8 * kMiB;
  for (uint64_t run = 0; run < runs; ++run) {
    DocumentRecipe r;
    r.seed = random();
    r.encoding = static_cast<int>(random() % 6);
    // Half the documents are small, half from 2 MiB up to the largest file the encoding makes.
    const double largest = std::max(4.0 * kMiB, largestFile /
                                                    (r.encoding < 2   ? 1.0
                                                     : r.encoding < 4 ? 2.0
                                                                      : 4.0) *
                                                    0.99);
    const double smallest = run % 2 == 0 ? 1024.0 : 2.0 * kMiB;
    const double top = run % 2 == 0 ? 1.0 * kMiB : largest;
    r.size = static_cast<std::size_t>(
        smallest * std::pow(top / smallest, std::uniform_real_distribution<double>(0, 1)(random)));
    r.throughTheFile = random() % 4 != 0;
    // Half the documents are mostly elements, attributes or namespace declarations, which cost
    // the parser the most for their size.
    r.dominant =
        static_cast<int>(random() % 2 == 0 ? std::array{0, 2, 3}[random() % 3] : random() % 9);
    r.distinctNames = random() % 4 != 0;
    r.entities = random() % 3 == 0 ? 0 : random() % 64;
    SCOPED_TRACE(::testing::PrintToString(r));

    std::string document = GeneratedDocument(r);
    ASSERT_LE(document.size(), kMaxConfigurationFileSize);
    const std::size_t bytes = document.size();
    const std::size_t cap = 5 * bytes + kMiB + kSlack;
    int status = 0;
    if (r.throughTheFile) {
      WriteConfig(document);
      document.clear();
      document.shrink_to_fit();
      status = ExitStatusWithinBudget(cap, [] {
        LoadEcoSystemConfiguration();
        const auto messages = standins::trace::Captured();
        // The cap reached: a C++ allocation failed, or one of the parser's own.
        for (const auto& message : messages) {
          const std::string text = standins::trace::ToUtf8(message.text);
          if (text.find("bad_alloc") != std::string::npos ||
              text.find("out of memory") != std::string::npos) {
            return 91;
          }
        }
        return messages.size() <= 1 ? 0 : 2;
      });
    } else {
      status = ExitStatusWithinBudget(cap, [&] {
        try {
          EcoSystemConfiguration::ParseEcoSystemConfiguration(document);
        } catch (const EcoSystemConfiguration::XmlSyntaxError& error) {
          return error.Reason() == "out of memory" ? 91 : 0;  // the parser reached the cap
        } catch (const TandemUtils::TandemError&) {
          // Malformed, or beyond the parser's budget: a load error like any other.
        }
        return 0;
      });
    }
    EXPECT_EQ(status, 0) << "a document of " << bytes << " bytes, within " << cap
                         << " bytes of address space (2: more than one message, 91: out of "
                            "memory)";
    if (status != 0) break;
  }
}

TEST_F(EcoSystemConfigurationFileTest, AFileThatReportsNoSizeIsReadOnlyUpToTheLimit) {
  // /proc/self/pagemap is a regular file of size 0 that reads as eight bytes for every page of
  // the address space: far more than the limit.
  std::filesystem::create_directories(ConfigFile().parent_path());
  std::filesystem::create_symlink("/proc/self/pagemap", ConfigFile());
  const int status =
      ExitStatusWithinBudget(3 * EcoSystemConfiguration::kMaxConfigurationFileSize + 32 * kMiB, [] {
        if (LoadEcoSystemConfiguration() != kAllOn) return 1;
        const auto messages = standins::trace::Captured();
        return messages.size() == 1 && standins::trace::ToUtf8(messages[0].text)
                                               .find(
                                                   "larger than 67108864 "
                                                   "bytes") != std::string::npos
                   ? 0
                   : 2;
      });
  EXPECT_EQ(status, 0) << "1: switches, 2: not the one size error, 91: out of memory";
}

// Runs `step` (its result its exit status, 0 as expected) in a new run of this test program,
// which GoogleTest's "threadsafe" death-test style starts and which runs only the current test
// up to here: its heap holds no free room left by the tests before it, which would let a read
// take memory without mapping any.
template <class Step>
void ExpectZeroInAFreshRun(Step step, const char* meaning) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(step()), ::testing::ExitedWithCode(0), "") << meaning;
  GTEST_FLAG_SET(death_test_style, style);
}

class EcoSystemConfigurationMemoryDeathTest : public EcoSystemConfigurationFileTest {};

TEST_F(EcoSystemConfigurationMemoryDeathTest, NoMemoryForTheFileIsLoggedAsNoMemory) {
  // 32 MiB of file where the process may map only 8 MiB more: the parser's buffer for it cannot
  // be had, which the load logs as what it is, not as a file that failed to read.
  WriteConfig("");
  std::filesystem::resize_file(ConfigFile(), 32 * kMiB);
  ExpectZeroInAFreshRun(
      [] {
        return ResultWithinBudget(8 * kMiB, [] {
          if (LoadEcoSystemConfiguration() != kAllOn) return 1;
          const auto messages = standins::trace::Captured();
          if (messages.size() != 1) return 2;
          const std::string text = standins::trace::ToUtf8(messages[0].text);
          return text.starts_with(kLoadErrorPrefix) && text.find("bad_alloc") != std::string::npos
                     ? 0
                     : 3;
        });
      },
      "1: switches, 2: not one message, 3: not an out-of-memory error");
}

// A UTF-32 document in memory whose UTF-8 text spends the parser's whole budget: the parse holds
// at most 4 times the document plus 1 MiB beside the caller's bytes (and the allocator's
// slack). Half its UTF-8 text is names of CJK characters, which spend the budget; the other
// half, text beyond the BMP, takes as many bytes in UTF-8 as in UTF-32. That text is just
// above 15 times a power of two bytes, where a string that grows by doubling holds almost
// twice it.
TEST(EcoSystemConfigurationMemory, AUtf32DocumentInMemoryThatSpendsTheParsersBudgetStaysWithin) {
  constexpr std::size_t kUtf8Size = std::size_t{15} << 22 | 4096;
  constexpr std::size_t kSlack = 8 * kMiB;
  ExpectZeroInAFreshRun(
      [] {
        // Each name: "<", eight characters of U+4E00 to U+4E3F (3 UTF-8 bytes each), "/>".
        constexpr std::size_t kNameUtf8 = 1 + 8 * 3 + 2;
        constexpr std::size_t kNameUnits = 1 + 8 + 2;
        const std::string_view root = "<OrlaEcoSystemConfiguration>";
        const std::size_t names = kUtf8Size / 2 / kNameUtf8;
        const std::size_t rest = kUtf8Size - 3 - root.size() - names * kNameUtf8;
        std::string document;
        document.reserve(4 * (1 + root.size() + names * kNameUnits + rest / 4 + rest % 4));
        PutUnit(document, 0xFEFF, 4, true);
        for (char c : root) PutUnit(document, static_cast<unsigned char>(c), 4, true);
        for (std::size_t i = 0; i < names; ++i) {
          PutUnit(document, '<', 4, true);
          for (int k = 0; k < 8; ++k) PutUnit(document, 0x4E00 + ((i >> (6 * k)) & 63), 4, true);
          PutUnit(document, '/', 4, true);
          PutUnit(document, '>', 4, true);
        }
        for (std::size_t i = 0; i < rest / 4; ++i) PutUnit(document, 0x1F600, 4, true);
        for (std::size_t i = 0; i < rest % 4; ++i) PutUnit(document, ' ', 4, true);
        return ResultWithinBudget(4 * document.size() + kMiB + kSlack, [&document] {
          try {
            EcoSystemConfiguration::ParseEcoSystemConfiguration(document);
          } catch (const EcoSystemConfiguration::ParserMemoryLimitError&) {
            return 0;
          } catch (const EcoSystemConfiguration::XmlSyntaxError& error) {
            return error.Reason() == "out of memory" ? 91 : 3;
          }
          return 1;
        });
      },
      "91: out of memory, 1: read within the parser's budget, 3: another error");
}

#if defined(__linux__) && defined(__x86_64__)
// Appends to `file` the bytes [from, to) of a document of distinct element names, in UTF-8 or
// in UTF-32 (LE, with its mark), made piece by piece so that no copy of it is held. Each name
// costs the parser many times its bytes, so a read ends at the parser's budget, with that
// budget spent.
void AppendDistinctNames(const std::filesystem::path& file, bool utf32, std::size_t from,
                         std::size_t to) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  std::size_t at = 0;  // bytes of the document made so far
  auto emit = [&](std::string_view bytes) {
    const std::size_t begin = std::max(at, from);
    const std::size_t end = std::min(at + bytes.size(), to);
    if (begin < end) {
      out.write(bytes.data() + (begin - at), static_cast<std::streamsize>(end - begin));
    }
    at += bytes.size();
  };
  std::string units;
  auto text = [&](std::string_view ascii) {
    if (!utf32) return emit(ascii);
    units.clear();
    for (char c : ascii) PutUnit(units, static_cast<unsigned char>(c), 4, true);
    emit(units);
  };
  if (utf32) {
    PutUnit(units, 0xFEFF, 4, true);
    emit(units);
  }
  text("<OrlaEcoSystemConfiguration>");
  // `text` moves `at` on.
  std::size_t i = 0;
  while (at < to) text("<n" + std::to_string(i++) + "/>");
}

bool ChildrenCanBeTraced() {
  const pid_t child = fork();
  if (child == 0) _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 80);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A read that spends the parser's whole budget stays within 5 times the file plus 1 MiB (and
// the allocator's slack), on each way the file's text reaches the parser: a file of a known
// size, one that grew after its size was taken, and one whose size read as 0. The size is just
// above a power of two, where every buffer that grows by doubling holds twice the text.
TEST_F(EcoSystemConfigurationMemoryDeathTest,
       ReadsThatSpendTheParsersWholeBudgetStayWithinTheStatedMemory) {
  if (!ChildrenCanBeTraced()) GTEST_SKIP() << "this process may not trace its children";
  constexpr std::size_t kSize = 32 * kMiB + 64 * 1024;
  constexpr std::size_t kSlack = 8 * kMiB;
  const struct {
    const char* name;
    bool utf32;
    std::size_t before;  // bytes in the file when its size is taken; the rest come before the
                         // first read
  } cases[] = {
      {"UTF-32, its size known", true, kSize},
      {"UTF-8, grown", false, kSize - 4},
      {"UTF-32, grown", true, kSize - 4},
      {"UTF-32, its size read as 0", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("");
    AppendDistinctNames(ConfigFile(), c.utf32, 0, c.before);
    const std::filesystem::path file = ConfigFile();
    ExpectZeroInAFreshRun(
        [&c, &file] {
          return ExitStatusWithFileChangedBeforeItsFirstRead(
              file, [&c, &file] { AppendDistinctNames(file, c.utf32, c.before, kSize); },
              [] {
                return ResultWithinBudget(5 * kSize + kMiB + kSlack, [] {
                  if (LoadEcoSystemConfiguration() != kAllOn) return 1;
                  const auto messages = standins::trace::Captured();
                  if (messages.size() != 1) return 2;
                  const std::string text = standins::trace::ToUtf8(messages[0].text);
                  if (text.find("bad_alloc") != std::string::npos ||
                      text.find("out of memory") != std::string::npos) {
                    return 91;
                  }
                  return text.find("ParserMemoryLimitError") != std::string::npos ? 0 : 3;
                });
              });
        },
        "91: out of memory, 1: switches, 2: not one message, 3: not the budget's error");
  }
}
#endif
#endif

// --- The reader's error carries the parser's own reason and position ---

TEST(EcoSystemConfigurationParse, SyntaxErrorCarriesReasonAndPosition) {
  try {
    EcoSystemConfiguration::ParseEcoSystemConfiguration("<a>\n  <b></a>");
    FAIL() << "a mismatched tag must raise";
  } catch (const EcoSystemConfiguration::XmlSyntaxError& error) {
    EXPECT_EQ(error.Reason(), "mismatched tag");
    EXPECT_EQ(error.Line(), 2u);
    EXPECT_EQ(error.Column(), 7u);
  }
}

// A zero byte is never well-formed UTF-8: in the first two bytes too, where the parser would
// take it for UTF-16, it is refused at its own place, as it is anywhere else.
TEST(EcoSystemConfigurationParse, ZeroByteIsRefusedWhereItStands) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view document;
    unsigned long line;
    unsigned long column;
  } cases[] = {
      {"\0<OrlaEcoSystemConfiguration/>"sv, 1, 0},
      {"<\0O\0r\0l\0a\0/\0>\0"sv, 1, 1},  // UTF-16LE without its mark
      {"\n\n\0<OrlaEcoSystemConfiguration/>"sv, 3, 0},
      {"<a>\0</a>"sv, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.document)));
    try {
      EcoSystemConfiguration::ParseEcoSystemConfiguration(c.document);
      ADD_FAILURE() << "a zero byte must raise";
    } catch (const EcoSystemConfiguration::XmlSyntaxError& error) {
      EXPECT_EQ(error.Reason(), "not well-formed (invalid token)");
      EXPECT_EQ(error.Line(), c.line);
      EXPECT_EQ(error.Column(), c.column);
    }
  }
}

// The bytes of a file, handed over in memory, give what the file gives: the same switches, or
// the error the load logs.
TEST(EcoSystemConfigurationParse, BytesInMemoryReadAsTheSameFileDoes) {
  for (const FileCase& c : FileCases()) {
    if (!c.file) continue;
    SCOPED_TRACE(c.name);
    std::optional<EcoSystemSwitches> read;
    std::string error;
    try {
      read = EcoSystemConfiguration::ParseEcoSystemConfiguration(*c.file);
    } catch (...) {
      error = standins::trace::ToUtf8(TandemUtils::DescribeCurrentError());
    }
    if (c.errorDetail.empty()) {
      EXPECT_EQ(read, c.expected) << error;
    } else {
      EXPECT_NE(error.find(c.errorDetail), std::string::npos)
          << "missing \"" << c.errorDetail << "\" in \"" << error << "\"";
    }
  }
}

}  // namespace
