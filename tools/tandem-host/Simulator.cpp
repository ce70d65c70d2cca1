// The host simulator: one process that plays the host, drives the library and its stand-ins,
// and prints every trace message as "[Level] text". It runs host-session scripts and a built-in
// demonstration made of the demo sections that the features register.
#include "Simulator.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "TandemUtils/support/ErrorDescription.h"
#include "standins/HostControl.h"
#include "standins/SyncClientControl.h"
#include "standins/TraceControl.h"

namespace tandem_host {
namespace {

struct Registry {
  std::map<std::string, Command> commands;
  std::vector<std::tuple<int, std::string, std::string>> demo;
  std::vector<std::function<void(Session&)>> startupHooks;
};

Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

// Splits a script line into words: blanks separate, "..." keeps blanks (with \" and \\),
// # starts a comment outside quotes.
std::vector<std::pair<std::string, bool>> SplitWords(const std::string& line) {
  std::vector<std::pair<std::string, bool>> words;  // text, was quoted
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') break;
    std::string word;
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) {
          word += line[i++];
        } else if (d == '"') {
          closed = true;
          break;
        } else {
          word += d;
        }
      }
      if (!closed) throw ScriptError("unterminated quoted text");
      words.emplace_back(std::move(word), true);
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
        word += line[i++];
      }
      words.emplace_back(std::move(word), false);
    }
  }
  return words;
}

Arg ToArg(Session& session, const std::pair<std::string, bool>& word) {
  const auto& [text, quoted] = word;
  if (!quoted && text == "@none") return Arg{"", true, false};
  if (!quoted && text.size() > 1 && text[0] == '$') {
    return Arg{session.SecretValue(text.substr(1)), false, true};
  }
  return Arg{text, false, false};
}

void RunLine(Session& session, const std::string& line) {
  auto words = SplitWords(line);
  if (words.empty()) return;
  const std::string name = words.front().first;
  auto& commands = GetRegistry().commands;
  auto found = commands.find(name);
  if (found == commands.end()) throw ScriptError("unknown command '" + name + "' (try: help)");
  const Command& command = found->second;
  Args args;
  for (std::size_t i = 1; i < words.size(); ++i) args.push_back(ToArg(session, words[i]));
  if (args.size() < command.minArgs || args.size() > command.maxArgs) {
    throw ScriptError("usage: " + command.usage);
  }
  command.run(session, args);
}

bool g_started = false;

void StartSession(Session& session) {
  if (g_started) return;
  g_started = true;
  for (auto& hook : GetRegistry().startupHooks) hook(session);
}

// Runs a script; returns the exit status: 0, 2 for a bad line, 1 when a command failed in a way
// the script could not have prevented (a file that cannot be opened, ...).
int RunScript(Session& session, std::istream& in, const std::string& name) {
  try {
    StartSession(session);
  } catch (const std::exception& error) {
    std::cerr << name << ": start-up failed: " << error.what() << "\n";
    return 1;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    try {
      RunLine(session, line);
    } catch (const ScriptError& error) {
      std::cerr << name << ":" << number << ": " << error.what() << "\n";
      return 2;
    } catch (const std::exception& error) {
      std::cerr << name << ":" << number << ": error: " << error.what() << "\n";
      return 1;
    }
  }
  return 0;
}

std::filesystem::path DefaultStateDir() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
    return std::filesystem::path(state) / "tandem-host";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "state" / "tandem-host";
  }
  return std::filesystem::current_path() / ".tandem-host";
}

int Usage() {
  std::cerr << "usage: tandem-host demo [--state DIR]\n"
               "       tandem-host run SCRIPT|- [--state DIR]\n"
               "       tandem-host help\n"
               "Secrets never go on the command line: scripts define them with\n"
               "`secret NAME env VARIABLE`, `secret NAME random` or `secret NAME VALUE`.\n";
  return 2;
}

