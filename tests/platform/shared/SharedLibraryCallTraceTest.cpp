// The shared library as a host loads it: the call trace of an error raised inside it names the
// library's own file for the library's frames, at offsets that addr2line resolves to the
// library's functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "TandemUtils/ecosystem_config/OrlaEcoSystemConfiguration.h"
#include "standins/HostControl.h"
#include "standins/TraceControl.h"

namespace {

// One line of a call trace: "  #N MODULE(+0xOFFSET)", maybe followed by " SYMBOL+0xDELTA".
struct Frame {
  std::string line;
  std::string module;
  std::string offset;  // empty when the line gives no offset in the module's file
};

std::vector<Frame> FramesOf(const std::string& description) {
  std::vector<Frame> frames;
  std::istringstream lines(description);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("  #", 0) != 0) continue;
    Frame frame{line, {}, {}};
    const std::size_t start = line.find(' ', 3) + 1;
    const std::size_t open = line.find("(+0x", start);
    const std::size_t close = line.find(')', open);
    if (open != std::string::npos && close != std::string::npos) {
      frame.offset = line.substr(open + 2, close - open - 2);
    }
    frame.module =
        line.substr(start, (open != std::string::npos ? open : line.find('(', start)) - start);
    frames.push_back(frame);
  }
  return frames;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// addr2line's function names for an offset in a module (empty when it cannot run).
std::string FunctionsAt(const std::string& module, const std::string& offset) {
  const std::string command = "addr2line -f -C -i -e '" + module + "' " + offset;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  return output;
}

TEST(SharedLibraryCallTrace, FramesInsideTheLibraryNameItsFileAndResolveToItsFunctions) {
  standins::host::Reset();
  standins::trace::Clear();
  tandem_test::ScratchDir startup("tandem-shared-trace");
  std::ofstream(startup / "Components\\OrlaEcoSystem\\OrlaEcoSystemConfiguration.xml")
      << "<OrlaEcoSystemConfiguration><Open></OrlaEcoSystemConfiguration>";
  standins::host::SetStartupDir(startup.Text() + "/");

  EcoSystemConfiguration::OrlaEcoSystemConfiguration::Instance();

  const auto messages = standins::trace::Captured();
  ASSERT_EQ(messages.size(), 1u);
  const std::string description = standins::trace::ToUtf8(messages[0].text);
  ASSERT_EQ(description.rfind("Error in loading ecosystem configuration: ", 0), 0u) << description;

  std::vector<Frame> libraryFrames;
  for (const Frame& frame : FramesOf(description)) {
    if (EndsWith(frame.module, "/" TANDEM_LIBRARY_SONAME)) libraryFrames.push_back(frame);
  }
  ASSERT_FALSE(libraryFrames.empty()) << description;

  // Each of the library's frames gives an offset in the library's file, and together they
  // lead back to the reader's functions.
  std::string functions;
  for (const Frame& frame : libraryFrames) {
    EXPECT_FALSE(frame.offset.empty()) << "no offset in the file: " << frame.line;
    if (!frame.offset.empty()) functions += FunctionsAt(frame.module, frame.offset);
  }
  EXPECT_NE(functions.find("EcoSystemConfiguration::LoadEcoSystemConfiguration()"),
            std::string::npos)
      << functions;
  EXPECT_NE(functions.find("EcoSystemConfiguration::OrlaEcoSystemConfiguration::"
                           "OrlaEcoSystemConfiguration()"),
            std::string::npos)
      << functions;
}

}  // namespace
