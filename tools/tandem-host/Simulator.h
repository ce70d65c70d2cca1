// The host simulator's command interface. Each feature registers its script commands, and the
// parts of the built-in demonstration it contributes, from its own *Commands.cpp file.
//
// Script lines: a command name and its arguments, separated by blanks; "double quotes" keep
// blanks (\" and \\ inside them); "" is empty text; @none is absent text; $NAME is the value
// of the secret NAME (defined by the `secret` command) and is never printed; a word that begins
// with @state/ or @script/ is a path in the state folder or in the script's folder. A line must
// be well-formed UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandem_host {

// A script line that cannot run: the runner prints it with its line number and exits with 2.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One argument after quoting and secret substitution.
struct Arg {
  std::string text;       // UTF-8
  bool absent = false;    // written as @none
  bool secret = false;    // came from $NAME
  std::string name = {};  // NAME of that secret, without the '$'
};

// How a message names an argument: a secret as $NAME, never by its value; @none as @none; any
// other text in single quotes ('text').
std::string Mention(const Arg& arg);
using Args = std::vector<Arg>;

class Session {
 public:
  Session(std::ostream& out, std::filesystem::path stateDir);

  // Prints one line, with every script secret masked (unless `reveal on`); a line that holds
  // any other secret value a stand-in received is withheld. All command output goes through
  // here.
  void Print(const std::string& line);
  // `value` masked ("<hidden, N bytes>"), except after `reveal on` when it is the value of a
  // secret the script defined; use it for anything that may hold a secret.
  std::string Shown(const std::string& value) const;
  void SetReveal(bool reveal) { m_reveal = reveal; }

  // Defines or replaces the secret NAME.
  void DefineSecret(const std::string& name, std::string value);
  // Value of $NAME; raises ScriptError when it is not defined.
  const std::string& SecretValue(const std::string& name) const;
  // Every secret value defined so far (for the leak checks of the tests).
  std::vector<std::string> SecretValues() const;
  // `text` with every value of a script secret replaced by <$NAME>, `reveal on` or not: for
  // messages that may carry text the simulator did not form itself (an error's description).
  std::string Masked(const std::string& text) const;

  const std::filesystem::path& StateDir() const { return m_stateDir; }
  // The folder of the script being run; empty for standard input and the demonstration.
  const std::filesystem::path& ScriptDir() const { return m_scriptDir; }
  void SetScriptDir(std::filesystem::path dir) { m_scriptDir = std::move(dir); }
  // True when a line had to be withheld because it held a secret value a stand-in received.
  bool WithheldSecret() const { return m_withheldSecret; }

  // The beginnings of the error lines that the running part of the demonstration expects; with
  // none given (scripts), no error line is judged.
  void ExpectErrors(std::optional<std::vector<std::string>> beginnings) {
    m_expectedErrors = std::move(beginnings);
  }
  // Prints an error line (a trace [Error] message, or an error that reached the caller); while
  // errors are expected, one that begins with none of the expected beginnings is marked
  // "(unexpected)" and counted.
  void PrintError(const std::string& line);
  int UnexpectedErrors() const { return m_unexpectedErrors; }

 private:
  std::ostream& m_out;
  std::filesystem::path m_stateDir;
  std::filesystem::path m_scriptDir;
  std::vector<std::pair<std::string, std::string>> m_secrets;
  bool m_reveal = false;
  bool m_withheldSecret = false;
  std::optional<std::vector<std::string>> m_expectedErrors;
  int m_unexpectedErrors = 0;
};

struct Command {
  std::string name;
  std::string usage;    // "realm-set TEXT"
  std::string summary;  // one line for `help`
  std::size_t minArgs = 0;
  std::size_t maxArgs = 0;
  std::function<void(Session&, const Args&)> run;
};

// A ScriptError quoting the syntax of the command `name` from the command table, for a command
// that checks its arguments further than their number.
[[noreturn]] void UsageError(const std::string& name);

// Adds commands; a name registered twice is a programming error and aborts at start-up.
void RegisterCommands(std::vector<Command> commands);

