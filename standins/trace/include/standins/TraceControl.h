// Control of the stand-in trace logger: every message is kept, in order, with its level, and is
// also handed to an optional sink (the simulator prints through one).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace standins::trace {

enum class Level { kInfo, kWarning, kError };

struct Message {
  Level level;
  std::u16string text;
  bool operator==(const Message&) const = default;
};

using Sink = std::function<void(const Message&)>;

// Messages written since the last Clear(), in order.
std::vector<Message> Captured();
void Clear();
// Every later message is also handed to `sink`; an empty sink removes it.
void SetSink(Sink sink);

// Messages that contained a value of standins::SecretRegistry when they were written, since the
// last ClearSecretLeaks() (only their count and level are meant to be reported).
std::vector<Message> SecretLeaks();
void ClearSecretLeaks();

// "Info", "Warning" or "Error".
const char* LevelName(Level level);
// UTF-16 to UTF-8, for printing; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(const std::u16string& text);
// "[Level] text" in UTF-8.
std::string Format(const Message& message);

}  // namespace standins::trace