void RegisterCoreCommands() {
  RegisterCommands({
      {"help", "help", "lists the commands", 0, 0,
       [](Session& s, const Args&) {
         for (const auto& [name, command] : GetRegistry().commands) {
           s.Print(command.usage + "  -- " + command.summary);
         }
       }},
      {"secret", "secret NAME (VALUE | env VARIABLE | random)",
       "defines $NAME; its value is never printed", 2, 3,
       [](Session& s, const Args& a) {
         std::string value;
         if (a.size() == 3 && a[1].text == "env") {
           const char* env = std::getenv(a[2].text.c_str());
           if (env == nullptr)
             throw ScriptError("environment variable " + a[2].text + " is not set");
           value = env;
         } else if (a.size() == 2 && a[1].text == "random") {
           static constexpr char kAlphabet[] =
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
           std::ifstream urandom("/dev/urandom", std::ios::binary);
           for (int i = 0; i < 24; ++i) {
             unsigned char b = 0;
             urandom.read(reinterpret_cast<char*>(&b), 1);
             value += kAlphabet[b % (sizeof(kAlphabet) - 1)];
           }
         } else if (a.size() == 2) {
           value = a[1].text;
         } else {
           throw ScriptError("usage: secret NAME (VALUE | env VARIABLE | random)");
         }
         s.DefineSecret(a[0].text, std::move(value));
       }},
      {"reveal", "reveal on|off", "shows secret values in results (never in trace messages)", 1, 1,
       [](Session& s, const Args& a) { s.SetReveal(ParseBool(a[0])); }},
      {"echo", "echo TEXT...", "prints its arguments", 0, 32,
       [](Session& s, const Args& a) {
         std::string line;
         for (const auto& arg : a) line += (line.empty() ? "" : " ") + arg.text;
         s.Print(line);
       }},
  });
}

}  // namespace

Session::Session(std::ostream& out, std::filesystem::path stateDir)
    : m_out(out), m_stateDir(std::move(stateDir)) {}

void Session::Print(const std::string& line) {
  std::string text = line;
  for (const auto& [name, value] : m_secrets) {
    if (value.empty()) continue;
    for (std::size_t at = text.find(value); at != std::string::npos;
         at = text.find(value, at + 1)) {
      text.replace(at, value.size(), "<$" + name + ">");
    }
  }
  // A value the stand-ins know to be secret (a generated password, a stored token, ...) that
  // the script never named must not be printed either. `reveal on` shows only script secrets.
  if (!m_reveal && standins::SecretRegistry::Global().Contains(text)) {
    m_withheldSecret = true;
    text = "(line withheld: it held a secret value)";
  }
  m_out << text << "\n" << std::flush;
}

std::string Session::Shown(const std::string& value) const {
  if (m_reveal) return value;
  return "<hidden, " + std::to_string(value.size()) + " bytes>";
}

