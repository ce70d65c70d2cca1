// Reading the ecosystem configuration from files of 1 KB, 100 KB and 10 MB. Two pairs:
//  - parse: the reader turning the file's bytes into the switches, beside expat parsing the
//    same bytes with empty handlers;
//  - load: the whole read through the host (path, file, parse), beside the same host calls,
//    the path's conversion, reading the file into expat's buffer and the empty-handler parse
//    done directly.
// Peers, what a caller would use instead: raw expat (the floors themselves) and libxml2's SAX
// parser with empty handlers, both conforming; pugixml and tinyxml2 as speed references only
// (they accept documents that are not well-formed).
// The peak memory of reading the 10 MB file is measured on the heap (counting allocator) and as
// resident memory in a fresh process.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tinyxml2.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TandemUtils/ecosystem_config/EcoSystemConfigurationReader.h"
#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/platform/DBManager.h"
#include "TandemUtils/platform/HostEnvironment.h"
#include "standins/HostControl.h"
#include "support/BenchSupport.h"

extern char** environ;

namespace {

using EcoSystemConfiguration::EcoSystemSwitches;

constexpr char kConfigFileName[] = "Components\\OrlaEcoSystem\\OrlaEcoSystemConfiguration.xml";
constexpr XML_Char kNamespaceSeparator = '\x01';
constexpr std::size_t kSizes[] = {1024, 100 * 1024, 10 * 1024 * 1024};
const EcoSystemSwitches kExpectedSwitches{false, true, false};

// A configuration document of exactly `bytes` bytes: the three groups first (ESI and CatchAll
// off), then component entries with attributes, nested elements and text that the reader has
// to walk past, then spaces up to the size.
std::string MakeConfiguration(std::size_t bytes) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<OrlaEcoSystemConfiguration>\n"
      "  <ESISettings><EcoSystemEnabled>0</EcoSystemEnabled></ESISettings>\n"
      "  <UpgradeSettings><EcoSystemEnabled>1</EcoSystemEnabled></UpgradeSettings>\n"
      "  <CatchAllSettings><EcoSystemEnabled>0</EcoSystemEnabled></CatchAllSettings>\n"
      "  <Components>\n";
  const std::string closing = "  </Components>\n</OrlaEcoSystemConfiguration>\n";
  for (int id = 1;; ++id) {
    const std::string entry =
        "    <Component id=\"" + std::to_string(id) +
        "\" kind=\"service\">\n"
        "      <Name>Component " +
        std::to_string(id) +
        "</Name>\n"
        "      <Setting key=\"Timeout\">30</Setting>\n"
        "      <Description>Keeps the company file and the service in step &amp; reports "
        "what it did.</Description>\n"
        "    </Component>\n";
    if (text.size() + entry.size() + closing.size() > bytes) break;
    text += entry;
  }
  text += closing;
  if (text.size() > bytes) throw std::logic_error("configuration too large for its size");
  text.insert(text.size() - closing.size(), bytes - text.size(), ' ');
  return text;
}

std::string SizeLabel(std::size_t bytes) {
  if (bytes >= 1024 * 1024) return std::to_string(bytes / (1024 * 1024)) + "MB";
  return std::to_string(bytes / 1024) + "KB";
}

// One start-up directory per size, each holding its configuration file.
struct Fixture {
  tandem_bench::TempDir root;
  std::vector<std::string> documents;    // by index of kSizes
  std::vector<std::string> startupDirs;  // with the trailing separator the host gives

