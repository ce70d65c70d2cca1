// Stand-in trace logger: keeps every message with its level and forwards it to the sink.
#include "TandemUtils/platform/TraceMessage.h"

#include <mutex>

#include "standins/Support.h"
#include "standins/TraceControl.h"

namespace standins::trace {
namespace {

// Keeps trace messages in memory and passes them on. The three TraceMessage functions all go
// through Write, which checks the text for registered secrets, journals it, stores it and calls
// the sink. One mutex guards both message lists and the sink, and readers get copies.
struct State {
  std::mutex mutex;
  std::vector<Message> messages;
  std::vector<Message> leaks;
  Sink sink;
};

State& GetState() {
  static State state;
  return state;
}

void Write(Level level, const std::u16string& text) {
  Message message{level, text};
  const std::string utf8 = ToUtf8(text);
  // Checked once, at writing: a secret registered later does not mark earlier messages. Only the
  // journal text is withheld; the stored message and the sink get the full text.
  const bool leaks = SecretRegistry::Global().Contains(utf8);
  CallJournal::Global().Record("trace", LevelName(level), leaks ? "(withheld)" : utf8);
  Sink sink;
  {
    State& state = GetState();
    std::lock_guard lock(state.mutex);
    state.messages.push_back(message);
    if (leaks) state.leaks.push_back(message);
    // Copied under the lock and called after its release, so a sink may itself call Captured() or
    // SetSink() without locking the mutex twice.
    sink = state.sink;
  }
  if (sink) sink(message);
}

}  // namespace

std::vector<Message> Captured() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  return state.messages;
}

// Leaves the leaks in place, so clearing messages between steps does not hide one;
// ClearSecretLeaks() drops those.
void Clear() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  state.messages.clear();
}

std::vector<Message> SecretLeaks() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  return state.leaks;
}

void ClearSecretLeaks() {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  state.leaks.clear();
}

void SetSink(Sink sink) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  state.sink = std::move(sink);
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "Info";
    case Level::kWarning:
      return "Warning";
    case Level::kError:
      return "Error";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // The length test comes before text[i + 1] is read, so a high surrogate at the very end falls
    // through to the replacement branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D834 DD1E gives 0x10000 + 0xD000 + 0x11E = 0x1D11E. The extra
      // step of i keeps the low half from being read again as unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    // The value's size picks one to four bytes, the lead byte taking the top bits and each further
    // byte six: 0xE9 becomes C3 A9, and 0x1D11E becomes F0 9D 84 9E.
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

std::string Format(const Message& message) {
  return std::string("[") + LevelName(message.level) + "] " + ToUtf8(message.text);
}

}  // namespace standins::trace

void TraceMessage::Info(const std::u16string& text) {
  standins::trace::Write(standins::trace::Level::kInfo, text);
}
void TraceMessage::Warning(const std::u16string& text) {
  standins::trace::Write(standins::trace::Level::kWarning, text);
}
void TraceMessage::Error(const std::u16string& text) {
  standins::trace::Write(standins::trace::Level::kError, text);
}
