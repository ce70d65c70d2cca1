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

#include "CallTraceFrames.h"
#include "ScratchDir.h"
#include "TandemUtils/ecosystem_config/OrlaEcoSystemConfiguration.h"
#include "standins/HostControl.h"
#include "standins/TraceControl.h"

namespace {

using tandem_test::Frame;
using tandem_test::FramesOf;
using tandem_test::FunctionsAt;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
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