  Fixture() {
    for (std::size_t i = 0; i < std::size(kSizes); ++i) {
      documents.push_back(MakeConfiguration(kSizes[i]));
      const auto dir = root.Path() / SizeLabel(kSizes[i]);
      std::filesystem::create_directories(dir);
      std::ofstream(dir / kConfigFileName, std::ios::binary) << documents.back();
      startupDirs.push_back(dir.string() + "/");
    }
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// The host with its start-up directory set to the one of `sizeIndex`.
void PrepareHost(std::size_t sizeIndex) {
  tandem_bench::ResetStandins();
  standins::host::SetStartupDir(TheFixture().startupDirs[sizeIndex]);
}

void XMLCALL EmptyStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL EmptyEnd(void*, const XML_Char*) {}
void XMLCALL EmptyText(void*, const XML_Char*, int) {}

// The floor's parse: expat over the bytes with handlers that do nothing. False when the
// document is not well-formed.
bool ParseWithEmptyHandlers(const char* bytes, std::size_t size) {
  XML_Parser parser = XML_ParserCreateNS("UTF-8", kNamespaceSeparator);
  XML_SetElementHandler(parser, EmptyStart, EmptyEnd);
  XML_SetCharacterDataHandler(parser, EmptyText);
  const bool ok = XML_Parse(parser, bytes, static_cast<int>(size), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// libxml2's SAX parser over the bytes with handlers that do nothing, namespaces resolved (SAX2),
// nothing fetched. False when the document is not well-formed.
void EmptyStartNs(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int,
                  int, const xmlChar**) {}
void EmptyEndNs(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void EmptyCharacters(void*, const xmlChar*, int) {}
void QuietError(void*, const char*, ...) {}

bool ParseWithLibxml2(const char* bytes, std::size_t size) {
  xmlSAXHandler handler{};
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = EmptyStartNs;
  handler.endElementNs = EmptyEndNs;
  handler.characters = EmptyCharacters;
  handler.error = QuietError;
  handler.fatalError = QuietError;
  return xmlSAXUserParseMemory(&handler, nullptr, bytes, static_cast<int>(size)) == 0;
}

bool ParseWithPugixml(const char* bytes, std::size_t size) {
  pugi::xml_document document;
  return static_cast<bool>(document.load_buffer(bytes, size));
}

bool ParseWithTinyxml2(const char* bytes, std::size_t size) {
  tinyxml2::XMLDocument document;
  return document.Parse(bytes, size) == tinyxml2::XML_SUCCESS;
}

// A parse of the document by the floor (expat with empty handlers) or a peer.
template <bool (*Parse)(const char*, std::size_t)>
void ParsePeer(benchmark::State& state, std::size_t sizeIndex) {
  const std::string& document = TheFixture().documents[sizeIndex];
  if (!Parse(document.data(), document.size())) {
    state.SkipWithError("the parser rejected the document");
    return;
  }
  tandem_bench::Loop(
      state, [&] { benchmark::DoNotOptimize(Parse(document.data(), document.size())); }, false);
  tandem_bench::ReportHeapPerRun(
      state, [&] { Parse(document.data(), document.size()); }, 2);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}

void ParseLibrary(benchmark::State& state, std::size_t sizeIndex) {
  const std::string& document = TheFixture().documents[sizeIndex];
  if (EcoSystemConfiguration::ParseEcoSystemConfiguration(document) != kExpectedSwitches) {
    state.SkipWithError("the reader gave other switches");
    return;
  }
  tandem_bench::Loop(
      state,
      [&] {
        benchmark::DoNotOptimize(EcoSystemConfiguration::ParseEcoSystemConfiguration(document));
      },
      false);
  tandem_bench::ReportHeapPerRun(
      state, [&] { EcoSystemConfiguration::ParseEcoSystemConfiguration(document); }, 2);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}

void LoadLibrary(benchmark::State& state, std::size_t sizeIndex) {
  PrepareHost(sizeIndex);
  if (EcoSystemConfiguration::LoadEcoSystemConfiguration() != kExpectedSwitches) {
    state.SkipWithError("the load gave other switches");
    return;
  }
  tandem_bench::Loop(state, [] {
    benchmark::DoNotOptimize(EcoSystemConfiguration::LoadEcoSystemConfiguration());
  });
  tandem_bench::ReportHeapPerRun(
      state, [] { EcoSystemConfiguration::LoadEcoSystemConfiguration(); }, 2);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * TheFixture().documents[sizeIndex].size()));
}

// What a load has to do, done directly: borrow the file manager (the retriever), ask for the
// start-up directory, convert the path to UTF-16 (in the thread's code page, as the library
// converts it), look for the file, read it and parse it: with expat, read straight into the
// parser's own buffer; with libxml2, read into a buffer of the load's own (it parses from there).
enum class Parser { kExpat, kLibxml2 };

class DirectLoad {
 public:
  explicit DirectLoad(Parser parser = Parser::kExpat) : m_parser(parser) {}

  bool Run() {
    benchmark::DoNotOptimize(DBManager::GetActiveFileMgr());
    const char* startupDir = GetStartupDir();
    m_path = startupDir != nullptr ? startupDir : "";
    m_path += kConfigFileName;
    benchmark::DoNotOptimize(m_text.Wide(m_path));
    struct stat status {};
    if (stat(m_path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto size = static_cast<std::size_t>(status.st_size);
    bool ok;
    if (m_parser == Parser::kExpat) {
      XML_Parser parser = XML_ParserCreateNS("UTF-8", kNamespaceSeparator);
      XML_SetElementHandler(parser, EmptyStart, EmptyEnd);
      XML_SetCharacterDataHandler(parser, EmptyText);
      void* buffer = XML_GetBuffer(parser, static_cast<int>(size));
      ok = buffer != nullptr && ReadAll(fd, static_cast<char*>(buffer), size) &&
           XML_ParseBuffer(parser, static_cast<int>(size), XML_TRUE) == XML_STATUS_OK;
      XML_ParserFree(parser);
    } else {
      std::vector<char> bytes(size);
      ok = ReadAll(fd, bytes.data(), size) && ParseWithLibxml2(bytes.data(), size);
    }
    close(fd);
    return ok;
  }

 private:
  static bool ReadAll(int fd, char* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t got = read(fd, into + done, size - done);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  Parser m_parser;
  tandem_bench::FloorText m_text;
  std::string m_path;
};

void LoadFloor(benchmark::State& state, std::size_t sizeIndex) {
  PrepareHost(sizeIndex);
  DirectLoad load;
  if (!load.Run()) {
    state.SkipWithError("the direct load failed");
    return;
  }
  if (!tandem_bench::SameCalls(
          state, [sizeIndex] { PrepareHost(sizeIndex); },
          [] { EcoSystemConfiguration::LoadEcoSystemConfiguration(); }, [&] { load.Run(); })) {
    return;
  }
  tandem_bench::Loop(state, [&] { benchmark::DoNotOptimize(load.Run()); });
  tandem_bench::ReportHeapPerRun(
      state, [&] { load.Run(); }, 2);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * TheFixture().documents[sizeIndex].size()));
}

void LoadLibxml2(benchmark::State& state, std::size_t sizeIndex) {
  PrepareHost(sizeIndex);
  DirectLoad load(Parser::kLibxml2);
  if (!load.Run()) {
    state.SkipWithError("the load through libxml2 failed");
    return;
  }
  tandem_bench::Loop(state, [&] { benchmark::DoNotOptimize(load.Run()); });
  tandem_bench::ReportHeapPerRun(
      state, [&] { load.Run(); }, 2);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * TheFixture().documents[sizeIndex].size()));
}

// Resident memory of this process from /proc/self/status ("VmRSS", "VmHWM"), in bytes.
long StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::strtol(line.c_str() + prefix.size(), nullptr, 10) * 1024;
    }
  }
  return -1;
}

