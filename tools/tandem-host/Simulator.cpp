// The host simulator: one process that plays the host, drives the library and its stand-ins,
// and prints every trace message as "[Level] text". It runs host-session scripts and a built-in
// demonstration made of the demo sections that the features register.
#include "Simulator.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <system_error>

#include "StateFolder.h"
#include "TandemUtils/support/ErrorDescription.h"
#include "TandemUtils/support/TandemError.h"
#include "TandemUtils/support/TextConversion.h"
#include "standins/HostControl.h"
#include "standins/Support.h"
#include "standins/SyncClientControl.h"
#include "standins/TraceControl.h"

namespace tandem_host {
namespace {

struct Registry {
  std::map<std::string, Command> commands;
  // order, title, about, script, expected error lines
  std::vector<std::tuple<int, std::string, std::string, std::string, std::vector<std::string>>>
      demo;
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

// The first malformed sequence of `text`, as "overlong form at byte 3"; empty when the text
// is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
std::string Utf8Fault(const std::string& text) {
  try {
    CodePoints(text);
    return {};
  } catch (const ScriptError& error) {
    return error.what();
  }
}

// A path word: @state/... lies in the state folder, @script/... beside the script.
std::optional<std::string> ExpandPath(const Session& session, const std::string& text) {
  auto expand = [&](const std::string& prefix,
                    const std::filesystem::path& dir) -> std::optional<std::string> {
    if (text != prefix && text.rfind(prefix + "/", 0) != 0) return std::nullopt;
    if (dir.empty()) throw ScriptError(prefix + " has no folder here (the script is not a file)");
    return Utf8Of(dir) + text.substr(prefix.size());
  };
  if (auto path = expand("@state", session.StateDir())) return path;
  return expand("@script", session.ScriptDir());
}

Arg ToArg(Session& session, const std::pair<std::string, bool>& word) {
  const auto& [text, quoted] = word;
  if (!quoted && text == "@none") return Arg{"", true, false};
  if (!quoted && text.size() > 1 && text[0] == '$') {
    return Arg{session.SecretValue(text.substr(1)), false, true, text.substr(1)};
  }
  if (!quoted) {
    if (auto path = ExpandPath(session, text)) return Arg{*path, false, false};
  }
  return Arg{text, false, false};
}

const Command& FindCommand(const std::string& name) {
  auto& commands = GetRegistry().commands;
  auto found = commands.find(name);
  if (found == commands.end()) throw ScriptError("unknown command '" + name + "' (try: help)");
  return found->second;
}

void RunLine(Session& session, const std::string& line) {
  if (const std::string fault = Utf8Fault(line); !fault.empty()) {
    throw ScriptError("the line is not valid UTF-8: " + fault);
  }
  auto words = SplitWords(line);
  if (words.empty()) return;
  const Command& command = FindCommand(words.front().first);
  Args args;
  for (std::size_t i = 1; i < words.size(); ++i) args.push_back(ToArg(session, words[i]));
  if (args.size() < command.minArgs || args.size() > command.maxArgs) {
    throw ScriptError("usage: " + command.usage);
  }
  command.run(session, args);
}

// How many arguments the table lets `command` take: "arguments: none", "arguments: 2",
// "arguments: 1 to 3" (a command may refuse some of these counts when it checks its arguments).
std::string ArgumentCount(const Command& command) {
  if (command.maxArgs == 0) return "arguments: none";
  if (command.minArgs == command.maxArgs) return "arguments: " + std::to_string(command.maxArgs);
  return "arguments: " + std::to_string(command.minArgs) + " to " + std::to_string(command.maxArgs);
}

// What `help` prints: every command, or one; from the table that parses the commands.
void Help(Session& session, const std::string& topic) {
  if (topic.empty() || topic == "commands") {
    for (const auto& [name, command] : GetRegistry().commands) {
      session.Print(command.usage + "  -- " + command.summary);
    }
    return;
  }
  const Command& command = FindCommand(topic);
  session.Print(command.usage);
  session.Print("  " + command.summary);
  session.Print("  " + ArgumentCount(command));
}

bool g_started = false;

void StartSession(Session& session) {
  if (g_started) return;
  g_started = true;
  for (auto& hook : GetRegistry().startupHooks) hook(session);
}

// Runs a script; returns the exit status: 0, 2 for a bad line or a script that cannot be read,
// 1 when a command failed in a way the script could not have prevented (a company file that
// cannot be opened, ...).
int RunScript(Session& session, std::istream& in, const std::string& name) {
  try {
    StartSession(session);
  } catch (const std::exception& error) {
    std::cerr << name << ": start-up failed: " << session.Masked(error.what()) << "\n";
    return 1;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    try {
      RunLine(session, line);
    } catch (const ScriptError& error) {
      // A message names a secret argument ($NAME); masking catches a value in text the
      // simulator did not form (a path inside an error's description).
      std::cerr << name << ":" << number << ": " << session.Masked(error.what()) << "\n";
      return 2;
    } catch (const std::exception& error) {
      std::cerr << name << ":" << number << ": error: " << session.Masked(error.what()) << "\n";
      return 1;
    }
  }
  if (in.bad()) {
    std::cerr << name << ": cannot be read after line " << number << "\n";
    return 2;
  }
  return 0;
}

#if defined(_WIN32)
// The code page that CP_THREAD_ACP stands for in the calling thread.
std::string ThreadCodePageName() {
  CPINFOEXW info{};
  const UINT codePage = GetCPInfoExW(CP_THREAD_ACP, 0, &info) ? info.CodePage : GetACP();
  return "code page " + std::to_string(codePage);
}

// On Windows the thread's locale (SetThreadLocale) decides the code page of CP_THREAD_ACP;
// NAME is a Windows locale name such as "de-DE" or "ru-RU".
void UseLocale(Session& session, const Arg& arg) {
  const std::string& name = arg.text;
  if (name == "global") {
    SetThreadLocale(GetUserDefaultLCID());
    session.Print("locale: the user's locale (" + ThreadCodePageName() + ")");
    return;
  }
  const std::u16string wide = Utf16(arg);
  const LCID lcid = LocaleNameToLCID(reinterpret_cast<const wchar_t*>(wide.c_str()), 0);
  if (lcid == 0 || !SetThreadLocale(lcid)) {
    throw ScriptError("locale " + Mention(arg) + " cannot be made: not a Windows locale name" +
                      " (for example de-DE or ru-RU)");
  }
  session.Print("locale: " + name + " (" + ThreadCodePageName() + ")");
}

// A Windows process starts in the user's locale already; the C run time's locale plays no
// part in the code page of the host's text.
void TakeLocaleFromEnvironment() {}
#else
// The thread's locale as the script chose it; null while it is the process's.
locale_t g_scriptLocale = nullptr;

void UseLocale(Session& session, const Arg& arg) {
  const std::string& name = arg.text;
  if (name == "global") {
    uselocale(LC_GLOBAL_LOCALE);
    if (g_scriptLocale != nullptr) freelocale(g_scriptLocale);
    g_scriptLocale = nullptr;
    session.Print("locale: the process's locale (" + std::string(nl_langinfo(CODESET)) + ")");
    return;
  }
  locale_t made = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  if (made == nullptr) {
    throw ScriptError("locale " + Mention(arg) + " cannot be made: " + std::strerror(errno) +
                      " (see `locale -a`)");
  }
  uselocale(made);
  if (g_scriptLocale != nullptr) freelocale(g_scriptLocale);
  g_scriptLocale = made;
  session.Print("locale: " + name + " (" + nl_langinfo_l(CODESET, made) + ")");
}

// The locale the environment names (LC_ALL, LC_CTYPE, LANG), as a desktop host takes it; one
// that is not installed leaves "C", with one warning.
void TakeLocaleFromEnvironment() {
  if (std::setlocale(LC_ALL, "") != nullptr) return;
  std::string named = "the environment's locale";
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      named = std::string(variable) + "=" + value;
      break;
    }
  }
  std::cerr << "tandem-host: warning: " << named << " cannot be used; the locale is \"C\"\n";
  std::setlocale(LC_ALL, "C");
}

#endif

// The call journal since the last `journal`: what the host, the sync client and the installer
// received, in order. Trace messages are printed as they are written, so they are left out.
void PrintJournal(Session& session) {
  static std::size_t printed = 0;
  const auto entries = standins::CallJournal::Global().Entries();
  if (printed > entries.size()) printed = 0;
  std::size_t shown = 0;
  for (std::size_t i = printed; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (entry.source == "trace") continue;
    session.Print("journal: " + entry.source + "." + entry.operation +
                  (entry.detail.empty() ? "" : " " + entry.detail));
    ++shown;
  }
  if (shown == 0) session.Print("journal: no calls since the last look");
  printed = entries.size();
}

#if defined(_WIN32)
// The program's arguments as UTF-8, from the UTF-16 command line: the narrow argv of a Windows
// program holds them in the process's code page, which may not hold a path given to it.
std::vector<std::string> Arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) {
    const std::wstring_view arg(wide[i]);
    args.push_back(Utf8(std::u16string(arg.begin(), arg.end())));
  }
  LocalFree(wide);
  return args;
}
#else
std::vector<std::string> Arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }
#endif