void Session::DefineSecret(const std::string& name, std::string value) {
  auto found = std::find_if(m_secrets.begin(), m_secrets.end(),
                            [&](const auto& entry) { return entry.first == name; });
  if (found != m_secrets.end()) {
    found->second = std::move(value);
  } else {
    m_secrets.emplace_back(name, std::move(value));
  }
  // Longest first, so a secret inside another one is masked as part of the longer.
  std::sort(m_secrets.begin(), m_secrets.end(),
            [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
}

const std::string& Session::SecretValue(const std::string& name) const {
  for (const auto& [key, value] : m_secrets) {
    if (key == name) return value;
  }
  throw ScriptError("secret $" + name + " is not defined");
}

std::vector<std::string> Session::SecretValues() const {
  std::vector<std::string> values;
  for (const auto& entry : m_secrets) values.push_back(entry.second);
  return values;
}

void RegisterCommands(std::vector<Command> commands) {
  auto& registry = GetRegistry().commands;
  for (auto& command : commands) {
    if (registry.count(command.name) != 0) {
      std::cerr << "tandem-host: command registered twice: " << command.name << "\n";
      std::abort();
    }
    registry.emplace(command.name, std::move(command));
  }
}

void RegisterDemoSection(int order, std::string title, std::string script) {
  GetRegistry().demo.emplace_back(order, std::move(title), std::move(script));
}

void RegisterStartupHook(std::function<void(Session&)> hook) {
  GetRegistry().startupHooks.push_back(std::move(hook));
}

void ReportCallerErrors(Session& session, const std::string& what,
                        const std::function<void()>& action) {
  try {
    action();
  } catch (const ScriptError&) {
    throw;
  } catch (...) {
    session.Print(what +
                  ": error reached the caller: " + Utf8(TandemUtils::DescribeCurrentError()));
  }
}

std::string CompanyFilePath(const Session& session, const std::string& name) {
  if (name == ":memory:" || name.find('/') != std::string::npos) return name;
  return (session.StateDir() / name).string();
}

std::u16string Utf16(const Arg& arg) {
  std::u16string out;
  const std::string& s = arg.text;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > s.size()) throw ScriptError("argument is not valid UTF-8");
    char32_t c = length == 1 ? b : b & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) throw ScriptError("argument is not valid UTF-8");
      c = (c << 6) | (n & 0x3F);
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

std::optional<std::u16string> OptionalUtf16(const Arg& arg) {
  if (arg.absent) return std::nullopt;
  return Utf16(arg);
}

std::string Utf8(const std::u16string& text) { return standins::trace::ToUtf8(text); }

bool ParseBool(const Arg& arg) {
  const std::string& t = arg.text;
  if (t == "on" || t == "true" || t == "yes" || t == "1") return true;
  if (t == "off" || t == "false" || t == "no" || t == "0") return false;
  throw ScriptError("expected on/off, got '" + t + "'");
}

int64_t ParseInt(const Arg& arg, int64_t min, int64_t max) {
  try {
    std::size_t used = 0;
    long long value = std::stoll(arg.text, &used, 0);
    if (used == arg.text.size() && value >= min && value <= max) return value;
  } catch (const std::exception&) {
  }
  throw ScriptError("expected a number from " + std::to_string(min) + " to " + std::to_string(max) +
                    ", got '" + arg.text + "'");
}

}  // namespace tandem_host

int main(int argc, char** argv) {
  using namespace tandem_host;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::filesystem::path stateDir = DefaultStateDir();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--state") {
      if (i + 1 >= args.size()) return Usage();
      stateDir = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  if (args.empty()) return Usage();

  RegisterCoreCommands();
  if (args[0] == "help") {
    Session session(std::cout, stateDir);
    RunLine(session, "help");
    return 0;
  }
  if (args[0] != "demo" && !(args[0] == "run" && args.size() == 2)) return Usage();

  std::error_code ec;
  std::filesystem::create_directories(stateDir, ec);
  if (ec) {
    std::cerr << "tandem-host: cannot create the state folder " << stateDir << ": " << ec.message()
              << "\n";
    return 1;
  }
  std::filesystem::permissions(stateDir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);

  Session session(std::cout, stateDir);
  standins::trace::SetSink(
      [&session](const standins::trace::Message& m) { session.Print(standins::trace::Format(m)); });

  int status = 0;
  if (args[0] == "demo") {
    auto demo = GetRegistry().demo;
    std::stable_sort(demo.begin(), demo.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    session.Print("TandemUtils host simulator: demonstration (state folder " + stateDir.string() +
                  ")");
    for (const auto& [order, title, script] : demo) {
      session.Print("");
      session.Print("== " + title + " ==");
      std::istringstream in(script);
      status = RunScript(session, in, "demo: " + title);
      if (status != 0) break;
    }
  } else if (args[1] == "-") {
    status = RunScript(session, std::cin, "<stdin>");
  } else {
    std::ifstream in(args[1]);
    if (!in) {
      std::cerr << "tandem-host: cannot read " << args[1] << "\n";
      return 2;
    }
    status = RunScript(session, in, args[1]);
  }
  standins::host::CloseCompanyFile();
  standins::trace::SetSink({});
  if (session.WithheldSecret() && status == 0) {
    std::cerr << "tandem-host: a line held a secret value and was withheld\n";
    status = 3;
  }
  return status;
}