// In a fresh process: the highest resident memory above the level before one read of the
// configuration in `startupDir`, for the library's load ("library") or the direct one.
int MeasurePeakResident(const std::string& which, const std::string& startupDir) {
  tandem_bench::ResetStandins();
  standins::host::SetStartupDir(startupDir);
  DirectLoad direct;
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // resets the high-water mark to the current resident size
  }
  const long before = StatusBytes("VmRSS");
  bool ok;
  if (which == "library") {
    ok = EcoSystemConfiguration::LoadEcoSystemConfiguration() == kExpectedSwitches;
  } else {
    ok = direct.Run();
  }
  const long peak = StatusBytes("VmHWM");
  if (!ok || before < 0 || peak < 0) return 1;
  std::printf("%ld\n", peak - before);
  return 0;
}

// Runs this program again as `--tandem-peak-resident WHICH DIR` and answers what it printed.
long PeakResidentInFreshProcess(const char* which, const std::string& startupDir) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::string self = "/proc/self/exe";
  std::string flag = "--tandem-peak-resident";
  std::string whichArg = which;
  std::string dirArg = startupDir;
  char* argv[] = {self.data(), flag.data(), whichArg.data(), dirArg.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string output;
  char buffer[64];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return std::strtol(output.c_str(), nullptr, 10);
}