// How to run the program: printed by `help` and `--help` (status 0), and on standard error for
// wrong arguments (status 2), after the reason.
constexpr const char kUsage[] =
    "usage: tandem-host demo [--state DIR]\n"
    "       tandem-host run SCRIPT|- [--state DIR]\n"
    "       tandem-host help [COMMAND|commands]\n"
    "       tandem-host --help | --version\n"
    "The state folder (DIR) keeps company files, the key file and the stand-ins' records\n"
    "between runs; by default $XDG_STATE_HOME/tandem-host or ~/.local/state/tandem-host.\n"
    "Secrets never go on the command line: scripts define them with\n"
    "`secret NAME env VARIABLE`, `secret NAME random` or `secret NAME VALUE`.\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

// Wrong arguments: the reason, then how to run the program; status 2.
int ArgumentError(const std::string& reason) {
  std::cerr << "tandem-host: " << reason << "\n" << kUsage;
  return 2;
}

// The command line: a command word (demo, run, help, or --help, -h, --version) and its operands,
// with --state DIR anywhere among them.
struct CommandLine {
  std::vector<std::string> words;  // the command and its operands
  std::optional<std::filesystem::path> stateDir;
  std::string error;  // why the arguments are wrong; empty when right
};

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--state") {
      if (line.stateDir) return {{}, {}, "--state is given twice"};
      if (i + 1 >= args.size()) return {{}, {}, "--state needs a folder: --state DIR"};
      line.stateDir = PathOf(args[++i]);
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--help" && arg != "-h" &&
               arg != "--version") {
      // "-" alone is a script on standard input.
      return {{}, {}, "unknown option '" + arg + "'"};
    } else {
      line.words.push_back(arg);
    }
  }
  if (line.words.empty()) return line;
  const std::string& command = line.words[0];
  const std::size_t operands = line.words.size() - 1;
  auto extra = [&](std::size_t allowed) {
    return command + " takes " + (allowed == 0 ? "no arguments" : "one argument") + ", got '" +
           line.words[allowed + 1] + "'";
  };
  if (command == "--help" || command == "-h" || command == "--version") {
    if (operands > 0) line.error = extra(0);
  } else if (command == "demo") {
    if (operands > 0) line.error = extra(0);
  } else if (command == "run") {
    if (operands == 0) line.error = "run needs a script: run SCRIPT, or run - for standard input";
    if (operands > 1) line.error = extra(1);
  } else if (command == "help") {
    if (operands > 1) line.error = extra(1);
  } else {
    line.error = "unknown command '" + command + "'";
  }
  return line;
}

