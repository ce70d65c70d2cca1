// Reading the call trace of an error description: its frame lines, and what addr2line makes of
// a frame's module and offset.
#pragma once

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tandem_test {

// One line of a call trace: "  #N MODULE(+0xOFFSET)", maybe followed by " SYMBOL+0xDELTA" (on
// Windows by " [0xADDRESS]").
struct Frame {
  std::string line;
  std::string module;
  std::string offset;  // empty when the line gives no offset in the module's file
};

inline std::vector<Frame> FramesOf(const std::string& description) {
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

// What `command` prints on its standard output (empty when it cannot run).
inline std::string OutputOf(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  return output;
}

// addr2line's function names for an offset in a module, innermost first.
inline std::string FunctionsAt(const std::string& module, const std::string& offset) {
  return OutputOf("addr2line -f -C -i -e '" + module + "' " + offset);
}

// The function that the code at an offset belongs to: of addr2line's functions the outermost,
// the one the others were inlined into.
inline std::string OutermostFunctionAt(const std::string& module, const std::string& offset) {
  std::istringstream lines(FunctionsAt(module, offset));
  std::string function;
  std::string location;
  std::string outermost;
  while (std::getline(lines, function) && std::getline(lines, location)) outermost = function;
  return outermost;
}

}  // namespace tandem_test