std::string Megabytes(long bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--tandem-peak-resident") {
    return MeasurePeakResident(argv[2], argv[3]);
  }

  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    const std::string size = SizeLabel(kSizes[i]);
    const int countedRuns = kSizes[i] <= 1024 ? 64 : kSizes[i] <= 100 * 1024 ? 16 : 2;
    tandem_bench::Register("config.parse/" + size + "/library", countedRuns, ParseLibrary, i);
    tandem_bench::Register("config.parse/" + size + "/floor", countedRuns,
                           ParsePeer<ParseWithEmptyHandlers>, i);
    tandem_bench::Register("config.load/" + size + "/library", countedRuns, LoadLibrary, i);
    tandem_bench::Register("config.load/" + size + "/floor", countedRuns, LoadFloor, i);
    tandem_bench::Register("config.parse/" + size + "/peer-expat", countedRuns,
                           ParsePeer<ParseWithEmptyHandlers>, i);
    tandem_bench::Register("config.parse/" + size + "/peer-libxml2", countedRuns,
                           ParsePeer<ParseWithLibxml2>, i);
    tandem_bench::Register("config.parse/" + size + "/reference-pugixml", countedRuns,
                           ParsePeer<ParseWithPugixml>, i);
    tandem_bench::Register("config.parse/" + size + "/reference-tinyxml2", countedRuns,
                           ParsePeer<ParseWithTinyxml2>, i);
    tandem_bench::Register("config.load/" + size + "/peer-expat", countedRuns, LoadFloor, i);
    tandem_bench::Register("config.load/" + size + "/peer-libxml2", countedRuns, LoadLibxml2, i);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The largest file's peak memory, each measured in a process of its own (not while
  // instructions are counted: those runs take only the benchmarks' own figures).
  if (tandem_bench::CountingInstructions()) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  const std::size_t largest = std::size(kSizes) - 1;
  const std::string& dir = TheFixture().startupDirs[largest];
  const long libraryPeak = PeakResidentInFreshProcess("library", dir);
  const long floorPeak = PeakResidentInFreshProcess("floor", dir);
  benchmark::AddCustomContext("tandem_config_file_size",
                              Megabytes(static_cast<long>(kSizes[largest])));
  benchmark::AddCustomContext("tandem_config_peak_resident_library",
                              libraryPeak < 0 ? "not measured" : Megabytes(libraryPeak));
  benchmark::AddCustomContext("tandem_config_peak_resident_floor",
                              floorPeak < 0 ? "not measured" : Megabytes(floorPeak));
  {
    tandem_bench::ResetStandins();
    standins::host::SetStartupDir(dir);
    tandem_bench::HeapCounting counting;
    EcoSystemConfiguration::LoadEcoSystemConfiguration();
    benchmark::AddCustomContext("tandem_config_peak_heap_library",
                                Megabytes(static_cast<long>(counting.Stop().peakBytes)));
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