// `length` letters and digits, each equally likely, from the system's generator.
std::string RandomText(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kLetters = sizeof(kAlphabet) - 1;
  // Bytes from the largest multiple of the alphabet's size up would favour its first letters.
  constexpr unsigned kUsable = 256 / kLetters * kLetters;
  std::string text;
  std::vector<unsigned char> bytes(length * 2);
  while (text.size() < length) {
    RandomBytes(bytes, "secret random");
    for (unsigned char b : bytes) {
      if (b < kUsable && text.size() < length) text += kAlphabet[b % kLetters];
    }
  }
  return text;
}

void RegisterCoreCommands() {
  RegisterCommands({
      {"help", "help [COMMAND|commands]",
       "prints a command's syntax and what it does, or every command's", 0, 1,
       [](Session& s, const Args& a) {
         if (!a.empty() && a[0].secret && GetRegistry().commands.count(a[0].text) == 0) {
           throw ScriptError("unknown command " + Mention(a[0]) + " (try: help)");
         }
         Help(s, a.empty() ? std::string() : a[0].text);
       }},
      {"locale", "locale NAME|global",
       "sets the calling thread's locale for what follows (global: the process's locale, "
       "taken from the environment at start)",
       1, 1, [](Session& s, const Args& a) { UseLocale(s, a[0]); }},
      {"journal", "journal",
       "prints the calls the host, the sync client and the installer received since the last "
       "`journal`, in order, without secret values",
       0, 0, [](Session& s, const Args&) { PrintJournal(s); }},
      {"secret", "secret NAME (VALUE | env VARIABLE | random)",
       "defines $NAME; its value is never printed", 2, 3,
       [](Session& s, const Args& a) {
         std::string value;
         if (a.size() == 3 && a[1].text == "env") {
           const char* env = std::getenv(a[2].text.c_str());
           if (env == nullptr) {
             throw ScriptError("environment variable " + (a[2].secret ? Mention(a[2]) : a[2].text) +
                               " is not set");
           }
           value = env;
         } else if (a.size() == 2 && a[1].text == "random") {
           value = RandomText(24);
         } else if (a.size() == 2) {
           value = a[1].text;
         } else {
           UsageError("secret");
         }
         s.DefineSecret(a[0].text, std::move(value));
       }},
      {"reveal", "reveal on|off",
       "shows the values of the script's own secrets in results; every other secret value "
       "stays masked",
       1, 1, [](Session& s, const Args& a) { s.SetReveal(ParseBool(a[0])); }},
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

std::string Session::Masked(const std::string& text) const {
  std::string masked = text;
  for (const auto& [name, value] : m_secrets) {
    if (value.empty()) continue;
    for (std::size_t at = masked.find(value); at != std::string::npos;
         at = masked.find(value, at + name.size() + 3)) {
      masked.replace(at, value.size(), "<$" + name + ">");
    }
  }
  return masked;
}

void Session::Print(const std::string& line) {
  const std::string masked = Masked(line);
  // A value the stand-ins know to be secret (a generated password, a stored token, ...) that
  // the script never named must not be printed either, however short, `reveal on` or not.
  if (standins::SecretRegistry::Global().ContainsAny(masked)) {
    m_withheldSecret = true;
    m_out << "(line withheld: it held a secret value)\n" << std::flush;
    return;
  }
  m_out << (m_reveal ? line : masked) << "\n" << std::flush;
}

void Session::PrintError(const std::string& line) {
  if (m_expectedErrors &&
      std::none_of(m_expectedErrors->begin(), m_expectedErrors->end(),
                   [&](const std::string& expected) { return line.starts_with(expected); })) {
    ++m_unexpectedErrors;
    Print(line + " (unexpected)");
    return;
  }
  Print(line);
}

std::string Session::Shown(const std::string& value) const {
  if (m_reveal && !value.empty()) {
    for (const auto& entry : m_secrets) {
      if (entry.second == value) return value;
    }
  }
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

void UsageError(const std::string& name) { throw ScriptError("usage: " + FindCommand(name).usage); }

void RegisterDemoSection(int order, std::string title, std::string about, std::string script,
                         std::vector<std::string> expectedErrors) {
  GetRegistry().demo.emplace_back(order, std::move(title), std::move(about), std::move(script),
                                  std::move(expectedErrors));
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
    session.PrintError(what +
                       ": error reached the caller: " + Utf8(TandemUtils::DescribeCurrentError()));
  }
}

#if defined(_WIN32)
// On Windows a folder and a file take the access rules of the folder they are made in (a
// user's profile folders are the user's own).
void CreatePrivateDirectories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) {
    throw ScriptError("cannot create " + Utf8Of(dir) + ": " +
                      (ec ? ec.message() : std::string("not a folder")));
  }
}

void WritePrivateFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) throw ScriptError("cannot write " + Utf8Of(path));
}
#else
void CreatePrivateDirectories(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), S_IRWXU) == 0) {
      ::chmod(built.c_str(), S_IRWXU);
    } else if (errno != EEXIST) {
      throw ScriptError("cannot create " + built.string() + ": " + std::strerror(errno));
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    throw ScriptError("cannot create " + dir.string() + ": not a folder");
  }
}

