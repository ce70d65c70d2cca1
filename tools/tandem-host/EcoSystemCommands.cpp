// Script commands of the ecosystem configuration: write a configuration file where the host
// looks for it, and show the three switches of the single instance. The instance reads the
// file once per process, so a script sees the file as it was at the first `ecosystem-show`.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Simulator.h"
#include "TandemUtils/ecosystem_config/OrlaEcoSystemConfiguration.h"
#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/support/FileSystemPath.h"
#include "standins/HostControl.h"

namespace tandem_host {
namespace {

using EcoSystemConfiguration::OrlaEcoSystemConfiguration;

constexpr char kStartupFolder[] = "startup";

// The configuration path exactly as the library builds it from the host's start-up directory.
std::string ConfigurationPath() {
  return DataSyncUtils::CompanyInformationRetriever().GetEcoSystemConfigurationFilePath();
}

// One settings group; an absent text leaves the group out.
std::string Group(const char* name, const Arg& value) {
  if (value.absent) {
    return "";
  }
  return std::string("  <") + name + "><EcoSystemEnabled>" + value.text + "</EcoSystemEnabled></" +
         name + ">\n";
}

// Makes startup/ of the state folder the host's start-up directory and writes `bytes` as the
// configuration file there, at the path the library builds.
void WriteConfiguration(Session& s, const std::string& command, const std::string& bytes) {
  const std::filesystem::path folder = s.StateDir() / kStartupFolder;
  CreatePrivateDirectories(folder);
  standins::host::SetStartupDir(HostPath(folder) + "/");
  s.Print("host: start-up directory " + Utf8Of(folder) + "/");
  ReportCallerErrors(s, command, [&] {
    const std::string path = ConfigurationPath();
    // The path names sub-folders on Windows (one file name with backslashes on POSIX).
    const std::filesystem::path file = TandemUtils::FileSystemPathOf(path);
    CreatePrivateDirectories(file.parent_path());
    WritePrivateFile(file, bytes);
    s.Print("ecosystem: configuration file written (" + std::to_string(bytes.size()) +
            " bytes): " + Printable(path));
  });
}

void WriteFile(Session& s, const Args& a) {
  WriteConfiguration(s, "ecosystem-file",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OrlaEcoSystemConfiguration>\n" +
                         Group("ESISettings", a[0]) + Group("UpgradeSettings", a[1]) +
                         Group("CatchAllSettings", a[2]) + "</OrlaEcoSystemConfiguration>\n");
}

void PutUnit(std::string& out, char32_t unit, int bytes, bool bigEndian) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
    out += static_cast<char>((unit >> shift) & 0xFF);
  }
}

// `text` (the script's UTF-8) in the encoding `encodingArg` names, with its byte-order mark
// when `mark` is set.
std::string Encode(const Arg& encodingArg, bool mark, const std::string& text) {
  const std::string& encoding = encodingArg.text;
  const std::u32string points = CodePoints(text);
  std::string out;
  if (encoding == "utf-8") {
    if (mark) out = "\xEF\xBB\xBF";
    return out + text;
  }
  if (encoding == "latin-1") {
    if (mark) throw ScriptError("latin-1 has no byte-order mark");
    for (char32_t c : points) {
      if (c > 0xFF) throw ScriptError("the text holds a character latin-1 cannot write");
      out += static_cast<char>(c);
    }
    return out;
  }
  const bool bigEndian = encoding.size() > 2 && encoding.compare(encoding.size() - 2, 2, "be") == 0;
  const int unitBytes = encoding.rfind("utf-16", 0) == 0 ? 2 : 4;
  if ((encoding != "utf-16le" && encoding != "utf-16be" && encoding != "utf-32le" &&
       encoding != "utf-32be")) {
    throw ScriptError("expected utf-8, utf-16le, utf-16be, utf-32le, utf-32be or latin-1, got " +
                      Mention(encodingArg));
  }
  if (mark) PutUnit(out, 0xFEFF, unitBytes, bigEndian);
  for (char32_t c : points) {
    if (unitBytes == 2 && c >= 0x10000) {
      PutUnit(out, 0xD800 + ((c - 0x10000) >> 10), 2, bigEndian);
      PutUnit(out, 0xDC00 + ((c - 0x10000) & 0x3FF), 2, bigEndian);
    } else {
      PutUnit(out, c, unitBytes, bigEndian);
    }
  }
  return out;
}

void WriteEncoded(Session& s, const Args& a) {
  bool mark = false;
  if (a[1].text == "bom") {
    mark = true;
  } else if (a[1].text != "nobom") {
    throw ScriptError("expected bom or nobom, got " + Mention(a[1]));
  }
  WriteConfiguration(s, "ecosystem-write", Encode(a[0], mark, a[2].text));
}

// Copies a file byte for byte; a relative path is taken beside the script.
void CopyFile(Session& s, const Args& a) {
  std::filesystem::path source = PathOf(a[0].text);
  if (source.is_relative()) {
    if (s.ScriptDir().empty()) {
      throw ScriptError("a relative path needs a script file: " +
                        (a[0].secret ? Mention(a[0]) : a[0].text));
    }
    source = s.ScriptDir() / source;
  }
  std::ifstream in(source, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) throw ScriptError("cannot read " + Utf8Of(source));
  WriteConfiguration(s, "ecosystem-copy", bytes.str());
}

void Show(Session& s, const Args&) {
  ReportCallerErrors(s, "ecosystem-show", [&] {
    static bool read = false;
    if (!read) {
      s.Print("ecosystem: reading " + Printable(ConfigurationPath()));
    } else {
      s.Print("ecosystem: switches were read earlier in this process; the file is not read again");
    }
    read = true;
    const OrlaEcoSystemConfiguration& configuration = OrlaEcoSystemConfiguration::Instance();
    auto onOff = [](bool on) { return std::string(on ? "on" : "off"); };
    s.Print("ecosystem: EcoSystemEnableInESI " + onOff(configuration.EcoSystemEnableInESI()));
    s.Print("ecosystem: EcoSystemEnableInUpgrade " +
            onOff(configuration.EcoSystemEnableInUpgrade()));
    s.Print("ecosystem: EcoSystemEnableInCatchAll " +
            onOff(configuration.EcoSystemEnableInCatchAll()));
  });
}

const CommandRegistrar kRegistrar(
    70, "Ecosystem configuration",
    "Shows: the three switches read once per process from the configuration file; no error is "
    "expected.",
    R"(ecosystem-file 0 1 @none
ecosystem-show
ecosystem-file 1 0 0
ecosystem-show
)",
    {
        {"ecosystem-file", "ecosystem-file ESI|@none UPGRADE|@none CATCHALL|@none",
         "writes the ecosystem configuration file with these element texts (@none leaves a "
         "group out) in startup/ of the state folder, and makes that the host's start-up "
         "directory",
         3, 3, WriteFile},
        {"ecosystem-write", "ecosystem-write ENCODING bom|nobom TEXT",
         "writes TEXT as the whole configuration file in utf-8, utf-16le, utf-16be, utf-32le, "
         "utf-32be or latin-1, with or without a byte-order mark, where ecosystem-file writes",
         3, 3, WriteEncoded},
        {"ecosystem-copy", "ecosystem-copy FILE",
         "copies FILE (a relative path lies beside the script) byte for byte as the configuration "
         "file, where ecosystem-file writes",
         1, 1, CopyFile},
        {"ecosystem-show", "ecosystem-show",
         "OrlaEcoSystemConfiguration::Instance: the three switches (the file is read at the "
         "first call only)",
         0, 0, Show},
    });

}  // namespace
}  // namespace tandem_host