// A part of the built-in demonstration: script lines run in `order`, under a printed title and
// one line (`about`) of what the section shows and which errors it expects; `expectedErrors`
// are the beginnings of those error lines ("[Error] PAT: Failed load the image", or
// "company-name: error reached the caller: TandemUtils::ConversionError"), and any other error
// line of the section is marked unexpected.
void RegisterDemoSection(int order, std::string title, std::string about, std::string script,
                         std::vector<std::string> expectedErrors = {});

// Runs once before the first command, after the state folder exists (for example to supply a
// key kept in the state folder).
void RegisterStartupHook(std::function<void(Session&)> hook);

// Registers from a static initializer: `static const CommandRegistrar kRegistrar({...});`.
struct CommandRegistrar {
  explicit CommandRegistrar(std::vector<Command> commands) {
    RegisterCommands(std::move(commands));
  }
  CommandRegistrar(int order, std::string title, std::string about, std::string script,
                   std::vector<Command> c, std::vector<std::string> expectedErrors = {}) {
    RegisterCommands(std::move(c));
    RegisterDemoSection(order, std::move(title), std::move(about), std::move(script),
                        std::move(expectedErrors));
  }
};

// Runs `action`, a call into the library. An error it lets through is printed as
// "<what>: error reached the caller: <description>" and the script goes on; a ScriptError still
// stops the script.
void ReportCallerErrors(Session& session, const std::string& what,
                        const std::function<void()>& action);

// The path of a company file named in a script: a bare name lives in the state folder; a path
// with a '/' and ":memory:" stay as they are.
std::string CompanyFilePath(const Session& session, const std::string& name);

// Creates `dir` and its missing parents with mode 0700 and writes `bytes` to a file created with
// mode 0600 (an existing file is set back to 0600), whatever the umask; both raise ScriptError.
void CreatePrivateDirectories(const std::filesystem::path& dir);
void WritePrivateFile(const std::filesystem::path& path, const std::string& bytes);

// Fills `bytes` from the operating system's random generator (BCryptGenRandom on Windows,
// getrandom elsewhere); raises ScriptError "no random bytes for <purpose>: <reason>" when it
// cannot.
void RandomBytes(std::vector<unsigned char>& bytes, const std::string& purpose);

// Script text is UTF-8. A file-system path is made from it without loss (UTF-16 on Windows) and
// printed back as UTF-8. What the simulator hands the host stand-in as the host's own text
// (entries, the licence, preference names and values, the host's directories and company file
// paths) is 8-bit text in the calling thread's code page, as a host holds its text.
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const std::filesystem::path& path);
// `arg` in the calling thread's code page; raises ScriptError, naming the text (unless it is a
// secret) and the code page, when the code page cannot hold it.
std::string HostText(const Arg& arg);
// A path as the host holds it: on Windows in the calling thread's code page (ScriptError when
// the code page cannot hold it, as for a folder name outside it); on POSIX systems its bytes.
std::string HostPath(const std::filesystem::path& path);
// Printable UTF-8 form of the host's 8-bit text; bytes that are not text in the code page are
// counted, not shown.
std::string Printable(const std::string& hostText);

// Argument helpers; each raises ScriptError naming what was expected.
std::u16string Utf16(const Arg& arg);                         // strict UTF-8 to UTF-16
std::u32string CodePoints(const std::string& utf8);           // strict UTF-8 to code points
std::optional<std::u16string> OptionalUtf16(const Arg& arg);  // @none gives nullopt
std::string Utf8(const std::u16string& text);                 // UTF-16 to UTF-8, for printing
bool ParseBool(const Arg& arg);                               // on/off, true/false, yes/no, 1/0
int64_t ParseInt(const Arg& arg, int64_t min, int64_t max);

// When an armed fault or answer applies: the words from `a[first]` on, "after N" (let N calls
// through first) and "always" (keep applying), each at most once, in any order.
struct Countdown {
  int skipCalls = 0;
  bool persistent = false;
};
Countdown ParseCountdown(const Args& a, std::size_t first);

}  // namespace tandem_host