void WritePrivateFile(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) throw ScriptError("cannot write " + path.string() + ": " + std::strerror(errno));
  bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  for (std::size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  const int error = errno;
  if (::close(fd) != 0 || !written) {
    throw ScriptError("cannot write " + path.string() + ": " + std::strerror(error));
  }
}
#endif

std::string CompanyFilePath(const Session& session, const std::string& name) {
  if (name == ":memory:" || name.find('/') != std::string::npos) return name;
  return Utf8Of(session.StateDir() / PathOf(name));
}

#if defined(_WIN32)
std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string HostPath(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  try {
    return TandemUtils::ToMultiByte(std::u16string(wide.begin(), wide.end()));
  } catch (const TandemUtils::ConversionError&) {
    throw ScriptError("the path " + Utf8Of(path) + " cannot be held in the host's code page (" +
                      ThreadCodePageName() + "): use a folder whose name it holds");
  }
}
#else
std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(utf8); }

std::string Utf8Of(const std::filesystem::path& path) { return path.string(); }

std::string HostPath(const std::filesystem::path& path) { return path.string(); }
#endif

std::string HostText(const Arg& arg) {
  const std::u16string text = Utf16(arg);
  try {
    return TandemUtils::ToMultiByte(std::u16string_view(text));
  } catch (const TandemUtils::ConversionError&) {
#if defined(_WIN32)
    const std::string codePage = ThreadCodePageName();
#else
    const std::string codePage = TandemUtils::CurrentThreadCodeset();
#endif
    throw ScriptError((arg.secret ? Mention(arg) : "the text \"" + arg.text + "\"") +
                      " cannot be held in the host's code page (" + codePage + ")");
  }
}

std::string Mention(const Arg& arg) {
  if (arg.secret) return "$" + arg.name;
  if (arg.absent) return "@none";
  return "'" + arg.text + "'";
}

std::string Printable(const std::string& hostText) {
  try {
    return Utf8(TandemUtils::ToWideChar(hostText));
  } catch (const TandemUtils::ConversionError&) {
    return "<" + std::to_string(hostText.size()) + " bytes that are not text here>";
  }
}

#if defined(_WIN32)
void RandomBytes(std::vector<unsigned char>& bytes, const std::string& purpose) {
  const NTSTATUS status = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    throw ScriptError("no random bytes for " + purpose + ": BCryptGenRandom failed with " + code);
  }
}
#else
void RandomBytes(std::vector<unsigned char>& bytes, const std::string& purpose) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw ScriptError("no random bytes for " + purpose +
                        ": getrandom failed: " + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}
#endif

std::u32string CodePoints(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const std::size_t length = b < 0x80                ? 1
                               : b >= 0xC2 && b < 0xE0 ? 2
                               : b >= 0xE0 && b < 0xF0 ? 3
                               : b >= 0xF0 && b < 0xF5 ? 4
                                                       : 0;
    const std::string at = " at byte " + std::to_string(i + 1);
    if (length == 0) {
      throw ScriptError((b == 0xC0 || b == 0xC1 ? "overlong form" : "invalid byte") + at);
    }
    if (i + length > s.size()) throw ScriptError("cut sequence" + at);
    char32_t c = length == 1 ? b : b & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) throw ScriptError("cut sequence" + at);
      c = (c << 6) | (n & 0x3F);
    }
    static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kShortest[length]) throw ScriptError("overlong form" + at);
    if (c >= 0xD800 && c <= 0xDFFF) throw ScriptError("encoded surrogate" + at);
    if (c > 0x10FFFF) throw ScriptError("code point above U+10FFFF" + at);
    out += c;
    i += length;
  }
  return out;
}

std::u16string Utf16(const Arg& arg) {
  std::u32string points;
  try {
    points = CodePoints(arg.text);
  } catch (const ScriptError& error) {
    throw ScriptError(std::string("argument is not valid UTF-8: ") + error.what());
  }
  std::u16string out;
  for (char32_t c : points) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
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
  throw ScriptError("expected on/off, got " + Mention(arg));
}

int64_t ParseInt(const Arg& arg, int64_t min, int64_t max) {
  try {
    std::size_t used = 0;
    long long value = std::stoll(arg.text, &used, 0);
    if (used == arg.text.size() && value >= min && value <= max) return value;
  } catch (const std::exception&) {
  }
  throw ScriptError("expected a number from " + std::to_string(min) + " to " + std::to_string(max) +
                    ", got " + Mention(arg));
}

Countdown ParseCountdown(const Args& a, std::size_t first) {
  Countdown countdown;
  for (std::size_t i = first; i < a.size(); ++i) {
    if (a[i].text == "always") {
      countdown.persistent = true;
    } else if (a[i].text == "after" && i + 1 < a.size()) {
      countdown.skipCalls = static_cast<int>(ParseInt(a[++i], 0, 1000000));
    } else {
      throw ScriptError("expected 'after N' or 'always', got " + Mention(a[i]));
    }
  }
  return countdown;
}

}  // namespace tandem_host

int main(int argc, char** argv) {
#if defined(_WIN32)
  // The same bytes as on other systems: no carriage return before each line feed.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  using namespace tandem_host;
  CommandLine line = ParseCommandLine(Arguments(argc, argv));
  if (!line.error.empty()) return ArgumentError(line.error);
  const std::vector<std::string>& args = line.words;
  if (args.empty()) return Usage();
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] == "--version") {
    std::cout << "tandem-host " TANDEM_VERSION "\n";
    return 0;
  }
  std::filesystem::path stateDir = line.stateDir ? *line.stateDir : DefaultStateDir();
  // A relative state folder is made absolute once, here: the host's directories and the
  // start-up directory are built from it, and the library counts a path that is not full as
  // no file at all, so a relative one would silently change what every script shows.
  {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(stateDir, ec).lexically_normal();
    if (ec) {
      std::cerr << "tandem-host: cannot make the state folder " << stateDir
                << " a full path: " << ec.message() << "\n";
      return 1;
    }
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    stateDir = std::move(absolute);
  }

  RegisterCoreCommands();
  if (args[0] == "help" && args.size() <= 2) {
    Session session(std::cout, stateDir);
    const std::string topic = args.size() == 2 ? args[1] : std::string();
    if (topic.empty() || topic == "commands") std::cout << kUsage << "\nCommands of a script:\n";
    try {
      Help(session, topic);
    } catch (const ScriptError& error) {
      std::cerr << "tandem-host: " << error.what() << "\n";
      return 2;
    }
    return 0;
  }

  // After help, which converts no text: a locale that cannot be used is named only where it
  // matters.
  TakeLocaleFromEnvironment();
  std::ifstream scriptFile;
  std::filesystem::path scriptDir;
  if (args[0] == "run" && args[1] != "-") {
    std::error_code ec;
    const std::filesystem::path script = PathOf(args[1]);
    if (std::filesystem::is_directory(script, ec)) {
      std::cerr << "tandem-host: cannot read " << args[1] << ": it is a folder, not a script\n";
      return 2;
    }
    scriptFile.open(script);
    if (!scriptFile) {
      std::cerr << "tandem-host: cannot read " << args[1] << ": " << std::strerror(errno) << "\n";
      return 2;
    }
    scriptDir = std::filesystem::absolute(script, ec).parent_path();
  }

  try {
    PrepareStateFolder(stateDir);
  } catch (const ScriptError& error) {
    std::cerr << "tandem-host: cannot use the state folder \"" << Utf8Of(stateDir)
              << "\": " << error.what() << "\n";
    return 1;
  }

  Session session(std::cout, stateDir);
  session.SetScriptDir(scriptDir);
  std::map<standins::trace::Level, int> messagesByLevel;
  standins::trace::SetSink([&](const standins::trace::Message& m) {
    ++messagesByLevel[m.level];
    if (m.level == standins::trace::Level::kError) {
      session.PrintError(standins::trace::Format(m));
    } else {
      session.Print(standins::trace::Format(m));
    }
  });
  // A real host would see an error that a subscriber lets into its delivery.
  standins::host::SetDeliveryErrorHandler([&session](const std::string& subscriber,
                                                     const std::string& error) {
    session.Print("host: subscriber " + subscriber + " let an error into the delivery: " + error);
  });

  int status = 0;
  // A script's standard output stays its own; the folder goes to standard error (the
  // demonstration names it in its first line).
  if (args[0] == "run") std::cerr << "tandem-host: state folder " << stateDir.string() << "\n";
  if (args[0] == "demo") {
    auto demo = GetRegistry().demo;
    std::stable_sort(demo.begin(), demo.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    session.Print("TandemUtils host simulator: demonstration (state folder " + Utf8Of(stateDir) +
                  ")");
    std::size_t sectionsRun = 0;
    for (const auto& [order, title, about, script, expectedErrors] : demo) {
      session.Print("");
      session.Print("== " + title + " ==");
      session.Print(about);
      std::istringstream in(script);
      session.ExpectErrors(expectedErrors);
      status = RunScript(session, in, "demo: " + title);
      session.ExpectErrors(std::nullopt);
      if (status != 0) break;
      ++sectionsRun;
    }
    using standins::trace::Level;
    session.Print("");
    session.Print(
        "Demonstration " + std::string(status == 0 ? "finished" : "stopped") + ": " +
        std::to_string(sectionsRun) + " of " + std::to_string(demo.size()) +
        " sections ran; the library wrote " + std::to_string(messagesByLevel[Level::kError]) +
        " [Error], " + std::to_string(messagesByLevel[Level::kWarning]) + " [Warning] and " +
        std::to_string(messagesByLevel[Level::kInfo]) +
        " [Info] messages; the line under each title says which ones it expects" +
        (session.UnexpectedErrors() == 0
             ? std::string(", and no error was unexpected.")
             : ", and " + std::to_string(session.UnexpectedErrors()) +
                   (session.UnexpectedErrors() == 1 ? " error line was" : " error lines were") +
                   " not expected (marked \"(unexpected)\")."));
  } else if (args[1] == "-") {
    status = RunScript(session, std::cin, "<stdin>");
  } else {
    status = RunScript(session, scriptFile, args[1]);
  }
  standins::host::CloseCompanyFile();
  standins::host::SetDeliveryErrorHandler({});
  standins::trace::SetSink({});
  if (session.WithheldSecret() && status == 0) {
    std::cerr << "tandem-host: a line held a secret value and was withheld\n";
    status = 3;
  }
  return status;
}
