// The host simulator as a user runs it: scripts, bad lines, and secrets that never show.
#if !defined(_WIN32)
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <gmock/gmock.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/ScratchDir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#if defined(_WIN32)
// The command processor (cmd.exe) runs the command: double quotes, and the program's exit code
// as the status.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
// Binary mode leaves line ends as the program wrote them; the tests match bare "\n".
FILE* StartCommand(const std::string& command) {
  // cmd /c takes the whole line in one more pair of quotes.
  return _popen(("\"" + command + "\"").c_str(), "rb");
}
// _pclose gives the exit code of the command processor as it is, with nothing to unpack as on
// POSIX.
int ExitStatus(FILE* pipe) { return _pclose(pipe); }
void SetEnvironment(const char* name, const char* value) { _putenv_s(name, value); }
#else
// Single quotes stop the shell from expanding "$" or a backslash in a path. A single quote inside
// the text would end the quoting, so paths must not hold one.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }
FILE* StartCommand(const std::string& command) { return popen(command.c_str(), "r"); }
// pclose returns a wait status, from which the exit code has to be taken. A program ended by a
// signal has no exit code and gives -1, which matches none of the expected statuses.
int ExitStatus(FILE* pipe) {
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
// Changes the environment of the test process, which the commands it starts inherit. The last
// argument replaces a value that is already set.
void SetEnvironment(const char* name, const char* value) { ::setenv(name, value, 1); }
#endif

// A status of -1 with empty output also stands for a command that could not be started.
struct RunResult {
  int status;
  std::string output;  // standard output and standard error
};

// Runs the built simulator as a separate process and judges it by exit status and printed text.
// RunScript writes the script to a file and calls Run, which builds the shell command with the
// state folder; RunOnce starts it and reads the output. Runs within one test share the state
// folder, so what one stores the next one finds unless the test removes it. The tests expect
// status 0 for a script that ran through, 1 for a state folder that is refused, 2 for a bad line
// or a wrong call, and 3 when a line was withheld for holding a secret.
class SimulatorTest : public ::testing::Test {
 protected:
  // `prefix` goes before the program in the shell command: variables, or a umask (POSIX shells).
  RunResult Run(const std::string& arguments, const std::string& prefix = "") {
    // The arguments go in unquoted, so callers quote paths themselves and may put a redirection
    // among them, as in "run - < file". The state option is added even when the arguments are
    // empty. The final redirection joins standard error to the output that is read.
    std::string command = (prefix.empty() ? "" : prefix + " ") + Quoted(TANDEM_HOST_PATH) + " " +
                          arguments + " --state " + Quoted(StateDir().string()) + " 2>&1";
    RunResult result = RunOnce(command);
#if defined(_WIN32)
    // Under Wine the command processor now and then fails to find the program while other
    // processes start at the same moment ("Can't recognize ... as an internal or external
    // command", status 9009): nothing of the simulator ran, so the command is started again.
    for (int retry = 0; retry < 3 && result.status == 9009 &&
                        result.output.find("Can't recognize") != std::string::npos;
         ++retry) {
      // The last result stands: after four starts that all fail this way the test sees status
      // 9009.
      result = RunOnce(command);
    }
#endif
    return result;
  }

  static RunResult RunOnce(const std::string& command) {
    FILE* pipe = StartCommand(command);
    if (pipe == nullptr) return {-1, ""};
    std::string output;
    std::array<char, 4096> buffer;
    // fread gives 0 once the program has closed its output. Reading to that point before closing
    // the pipe also keeps a program with much output from blocking on a full pipe.
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
      output.append(buffer.data(), n);
    // The members are initialised from left to right, so the wait for the exit code comes first;
    // the output is already complete by then.
    return {ExitStatus(pipe), output};
  }

  RunResult RunScript(const std::string& script, const std::string& prefix = "") {
    std::filesystem::path path = m_dir / "script.tsh";
    // The temporary stream is closed at the end of this statement, so the script is on disk before
    // the program starts. Binary mode keeps line ends and invalid UTF-8 as given. Each call
    // overwrites the script of the one before.
    std::ofstream(path, std::ios::binary) << script;
    return Run("run " + Quoted(path.string()), prefix);
  }

  const std::filesystem::path& StateDir() const { return m_stateDir; }

  // Has to stay above m_stateDir, which is built from it: members are initialised in the order of
  // their declaration.
  tandem_test::ScratchDir m_dir{"tandem-host-test"};
  // The state folder that Run passes; a test may name another one.
  std::filesystem::path m_stateDir = m_dir / "state";
};

TEST_F(SimulatorTest, ScriptDrivesASetupAndNeverPrintsItsSecrets) {
  SetEnvironment("TANDEM_TEST_ACCESS_SECRET", "env-secret-value-5521");
  RunResult result = RunScript(R"(# a setup with one secret from the environment
secret AK "access key with spaces"
secret AS env TANDEM_TEST_ACCESS_SECRET
secret REALM realm-value-9090
open Company.tcf
sysinfo-set CompanyFileName "Acme Ltd"
sync-params $AK $AS @none "" $REALM
setup-now
realm-get
requests
)");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output,
              HasSubstr("[Info] Just before sending the company file setup request to Tandem."));
  EXPECT_THAT(result.output, HasSubstr("company name: \"Acme Ltd\""));
  EXPECT_THAT(result.output, HasSubstr("property:     FileUpgrade = false"));
  EXPECT_THAT(result.output, HasSubstr("AccessKeySecret <hidden, 21 bytes>, ConsumerKey (absent)"));
  for (const char* secret :
       {"access key with spaces", "env-secret-value-5521", "realm-value-9090"}) {
    EXPECT_THAT(result.output, Not(HasSubstr(secret)));
  }
}

// Each random secret is new: two per run, two runs, four different values of 24 letters and
// digits.
TEST_F(SimulatorTest, RandomSecretsComeFromTheSystemGenerator) {
  std::set<std::string> values;
  for (int run = 0; run < 2; ++run) {
    // Without "reveal on" the echo would not print the values. The equals signs frame them, so the
    // pattern below accepts exactly 24 characters each and not a part of something longer.
    RunResult result = RunScript("secret A random\nsecret B random\nreveal on\necho = $A $B =\n");
    ASSERT_EQ(result.status, 0) << result.output;
    std::smatch match;
    const std::regex shown("= ([A-Za-z0-9]{24}) ([A-Za-z0-9]{24}) =");
    ASSERT_TRUE(std::regex_search(result.output, match, shown)) << result.output;
    // The set drops duplicates, so one repeated value among the four leaves fewer than four
    // entries.
    values.insert(match[1]);
    values.insert(match[2]);
  }
  EXPECT_EQ(values.size(), 4u) << "a random secret repeated";
}

TEST_F(SimulatorTest, SecondRunSeesTheStoredState) {
  const std::string script = R"(secret K random
secret REALM random
open Company.tcf
sync-params $K $K $K $K $REALM
setup-now
)";
  EXPECT_THAT(RunScript(script).output, HasSubstr("service received a setup request"));
  // A new process on the same state folder. Its random secrets are new ones, so the refusal rests
  // on what the first run stored about the file and not on equal values.
  RunResult second = RunScript(script);
  EXPECT_THAT(
      second.output,
      HasSubstr("[Error] Can't start the sync: Setup/Sync is already in progress for this file."));
  // The refusal comes before anything is sent, so the service of the second run has nothing to
  // report.
  EXPECT_THAT(second.output, HasSubstr("service received no setup request"));
}

TEST_F(SimulatorTest, BadLinesStopTheScriptWithStatusTwo) {
  const std::pair<const char*, const char*> cases[] = {
      {"echo ok\nno-such-command\necho never\n", ":2: unknown command 'no-such-command'"},
      {"admin 1\n", ":1: usage: admin IS_ADMIN STALE_RECORD"},
      {"echo $UNDEFINED\n", ":1: secret $UNDEFINED is not defined"},
      {"echo \"unterminated\n", ":1: unterminated quoted text"},
      {"close\n", ":1: no company file is open"},
      {"admin 1 300\n", ":1: expected a number from 0 to 255, got '300'"},
  };
  for (const auto& [script, message] : cases) {
    RunResult result = RunScript(script);
    EXPECT_EQ(result.status, 2) << script;
    EXPECT_THAT(result.output, HasSubstr(message)) << script;
    EXPECT_THAT(result.output, Not(HasSubstr("never")));
  }
}

TEST_F(SimulatorTest, FaultsReachTheLibraryAndAreReported) {
  RunResult result = RunScript(R"(secret K random
open Company.tcf
fault client SetupCompanyFile raise
sync-params $K $K $K $K $K
setup-now
)");
  // The library catches the injected error and logs it, so the script itself counts as having run
  // through.
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[Error] Error while starting sync. Exception: "
                                       "standins::InjectedError: injected fault in "
                                       "client.SetupCompanyFile"));
}

TEST_F(SimulatorTest, AJunkFaultLeavesTheHostsLeftoversAndTheLibraryIgnoresThem) {
  RunResult result = RunScript(R"(open :memory:
sysinfo-set CompanyFileName "Books Ltd"
fault host GetSysEntry junk=Leftover
company-name
)");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("fault armed: host.GetSysEntry junk=Leftover"));
  EXPECT_THAT(result.output, HasSubstr("company name: \"\""));
  // The closing quote is part of the pattern because the line that confirms the fault prints
  // "junk=Leftover" itself; a search for the bare word would find that line.
  EXPECT_THAT(result.output, Not(HasSubstr("Leftover\"")));
}

TEST_F(SimulatorTest, DemoRunsAndMasksEverySecret) {
  RunResult result = Run("demo");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("== Sync setup of the open company file =="));
  EXPECT_THAT(result.output, HasSubstr("hook: unarmed"));
  EXPECT_THAT(result.output, HasSubstr("AccessKey <hidden, 24 bytes>"));
  // Every section says what it shows under its title, and one line sums the run up.
  const std::regex title("\n== [^\n]* ==\n(.*)\n");
  int sections = 0;
  for (std::sregex_iterator at(result.output.begin(), result.output.end(), title), end; at != end;
       ++at, ++sections) {
    EXPECT_EQ((*at)[1].str().rfind("Shows: ", 0), 0U) << (*at)[0];
  }
  EXPECT_GT(sections, 5);
  const std::string n = std::to_string(sections);
  EXPECT_TRUE(std::regex_search(
      result.output, std::regex("\nDemonstration finished: " + n + " of " + n +
                                " sections ran; the library wrote [1-9][0-9]* \\[Error\\], "
                                "[0-9]+ \\[Warning\\] and [0-9]+ \\[Info\\] messages; .*, "
                                "and no error was unexpected\\.\n$")))
      << result.output.substr(result.output.size() > 400 ? result.output.size() - 400 : 0);
  // A later run on the same folder meets other errors (the service knows the files now), each
  // one expected by its section.
  RunResult again = Run("demo");
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("[Error] Can't start the sync"));
  EXPECT_THAT(again.output, HasSubstr(", and no error was unexpected.\n"));
#if defined(_WIN32)
  // A non-ASCII name goes through in a code page that holds it and fails cleanly in another.
  EXPECT_THAT(result.output, HasSubstr("locale: de-DE (code page 1252)\nrealm stored: true"));
  EXPECT_THAT(result.output, HasSubstr("locale: ru-RU (code page 1251)\nrealm-set: error reached "
                                       "the caller: TandemUtils::ConversionError"));
#else
  // A non-ASCII company name goes through in a UTF-8 locale and fails cleanly in "C".
  EXPECT_THAT(result.output, HasSubstr("locale: C (ANSI_X3.4-1968)\ncompany-name: error"));
  EXPECT_THAT(result.output, HasSubstr("locale: C.UTF-8 (UTF-8)\ncompany name: \"Café Ltd\""));
  EXPECT_THAT(result.output, HasSubstr("locale: C (ANSI_X3.4-1968)\ncompany-name: error reached "
                                       "the caller: TandemUtils::ConversionError"));
#endif
}

TEST_F(SimulatorTest, ALineHoldingASecretTheScriptNeverNamedIsWithheld) {
  // The token reaches the host in a script argument, so the host knows it is secret; printing
  // it back as a plain value is refused and the run fails.
  RunResult result = RunScript(R"(open :memory:
pref-set NEXA_OPAQUE_TOKEN token-value-31337
pref-get NEXA_OPAQUE_TOKEN
)");
  // A withheld line has its own status, apart from the 2 of a line that could not be run.
  EXPECT_EQ(result.status, 3) << result.output;
  EXPECT_THAT(result.output, HasSubstr("(line withheld: it held a secret value)"));
  EXPECT_THAT(result.output, Not(HasSubstr("token-value-31337")));
}

TEST_F(SimulatorTest, ARelativeStateFolderIsMadeFullAndNamed) {
  // The library counts a start-up directory that is not full as none, so a relative state
  // folder passed through would leave every switch on.
  std::filesystem::create_directory(m_dir / "cwd");
  // The simulator inherits the current directory, so "rel" on its command line means a folder
  // below this one.
  const tandem_test::CurrentDirectoryScope inScratch(m_dir / "cwd");
  std::ofstream(m_dir / "script.tsh") << "ecosystem-file 0 1 0\necosystem-show\n";
  // RunOnce is used with a command of its own because Run would add the full path of StateDir() as
  // the state folder.
  RunResult result = RunOnce(Quoted(TANDEM_HOST_PATH) + " run " +
                             Quoted((m_dir / "script.tsh").string()) + " --state rel 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  // std::filesystem::absolute resolves "rel" against the test's current directory, so this must be
  // evaluated while inScratch is still in force.
  EXPECT_THAT(result.output, HasSubstr("tandem-host: state folder " +
                                       std::filesystem::absolute("rel").string() + "\n"));
  EXPECT_THAT(result.output, HasSubstr("ecosystem: EcoSystemEnableInESI off"));
  EXPECT_THAT(result.output, HasSubstr("ecosystem: EcoSystemEnableInCatchAll off"));
}

TEST_F(SimulatorTest, HelpStartsWithHowToRunTheProgram) {
  const std::string usage = "usage: tandem-host demo [--state DIR]\n";
  for (const char* arguments : {"help", "--help"}) {
    RunResult result = Run(arguments);
    EXPECT_EQ(result.status, 0) << arguments;
    // Comparing the first characters, not searching, means that no warning or other line may come
    // before the usage text.
    EXPECT_EQ(result.output.substr(0, usage.size()), usage) << arguments;
  }
  EXPECT_THAT(Run("help").output, HasSubstr("journal  -- "));
  // Without a command it is still a wrong call.
  RunResult bare = Run("");
  EXPECT_EQ(bare.status, 2);
  EXPECT_THAT(bare.output, HasSubstr(usage));
}

TEST_F(SimulatorTest, ArgumentFormsAndWhereTheirAnswerGoes) {
  // Help asked for goes to standard output with status 0; a wrong call prints the same usage
  // on standard error with status 2; a relative state folder, however written, is named as one
  // full path. Each runs in a folder of its own, with the streams kept apart.
  std::filesystem::create_directory(m_dir / "cwd");
  const tandem_test::CurrentDirectoryScope inScratch(m_dir / "cwd");
  const std::string script = Quoted((m_dir / "script.tsh").string());
  std::ofstream(m_dir / "script.tsh") << "ecosystem-show\n";
  const std::string usage = "usage: tandem-host demo [--state DIR]\n";
  const std::string named =
      "tandem-host: state folder " + std::filesystem::absolute("rel").string() + "\n";
  const struct {
    std::string arguments;
    int status;
    std::string outStart;  // what standard output starts with
    std::string err;       // what standard error holds ("" none; else a part of it)
  } cases[] = {
      {"--help", 0, usage, ""},
      {"-h", 0, usage, ""},
      {"run " + script + " --state", 2, "", usage},
      {"--state", 2, "", usage},
      {"run " + Quoted((m_dir / "no-such-script").string()), 2, "",
       "tandem-host: cannot read " + (m_dir / "no-such-script").string() + ": "},
      {"run " + script + " --state ./rel", 0, "ecosystem:", named},
      {"run " + script + " --state rel/", 0, "ecosystem:", named},
      {"run " + script + " --state ./rel/", 0, "ecosystem:", named},
  };
  const std::filesystem::path errFile = m_dir / "stderr.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult result =
        RunOnce(Quoted(TANDEM_HOST_PATH) + " " + c.arguments + " 2>" + Quoted(errFile.string()));
    std::ifstream in(errFile, std::ios::binary);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(result.status, c.status) << result.output << err;
    EXPECT_EQ(result.output.substr(0, c.outStart.size()), c.outStart) << result.output;
    if (c.outStart.empty()) {
      EXPECT_EQ(result.output, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, HasSubstr(c.err));
    }
  }
}

// How many words a command's syntax (as `help commands` prints it) takes: `[...]` is optional,
// `(a | b c)` and `[a | b]` are alternatives, `WORD...` any number of words, none included.
struct Arity {
  std::size_t min = 0;
  std::size_t max = 0;
  bool unbounded = false;
};

Arity ParseAlternatives(const std::vector<std::string>& tokens, std::size_t& at);

Arity ParseSequence(const std::vector<std::string>& tokens, std::size_t& at) {
  Arity sequence;
  while (at < tokens.size() && tokens[at] != "|" && tokens[at] != "]" && tokens[at] != ")") {
    if (tokens[at] == "[" || tokens[at] == "(") {
      const bool optional = tokens[at] == "[";
      const Arity group = ParseAlternatives(tokens, ++at);
      ++at;  // the closing bracket
      sequence.min += optional ? 0 : group.min;
      sequence.max += group.max;
      sequence.unbounded = sequence.unbounded || group.unbounded;
    } else {
      const bool any = tokens[at].ends_with("...");  // none, one or more
      sequence.unbounded = sequence.unbounded || any;
      sequence.min += any ? 0 : 1;
      ++sequence.max;
      ++at;
    }
  }
  return sequence;
}

Arity ParseAlternatives(const std::vector<std::string>& tokens, std::size_t& at) {
  Arity all = ParseSequence(tokens, at);
  while (at < tokens.size() && tokens[at] == "|") {
    const Arity next = ParseSequence(tokens, ++at);
    all.min = std::min(all.min, next.min);
    all.max = std::max(all.max, next.max);
    all.unbounded = all.unbounded || next.unbounded;
  }
  return all;
}

// The words of a syntax, brackets apart: "[VALUE [after N]]" gives "[", "VALUE", "[", "after",
// "N", "]", "]".
std::vector<std::string> SyntaxTokens(const std::string& syntax) {
  std::vector<std::string> tokens;
  std::istringstream words(syntax);
  std::string word;
  while (words >> word) {
    std::size_t first = 0;
    while (first < word.size() && (word[first] == '[' || word[first] == '(')) {
      tokens.emplace_back(1, word[first++]);
    }
    std::size_t last = word.size();
    while (last > first && (word[last - 1] == ']' || word[last - 1] == ')')) --last;
    if (last > first) tokens.push_back(word.substr(first, last - first));
    for (std::size_t i = last; i < word.size(); ++i) tokens.emplace_back(1, word[i]);
  }
  return tokens;
}

TEST_F(SimulatorTest, EveryCommandRefusesOneWordTooManyOrTooFew) {
#if defined(_WIN32)
  GTEST_SKIP() << "a run of the simulator for each command and count: minutes under Wine; the "
                  "commands' table and its check are the same code on every platform";
#endif
  // What `help commands` promises of each command's words is what a script line gets: one
  // more than the most, or one fewer than the least, is refused with the command's usage.
  RunResult help = Run("help commands");
  ASSERT_EQ(help.status, 0);
  std::istringstream lines(help.output.substr(help.output.find("Commands of a script:\n")));
  std::string line;
  std::getline(lines, line);
  int commands = 0;
  while (std::getline(lines, line)) {
    const std::size_t summary = line.find("  -- ");
    if (summary == std::string::npos) continue;
    const std::string usage = line.substr(0, summary);
    const std::string name = usage.substr(0, usage.find(' '));
    const std::vector<std::string> tokens = SyntaxTokens(usage.substr(name.size()));
    std::size_t at = 0;
    const Arity arity = ParseAlternatives(tokens, at);
    ASSERT_EQ(at, tokens.size()) << "the syntax of " << name << " was not read whole: " << usage;
    ++commands;
    std::vector<std::size_t> counts;
    if (!arity.unbounded) counts.push_back(arity.max + 1);
    if (arity.min > 0) counts.push_back(arity.min - 1);
    for (std::size_t count : counts) {
      std::string script = name;
      for (std::size_t i = 0; i < count; ++i) script += " x";
      RunResult result = RunScript(script + "\n");
      EXPECT_EQ(result.status, 2) << script << "\n" << result.output;
      EXPECT_THAT(result.output, HasSubstr(":1: usage: " + usage + "\n")) << script;
    }
  }
  EXPECT_GT(commands, 50);
}

TEST_F(SimulatorTest, HelpOfACommandCountsTheWordsItsSyntaxShows) {
  // `help NAME` gives the number of words a command takes; its syntax must show the same: no
  // shorter form left out (identity-cache ID @none TOKEN), no longer one promised.
  RunResult all = Run("help commands");
  ASSERT_EQ(all.status, 0);
  std::istringstream lines(all.output.substr(all.output.find("Commands of a script:\n")));
  std::string line;
  std::getline(lines, line);
  std::vector<std::pair<std::string, Arity>> syntaxes;
  std::string script;
  while (std::getline(lines, line)) {
    const std::size_t summary = line.find("  -- ");
    if (summary == std::string::npos) continue;
    const std::string usage = line.substr(0, summary);
    const std::string name = usage.substr(0, usage.find(' '));
    const std::vector<std::string> tokens = SyntaxTokens(usage.substr(name.size()));
    std::size_t at = 0;
    syntaxes.emplace_back(usage, ParseAlternatives(tokens, at));
    script += "help " + name + "\n";
  }
  RunResult each = RunScript(script);
  ASSERT_EQ(each.status, 0) << each.output;
  std::istringstream answers(each.output);
  std::size_t next = 0;
  while (std::getline(answers, line)) {
    const std::size_t at = line.find("  arguments: ");
    if (at != 0) continue;
    ASSERT_LT(next, syntaxes.size()) << line;
    const auto& [usage, arity] = syntaxes[next++];
    std::string expected = "  arguments: ";
    if (arity.max == 0) {
      expected += "none";
    } else if (arity.unbounded) {
      expected += std::to_string(arity.min) + " to ";  // the table's own bound follows
    } else if (arity.min == arity.max) {
      expected += std::to_string(arity.max);
    } else {
      expected += std::to_string(arity.min) + " to " + std::to_string(arity.max);
    }
    if (arity.unbounded) {
      EXPECT_TRUE(line.starts_with(expected)) << usage << "\n" << line;
    } else {
      EXPECT_EQ(line, expected) << usage;
    }
  }
  EXPECT_EQ(next, syntaxes.size()) << each.output;
}

TEST_F(SimulatorTest, ArgumentsKeepEveryCharacterAtTheEdgesOfTheirUtf16Forms) {
#if defined(_WIN32)
  GTEST_SKIP() << "the run takes a POSIX locale from its shell prefix";
#endif
  // An argument reaches the library as UTF-16: the last character of one unit, the first and
  // the last of two (a surrogate pair) come back as they were given.
  for (const char* text : {"\xEF\xBF\xBD", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"}) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(StateDir());
    RunResult result = RunScript("open Edges.tcf\nsysinfo-set CompanyFileName \"a" +
                                     std::string(text) + "z\"\ncompany-name\n",
                                 "LC_ALL=C.UTF-8");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr("company name: \"a" + std::string(text) + "z\""))
        << result.output;
  }
}

TEST_F(SimulatorTest, NumbersAreTakenExactlyWithinTheirRange) {
  // The first and the last number of each range are taken; one beyond either end is refused
  // with the range, and nothing is cut down to fit (user 65536 is not user 0).
  const struct {
    std::string line;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {"user 0", nullptr},
      {"user 65535", nullptr},
      {"user 65536", "expected a number from 0 to 65535, got '65536'"},
      {"user -1", "expected a number from 0 to 65535, got '-1'"},
      {"admin 255 0", nullptr},
      {"admin 0 256", "expected a number from 0 to 255, got '256'"},
      {"fault host GetSysEntry fail after 0", nullptr},
      {"fault host GetSysEntry fail after 1000000", nullptr},
      {"fault host GetSysEntry fail after 1000001",
       "expected a number from 0 to 1000000, got '1000001'"},
      {"fault host GetSysEntry fail after -1", "expected a number from 0 to 1000000, got '-1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    RunResult result = RunScript(c.line + "\n");
    if (c.refusal == nullptr) {
      EXPECT_EQ(result.status, 0) << result.output;
    } else {
      EXPECT_EQ(result.status, 2) << result.output;
      EXPECT_THAT(result.output, HasSubstr(":1: " + std::string(c.refusal) + "\n"));
    }
  }
}

TEST_F(SimulatorTest, AStateFolderThatCannotBeReadStopsTheScriptBeforeItsFirstLine) {
  // The files the sync service knows are read from the state folder at start; a line of them
  // that is not UTF-8 is a failure the script could not have prevented: status 1, no line run.
  std::filesystem::create_directories(StateDir());
  std::ofstream(StateDir() / "sync-service-files.txt", std::ios::binary) << "C:\\Files\\caf\xE9\n";
  RunResult result = RunScript("echo never shown\n");
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr(": start-up failed: "));
  EXPECT_THAT(result.output, Not(HasSubstr("never shown")));
}

TEST_F(SimulatorTest, AKeySetByTheScriptIsTheOneTheHostUses) {
  // With no key first, only the key the script sets can encrypt the entry.
  RunResult result = RunScript(R"(secret K random
open Keys.tcf
oim-key none
oim-key set $K
pref-set-encrypted Colour blue
pref-get-decrypted Colour
)");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("pref-set-encrypted Colour: encrypted and stored\n"));
  EXPECT_THAT(result.output, HasSubstr("pref-get-decrypted Colour: decrypted <hidden, 4 bytes>\n"));
}

TEST_F(SimulatorTest, CommandsSayWhatTheyDid) {
  // Each line's own report, and the refusal of one that needs a company file when none is open.
#if defined(_WIN32)
  const std::string kGlobalLocale = "locale: the user's locale (code page ";
#else
  const std::string kGlobalLocale = "locale: the process's locale (";
#endif
  const struct {
    std::string script;
    int status;
    std::string shown;
  } cases[] = {
      {"sysinfo-set CompanyFileName x\n", 2, ":1: no company file is open\n"},
      {"sysinfo-erase CompanyFileName\n", 2, ":1: no company file is open\n"},
      {"open A.tcf\nsysinfo-erase CompanyFileName\n", 0, "host: entry CompanyFileName erased\n"},
      {"identity-mode 5\n", 0, "identity-mode: AUTH_TOKENS_FROM_FILE=5, so the token store"},
      {"open-armed B.tcf\n", 0, "host: opening company file "},
      {"secret K random\ntoken-save L U $K $K $K $K\ntoken-remove L U\ntoken-read L U\n", 0,
       "token-read: no record (user \"U\", licence \"L\")\n"},
      {"token-paths\n", 0, "settings file: "},
      {"arm\n", 0, "hook: armed\n"},
      {"version 12 3 45 6\n", 0, "host: version 12.3.45.6\n"},
      {"open K.tcf\noim-key cleared\n", 0,
       "oim-key: cleared (supplied again when a company file opens)\n"},
      {"open U.tcf\nidentity-new\nidentity-cache u@x @none T\n"
       "identity-userinfo auth on screen mail login Last First ext\nidentity-show\n",
       0, "LastName \"Last\", FirstName \"First\", ExternalAuth \"ext\"\n"},
      {"upgrade-flow on\n", 0, "upgrade flow set to on\n"},
      {"secret E \"\"\nopen K.tcf\noim-key set $E\n", 2,
       ":3: oim-key set takes a non-empty $SECRET as its key\n"},
      {"open K.tcf\noim-key set plain\n", 2,
       ":2: oim-key set takes a non-empty $SECRET as its key\n"},
      {"secret R realm-1\nopen C.tcf\nsync-params @none $R\n", 0,
       "sync parameters handed over (no credentials, realm <hidden, 7 bytes>)\n"},
      {"ecosystem-write latin-1 nobom \"<a>\u00FF</a>\"\n", 0,
       "ecosystem: configuration file written (8 bytes): "},
      {"open A.tcf\nsysinfo-set CompanyFileName x\nsysinfo-erase CompanyFileName\n"
       "sysinfo-show CompanyFileName\n",
       0, "entry CompanyFileName: (missing)\n"},
      {"open A.tcf\nsysinfo-set 100000 x\nsysinfo-show 100000\n", 0, "entry 100000: \"x\"\n"},
      {"admin 0 1\n", 0, "host: administrator answers 0 1\n"},
      // Each answer reaches the host in its place: a user the host does not call an
      // administrator, or whose record is stale, starts no setup.
      {"admin 0 1\nopen A.tcf\nsecret K k\nsync-params $K $K $K $K R\nsetup-now\nrequests\n", 0,
       "service received no setup request\n"},
      {"admin 1 0\nopen A.tcf\nsecret K k\nsync-params $K $K $K $K R\nsetup-now\nrequests\n", 0,
       "service received no setup request\n"},
      // A line that fails outside the script's own checks ends the run with status 1.
      {"open missing-folder/x.tcf\n", 1, ":1: error: cannot open company file"},
      {"identity-mode default\n", 0,
       "identity-mode: no settings file, so the token store holds the credentials\n"},
      {"licence-key\n", 0, "licence key: \"\"\n"},
      {"open :memory:\nsysinfo-set CompanyFileName Books\nfault host GetSysEntry fail\n"
       "faults-clear\ncompany-name\n",
       0, "company name: \"Books\"\n"},
      {"help\n", 0, "echo TEXT...  -- prints its arguments\n"},
      {"help faults-clear\n", 0, "  arguments: none\n"},
      {"echo\necho done\n", 0, "\ndone\n"},
      {"echo \xE0\xA0\x80\n", 0, "\xE0\xA0\x80\n"},
      {"echo 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 "
       "32 "
       "33\n",
       2, ":1: usage: echo TEXT...\n"},
      {"locale global\n", 0, kGlobalLocale},
      {"identity-new\nidentity-drop\nidentity-use 1\n", 2, ":3: cache #1 was dropped\n"},
      {"secret N \"1\"\nidentity-new\nidentity-drop\nidentity-use $N\n", 2,
       ":4: cache #$N was dropped\n"},
      {"identity-new\nidentity-cache u@x plain T\n", 2, ":2: usage: identity-cache ID ("},
      {"oim-key\n", 0, "oim-key: set\n"},
      {"version 12 3 45 6\nsecret K random\nopen C.tcf\nsync-params $K $K $K $K $K\nsetup-now\n"
       "requests\n",
       0, "  version:      12.3.45.6\n"},
      {"installer-fault SaveOauthData always\n", 0,
       "fault armed: installer.SaveOauthData answers 0 (always)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::filesystem::remove_all(StateDir());
    RunResult result = RunScript(c.script);
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_THAT(result.output, HasSubstr(c.shown));
  }
}

TEST_F(SimulatorTest, WithoutAnyStateVariableTheStateFolderIsInTheCurrentFolder) {
#if defined(_WIN32)
  GTEST_SKIP() << "the variables are POSIX ones (Windows uses %LOCALAPPDATA%)";
#endif
  std::filesystem::create_directory(m_dir / "cwd");
  const tandem_test::CurrentDirectoryScope inScratch(m_dir / "cwd");
  std::ofstream(m_dir / "script.tsh") << "echo ran\n";
  RunResult result = RunOnce("env -u XDG_STATE_HOME -u HOME " + Quoted(TANDEM_HOST_PATH) + " run " +
                             Quoted((m_dir / "script.tsh").string()) + " 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("tandem-host: state folder " +
                                       std::filesystem::absolute(".tandem-host").string() + "\n"));
  EXPECT_THAT(result.output, HasSubstr("ran\n"));
}

TEST_F(SimulatorTest, UsageErrorsDoNotRunAnything) {
  EXPECT_EQ(Run("").status, 2);
  EXPECT_EQ(Run("run").status, 2);
  // A script that cannot be opened gives the same status as a missing argument.
  EXPECT_EQ(Run("run /no/such/script").status, 2);
}

TEST_F(SimulatorTest, TakesTheUsersLocaleFromTheEnvironment) {
#if defined(_WIN32)
  // GTEST_SKIP returns from the test, so on Windows the code below is compiled but does not run.
  GTEST_SKIP() << "the cases are POSIX locales: \"C\" is ASCII there, while a Windows process "
                  "has no ASCII code page (under Wine LC_ALL=C gives code page 1252, which holds "
                  "\"é\"), and an unknown name has no setlocale warning; Wine does follow the "
                  "Unix locale (LC_ALL=ru_RU.UTF-8 gives code page 1251) as the user's locale";
#endif
  const std::string script = R"(secret K random
open Cafe.tcf
sysinfo-set CompanyFileName "Café Ltd"
sync-params $K $K $K $K $K
setup-now
)";
  struct Case {
    const char* environment;
    int status;
    const char* expected;
  };
  // The host holds its text in the locale's code page, which cannot hold "é" in "C".
  const Case cases[] = {
      {"LC_ALL=C.UTF-8", 0, "company name: \"Café Ltd\""},
      {"LC_ALL=C", 2, ":3: the text \"Café Ltd\" cannot be held in the host's code page"},
      {"LC_ALL=xx_NO.UTF-8", 2,
       "tandem-host: warning: LC_ALL=xx_NO.UTF-8 cannot be used; the locale is \"C\""},
  };
  // An unknown locale is warned about and replaced by "C", so the third case then stops with
  // status 2 at the same line of the script as the second.
  for (const auto& [environment, status, expected] : cases) {
    // Setup-now leaves the file marked as being set up, and a later case on the same state could
    // be refused for that reason.
    std::filesystem::remove_all(StateDir());
    // The shell takes the assignment in front of the program as a variable for that one command,
    // so the test process keeps its own locale.
    RunResult result = RunScript(script, environment);
    EXPECT_EQ(result.status, status) << environment << "\n" << result.output;
    EXPECT_THAT(result.output, HasSubstr(expected)) << environment;
  }
}

// Host text from a script reaches the host in the thread's code page, as the host holds its
// text, and is refused where that code page cannot hold it.
TEST_F(SimulatorTest, HostTextIsStoredInTheCodePageOrRefused) {
  struct Case {
    const char* locale;
    int status;
    const char* expected;
  };
#if defined(_WIN32)
  const Case cases[] = {
      {"de-DE", 0, "company name: \"Café Ltd\""},
      {"ru-RU", 2,
       ":3: the text \"Café Ltd\" cannot be held in the host's code page (code page 1251)"},
  };
#else
  const Case cases[] = {
      {"C.UTF-8", 0, "company name: \"Café Ltd\""},
      {"C", 2, ":3: the text \"Café Ltd\" cannot be held in the host's code page (ANSI_X3.4-1968)"},
  };
#endif
  for (const auto& [locale, status, expected] : cases) {
    RunResult result = RunScript(std::string("open :memory:\nlocale ") + locale +
                                 "\nsysinfo-set CompanyFileName \"Café Ltd\"\ncompany-name\n");
    EXPECT_EQ(result.status, status) << locale << "\n" << result.output;
    EXPECT_THAT(result.output, HasSubstr(expected)) << locale;
  }
}

// The settings file, the token records, the configuration file and the company files all lie in
// the state folder named on the command line, whatever its characters (no second folder made
// from another reading of its name). On POSIX systems the host's code page comes from the
// environment, so the run names a UTF-8 locale; the user's own may be "C" or one never made.
TEST_F(SimulatorTest, ANonAsciiStateFolderHoldsEverythingTheHostWrites) {
#if defined(_WIN32)
  const std::string prefix;
#else
  if (locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    freelocale(utf8);
  } else {
    GTEST_SKIP() << "the C.UTF-8 locale cannot be made here (see `locale -a`), and a non-ASCII "
                    "state folder needs a UTF-8 locale";
  }
  const std::string prefix = "LC_ALL=C.UTF-8";
#endif
  m_stateDir = m_dir / std::filesystem::path(u8"Café");
  RunResult result = Run("demo", prefix);
  ASSERT_EQ(result.status, 0) << result.output;
  std::set<std::filesystem::path> made;
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
    made.insert(entry.path().filename());
  }
  EXPECT_EQ(made, std::set<std::filesystem::path>{std::filesystem::path(u8"Café")});
  for (const char* path : {"machine-settings", "installer", "startup", "DemoCompany.tcf"}) {
    EXPECT_TRUE(std::filesystem::exists(StateDir() / path)) << path;
  }
}

// The host receives its paths in the thread's code page (1252 under Wine, which has no "Ж"; ASCII
// in the "C" locale of POSIX systems), so a folder it cannot name is refused before anything is
// made in it.
TEST_F(SimulatorTest, AStateFolderTheCodePageCannotHoldIsRefused) {
  m_stateDir = m_dir / std::filesystem::path(u8"Жук");
#if defined(_WIN32)
  RunResult result = Run("demo");
  const char* codePage = "code page 1252";
#else
  RunResult result = Run("demo", "LC_ALL=C");
  const char* codePage = "ANSI_X3.4-1968";
#endif
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr(std::string("cannot be held in the host's code page (") +
                                       codePage + "): use a folder whose name it holds"));
  EXPECT_FALSE(std::filesystem::exists(StateDir()));
}

// Wrong arguments name the reason and run nothing: no state folder is made.
TEST_F(SimulatorTest, WrongArgumentsSayWhyAndRunNothing) {
  struct Case {
    const char* arguments;
    int status;
    const char* expected;
  };
  const Case cases[] = {
      {"--version", 0, "tandem-host " TANDEM_VERSION "\n"},
      {"demo --frob", 2, "tandem-host: unknown option '--frob'\nusage: tandem-host demo"},
      {"demo extra", 2, "tandem-host: demo takes no arguments, got 'extra'"},
      {"frob", 2, "tandem-host: unknown command 'frob'"},
      {"run a.tsh b.tsh", 2, "tandem-host: run takes one argument, got 'b.tsh'"},
      {"--version demo", 2, "tandem-host: --version takes no arguments, got 'demo'"},
      {"demo --state elsewhere", 2, "tandem-host: --state is given twice"},
  };
  for (const auto& [arguments, status, expected] : cases) {
    RunResult result = Run(arguments);
    EXPECT_EQ(result.status, status) << arguments << "\n" << result.output;
    EXPECT_THAT(result.output, HasSubstr(expected)) << arguments;
    EXPECT_FALSE(std::filesystem::exists(StateDir())) << arguments;
  }
  // Run puts --state DIR last; here the folder is missing.
  RunResult result = RunOnce(Quoted(TANDEM_HOST_PATH) + " demo --state 2>&1");
  EXPECT_EQ(result.status, 2) << result.output;
  EXPECT_THAT(result.output, HasSubstr("tandem-host: --state needs a folder: --state DIR"));
}

TEST_F(SimulatorTest, LocaleCommandSetsTheThreadsLocaleOrNamesTheOneItCannotMake) {
#if defined(_WIN32)
  // Windows locale names; "é" is in code page 1252 (de-DE), not in 1251 (ru-RU).
  RunResult result = RunScript(R"(open :memory:
locale ru-RU
realm-set "Café"
locale de-DE
realm-set "Café"
locale xx-XX
echo never
)");
  EXPECT_EQ(result.status, 2) << result.output;
  EXPECT_THAT(result.output, HasSubstr("locale: ru-RU (code page 1251)\nrealm-set: error reached "
                                       "the caller: TandemUtils::ConversionError"));
  EXPECT_THAT(result.output, HasSubstr("locale: de-DE (code page 1252)\nrealm stored: true"));
  EXPECT_THAT(result.output, HasSubstr(":6: locale 'xx-XX' cannot be made"));
#else
  // The name is stored while the locale can hold it and then read under "C", so the error arises
  // on reading. The second reading under C.UTF-8 shows that the stored name was not harmed.
  // Starting with LC_ALL=C means that the script's first locale command must really change
  // something.
  RunResult result = RunScript(R"(open :memory:
locale C.UTF-8
sysinfo-set CompanyFileName "Café Ltd"
locale C
company-name
locale C.UTF-8
company-name
locale xx_NO.UTF-8
echo never
)",
                               "LC_ALL=C");
  EXPECT_EQ(result.status, 2) << result.output;
  EXPECT_THAT(result.output, HasSubstr("company-name: error reached the caller: "
                                       "TandemUtils::ConversionError"));
  EXPECT_THAT(result.output, HasSubstr("locale: C (ANSI_X3.4-1968)\ncompany-name: error"));
  EXPECT_THAT(result.output, HasSubstr("locale: C.UTF-8 (UTF-8)\ncompany name: \"Café Ltd\""));
  EXPECT_THAT(result.output, HasSubstr(":8: locale 'xx_NO.UTF-8' cannot be made"));
#endif
  EXPECT_THAT(result.output, Not(HasSubstr("never")));
}

TEST_F(SimulatorTest, PathWordsLieInTheStateFolderOrBesideTheScript) {
  // Covers a bare @state, both folder words with a path behind them, and a quoted word, which
  // stays as it is written.
  RunResult result = RunScript(R"(echo @state/books.tcf @script/config.xml "@state/quoted" @state
startup-dir @state/startup/
)");
  EXPECT_EQ(result.status, 0) << result.output;
  const std::string state = StateDir().string();
  // Matched as one piece, so the order and spacing of the echoed words count too. What follows the
  // folder is kept as written, with its forward slash, also on Windows.
  EXPECT_THAT(result.output, HasSubstr(state + "/books.tcf " + m_dir.Text() +
                                       "/config.xml @state/quoted " + state + "\n"));
  EXPECT_THAT(result.output, HasSubstr("host: start-up directory " + state + "/startup/"));

  std::filesystem::path stdinScript = m_dir / "stdin.tsh";
  std::ofstream(stdinScript) << "echo @script/x\n";
  // A script read from standard input has no folder, so @script has nothing to stand for and the
  // line is refused.
  RunResult fromStdin = Run("run - < " + Quoted(stdinScript.string()));
  EXPECT_EQ(fromStdin.status, 2);
  EXPECT_THAT(fromStdin.output, HasSubstr("@script has no folder here"));
}

TEST_F(SimulatorTest, WritesTheConfigurationFileInAnyEncoding) {
  const std::string document = "<a>é😀</a>";
  struct Case {
    const char* encoding;
    const char* mark;
    std::string bytes;
  };
  // The length is given because the text holds zero bytes, at the first of which a plain literal
  // would end. Ten units of two bytes make 20: U+1F600 lies outside the basic plane and takes two
  // of them, D83D and DE00, each with its low byte first.
  const std::string utf16le("<\0a\0>\0\xE9\0\x3D\xD8\x00\xDE<\0/\0a\0>\0", 20);
  // Here each of the nine characters takes four bytes, high byte first, so 36 in all; U+1F600 is
  // 00 01 F6 00.
  const std::string utf32be(
      "\0\0\0<\0\0\0a\0\0\0>\0\0\0\xE9\0\x01\xF6\x00\0\0\0<\0\0\0/\0\0\0a\0\0\0>", 36);
  const Case cases[] = {
      {"utf-8", "nobom", document},
      {"utf-8", "bom", "\xEF\xBB\xBF" + document},
      {"utf-16le", "bom", std::string("\xFF\xFE", 2) + utf16le},
      {"utf-32be", "nobom", utf32be},
  };
  // The backslashes are separators only on Windows. On POSIX systems they are ordinary characters,
  // so the last part is one file name directly inside "startup".
  const std::filesystem::path file =
      StateDir() / "startup" / "Components\\OrlaEcoSystem\\OrlaEcoSystemConfiguration.xml";
  for (const auto& [encoding, mark, bytes] : cases) {
    RunResult result = RunScript(std::string("ecosystem-write ") + encoding + " " + mark + " \"" +
                                 document + "\"\n");
    ASSERT_EQ(result.status, 0) << encoding << "\n" << result.output;
    std::ifstream in(file, std::ios::binary);
    // The iterators read raw bytes up to the end of the file, zero bytes included. The extra
    // parentheses keep the line from being parsed as a function declaration.
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written, bytes) << encoding << " " << mark;
  }

  // The document's own text, in UTF-16 with its mark, is what the library reads.
  RunResult read = RunScript(
      "ecosystem-write utf-16be bom \"<?xml version=\\\"1.0\\\" encoding=\\\"UTF-16\\\"?>"
      "<!DOCTYPE OrlaEcoSystemConfiguration><OrlaEcoSystemConfiguration>"
      "<ESISettings><EcoSystemEnabled>0</EcoSystemEnabled></ESISettings>"
      "</OrlaEcoSystemConfiguration>\"\necosystem-show\n");
  EXPECT_EQ(read.status, 0) << read.output;
  EXPECT_THAT(read.output, HasSubstr("ecosystem: EcoSystemEnableInESI off"));

  // A file beside the script, byte for byte.
  const std::string latin1("<OrlaEcoSystemConfiguration>\xE9</OrlaEcoSystemConfiguration>");
  // A lone E9 byte is not valid UTF-8, so a copy that treated the file as UTF-8 text would change
  // or refuse it.
  std::ofstream(m_dir / "beside.xml", std::ios::binary) << latin1;
  RunResult copied = RunScript("ecosystem-copy beside.xml\n");
  EXPECT_EQ(copied.status, 0) << copied.output;
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), latin1);

  RunResult bad = RunScript("ecosystem-write utf-7 nobom x\n");
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.output, HasSubstr("expected utf-8, utf-16le"));
}

TEST_F(SimulatorTest, InstallerEntriesAnswerAnyInteger) {
  // A value other than 0 and 1 is success for Initialize and ReadOauthData, failure for
  // SaveOauthData and DeleteOauthData.
  RunResult result = RunScript(R"(secret K random
token-save L U $K $K $K $K
installer-answer Initialize -1
installer-answer ReadOauthData 2
token-read L U
installer-answer SaveOauthData 2 after 1
token-save L U $K $K $K $K
token-save L U $K $K $K $K
installer-answer DeleteOauthData -1 always
token-remove L U
token-remove L U
installer-answer clear
token-remove L U
)");
  EXPECT_EQ(result.status, 0) << result.output;
  // Shows that -1 from Initialize was taken as success.
  EXPECT_THAT(result.output, Not(HasSubstr("Init failed")));
  // The answer 2 means found, but the entry filled nothing.
  EXPECT_THAT(result.output, HasSubstr("token-read: record of user \"U\", licence \"L\"\n"
                                       "  ConsumerKey:    <hidden, 0 bytes>"));
  // With "after 1" the first save gets the entry's normal answer and only the second one gets the
  // 2, which means failure here.
  EXPECT_THAT(result.output, HasSubstr("token-save: saved (user \"U\", licence \"L\")\n"
                                       "token-save: not saved"));
  // With "always" the answer -1 holds for both calls.
  EXPECT_THAT(result.output, HasSubstr("token-remove: not removed (user \"U\", licence \"L\")\n"
                                       "token-remove: not removed"));
  // The removal succeeds once the answers are cleared, so the two failed attempts had left the
  // record in place.
  EXPECT_THAT(result.output, HasSubstr("installer answers and faults cleared\n"
                                       "token-remove: removed"));
}

// Every setter the stand-ins' control headers declare, and the script command that reaches it.
// A setter added to a header without a command here (and in the simulator) fails this test.
TEST_F(SimulatorTest, EveryControlSetterHasAScriptCommand) {
  // Keys are setter names and values are the first words of commands. Two setters may share a
  // command, as the two for "oim-key" do.
  const std::map<std::string, std::string> kCommands = {
      {"SetSysEntryFillsWholeArea", "sysinfo-fill"},
      {"SetCurrentUser", "user"},
      {"SetAdminAnswers", "admin"},
      {"SetVersion", "version"},
      {"SetLicense", "licence"},
      {"SetStartupDir", "startup-dir"},
      {"SetDirectory", "directory"},
      {"SetIdentityManagerKey", "oim-key"},
      {"SetKeyLengthOverride", "oim-key"},
      {"SetCryptoFillsWholeArea", "crypt-fill"},
      {"SetOutputAreasLeftUnwritten", "areas-unwritten"},
      {"SetKnownFiles", "service-knows"},
      {"SetAnswer", "installer-answer"},
  };
  // The simulator itself uses these to print what happens; they are no host state.
  const std::set<std::string> kSimulatorOwn = {"SetSink", "SetDeliveryErrorHandler"};

  std::set<std::string> setters;
  // The capital after "Set" keeps out names such as Settings or Setup. White space before the
  // parenthesis may include a line end, which is why the lines of a header are joined into one
  // text.
  const std::regex declaration(R"(\b(Set[A-Z]\w*)\s*\()");
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(TANDEM_STANDINS_SOURCE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".h" || name.find("Control.h") == std::string::npos) continue;
    std::ifstream in(entry.path());
    std::string text;
    for (std::string line; std::getline(in, line);) {
      // Without "//" in the line, find gives npos and substr keeps the line whole.
      text += line.substr(0, line.find("//")) + "\n";  // declarations, not what comments say
    }
    for (std::sregex_iterator it(text.begin(), text.end(), declaration), end; it != end; ++it) {
      setters.insert((*it)[1]);
    }
  }
  // A wrong source folder would yield no setters, and the loop below would pass without a check.
  ASSERT_GE(setters.size(), kCommands.size());

  RunResult help = Run("help commands");
  ASSERT_EQ(help.status, 0);
  // With this newline the first command of the list also has one in front, as the search below
  // requires. The newline and the space around the name keep "user" from matching inside a longer
  // command name.
  help.output = "\n" + help.output;
  for (const auto& setter : setters) {
    if (kSimulatorOwn.count(setter) != 0) continue;
    auto found = kCommands.find(setter);
    // Must be an ASSERT, since the iterator is dereferenced on the next line.
    ASSERT_NE(found, kCommands.end()) << setter << " has no script command";
    EXPECT_THAT(help.output, HasSubstr("\n" + found->second + " ")) << setter;
  }
}

TEST_F(SimulatorTest, FillSwitchesReachTheHost) {
  // Longer than the 255 characters expected back, so the name has to be cut whether or not the
  // host fills the area. The quotes around the expected text make a name of any other length fail
  // to match.
  const std::string longName(300, 'n');
  RunResult result = RunScript("open :memory:\nsysinfo-set CompanyFileName " + longName +
                               "\nsysinfo-fill on\ncompany-name\nsysinfo-fill off\ncompany-name\n"
                               "crypt-fill on\npref-set-encrypted Greeting hello\n"
                               "pref-get-decrypted Greeting\n");
  EXPECT_EQ(result.status, 0) << result.output;
  // Filled without a terminator, the name is cut to the area by the library; cut by the host
  // it ends at 255 bytes.
  EXPECT_THAT(result.output, HasSubstr("company name: \"" + std::string(255, 'n') + "\""));
  EXPECT_THAT(result.output, HasSubstr("host: GetSysEntry fills the whole area"));
  EXPECT_THAT(result.output, HasSubstr("host: encryption and decryption fill the whole area"));
}

TEST_F(SimulatorTest, JournalPrintsTheCallsSinceItsLastUseWithoutSecrets) {
  RunResult result = RunScript(R"(secret K random
open Journal.tcf
journal
sync-params $K $K $K $K $K
setup-now
journal
journal
token-save LIC U $K $K $K $K
journal
)");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("journal: host.Deliver opened"));
  EXPECT_THAT(result.output, HasSubstr("journal: host.CreateSyncUser\n"));
  EXPECT_THAT(result.output, HasSubstr("journal: client.Construct client=1"));
  // The two lines are matched as one piece, so any call journaled between the setup and the
  // dispose would fail the test.
  EXPECT_THAT(result.output, HasSubstr("journal: client.SetupCompanyFile client=1\n"
                                       "journal: client.Dispose client=1"));
  // Comes from the third journal command, which follows the second with no call in between.
  EXPECT_THAT(result.output, HasSubstr("journal: no calls since the last look"));
  EXPECT_THAT(result.output, HasSubstr("journal: installer.SaveOauthData license=LIC user=U"));
  // The first journal does not repeat in the second.
  const auto first = result.output.find("journal: host.Deliver opened");
  // The search starts one character after the first hit, so only a repetition is found.
  EXPECT_EQ(result.output.find("journal: host.Deliver opened", first + 1), std::string::npos);
  // The journal's lines hold no secret to begin with, so the guard had nothing to hold back.
  EXPECT_THAT(result.output, Not(HasSubstr("withheld")));
}

TEST_F(SimulatorTest, RevealShowsOnlyTheScriptsOwnSecrets) {
  RunResult result = RunScript(R"(secret K script-secret-4711
open Reveal.tcf
sync-params $K $K $K $K $K
setup-now
token-save LIC U $K $K $K $K
reveal on
token-read LIC U
requests
)");
  EXPECT_EQ(result.status, 0) << result.output;
  // K was defined by the script, so after "reveal on" the record shows its value in full.
  EXPECT_THAT(result.output, HasSubstr("  ConsumerKey:    script-secret-4711"));
  // The sync user's password is a secret the host made: masked, also after `reveal on`.
  EXPECT_THAT(result.output, HasSubstr(", password <hidden, 32 bytes>"));

  // A secret value the script never defined stays guarded after `reveal on`.
  RunResult other = RunScript(R"(open :memory:
reveal on
pref-set NEXA_OPAQUE_TOKEN token-value-31337
pref-get NEXA_OPAQUE_TOKEN
)");
  EXPECT_EQ(other.status, 3) << other.output;
  EXPECT_THAT(other.output, Not(HasSubstr("token-value-31337")));
}

TEST_F(SimulatorTest, SecretsOfAnyLengthAreGuarded) {
  for (const char* value : {"abcde", "x"}) {
    RunResult result =
        RunScript(std::string("open :memory:\npref-set MyTOKEN ") + value + "\npref-get MyTOKEN\n");
    EXPECT_EQ(result.status, 3) << value << "\n" << result.output;
    EXPECT_THAT(result.output, HasSubstr("(line withheld: it held a secret value)"));
    // Searched with its quotes, because the letter "x" alone can occur in ordinary words of the
    // output.
    EXPECT_THAT(result.output, Not(HasSubstr(std::string("\"") + value + "\"")));
  }
}

TEST_F(SimulatorTest, HelpComesFromTheTableThatParses) {
  RunResult one = Run("help token-save");
  EXPECT_EQ(one.status, 0);
  // Used for the help text and for the parser's complaint below, so the two cannot differ without
  // failing the test.
  const std::string usage =
      "token-save LICENCE USER CONSUMER_KEY CONSUMER_SECRET ACCESS_TOKEN ACCESS_SECRET [OATH_ID]";
  EXPECT_THAT(one.output, HasSubstr(usage + "\n  saves a token record"));
  // The parser's complaint quotes the same syntax.
  EXPECT_THAT(RunScript("token-save a\n").output, HasSubstr(":1: usage: " + usage));

  RunResult all = Run("help commands");
  EXPECT_EQ(all.status, 0);
  for (const char* command : {"locale NAME|global  -- ", "journal  -- ", "ecosystem-write ",
                              "installer-answer ", "help [COMMAND|commands]  -- "}) {
    EXPECT_THAT(all.output, HasSubstr(command));
  }
  RunResult unknown = Run("help no-such-command");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.output, HasSubstr("unknown command 'no-such-command'"));
}

TEST_F(SimulatorTest, ScriptsThatCannotBeReadOrAreNotUtf8AreRefused) {
  RunResult folder = Run("run " + Quoted(m_dir.Text()));
  EXPECT_EQ(folder.status, 2);
  EXPECT_THAT(folder.output,
              HasSubstr("cannot read " + m_dir.Text() + ": it is a folder, not a script"));

  const std::pair<std::string, const char*> cases[] = {
      {"realm-set \"\xC0\xAF\"\necho never\n", ":1: the line is not valid UTF-8: overlong form"},
      {"echo \xE0\x80\xAF\n", "overlong form at byte 6"},
      {"echo \xED\xA0\x80\n", "encoded surrogate at byte 6"},
      {"echo \xF4\x90\x80\x80\n", "code point above U+10FFFF at byte 6"},
      {"echo caf\xE9\n", "cut sequence at byte 9"},
      {"echo \x80\n", "invalid byte at byte 6"},
  };
  for (const auto& [script, message] : cases) {
    RunResult result = RunScript(script);
    EXPECT_EQ(result.status, 2) << message;
    EXPECT_THAT(result.output, HasSubstr(message));
    EXPECT_THAT(result.output, Not(HasSubstr("never")));
  }
}

TEST_F(SimulatorTest, TokenPathsFollowTheHostsDirectories) {
  RunResult result = RunScript("directory 1 @state/moved\ntoken-paths\n");
  EXPECT_EQ(result.status, 0) << result.output;
  // The folder keeps the slash the script wrote, while the file name is joined with the platform's
  // separator. On Windows that separator is a wide character, hence the cast.
  EXPECT_THAT(
      result.output,
      HasSubstr("installer records: " + StateDir().string() + "/moved" +
                static_cast<char>(std::filesystem::path::preferred_separator) + "OauthRecords.db"));
}

TEST_F(SimulatorTest, ErrorsThatReachTheCallerAreReportedAndTheScriptGoesOn) {
  for (const char* operation : {"GetStartupDir", "GetDirectoryFromId"}) {
    RunResult result = RunScript(std::string("fault host ") + operation + R"( raise always
token-save L U a b c d
token-read L U
token-remove L U
token-paths
ecosystem-show
echo reached the end
)");
    // An error that reaches the caller is printed and does not change the status, unlike a line
    // that cannot be parsed.
    EXPECT_EQ(result.status, 0) << operation << "\n" << result.output;
    const std::string error =
        ": error reached the caller: standins::InjectedError: injected fault in host.";
    // The token commands are expected to meet both faults. Beyond them, ecosystem-show is checked
    // for the start-up directory and token-paths for the directory lookup.
    const bool startup = std::string(operation) == "GetStartupDir";
    for (const char* command : {"token-save", "token-read", "token-remove"}) {
      EXPECT_THAT(result.output, HasSubstr(command + error + operation)) << command;
    }
    if (startup) {
      EXPECT_THAT(result.output, HasSubstr("ecosystem-show" + error + operation));
    } else {
      EXPECT_THAT(result.output, HasSubstr("token-paths" + error + operation));
    }
    EXPECT_THAT(result.output, HasSubstr("reached the end"));
  }
}

// The library's subscribers catch their own errors, so a fault at a close shows as the
// notifier's message and nothing escapes into the delivery. (The hub's report of an error that
// does escape is shown by the stand-in's own tests.)
TEST_F(SimulatorTest, AFaultAtACloseIsLoggedByTheNotifierAndNothingEscapesTheDelivery) {
  // The fault is armed after the file is open and the identity object exists, so it can strike
  // only from then on, at the close.
  RunResult result = RunScript(R"(open Books.tcf
identity-new
fault host GetActiveFileMgr raise always
close
)");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[Error] Error while CompanyFileClosed. Exception: "
                                       "standins::InjectedError: injected fault in "
                                       "host.GetActiveFileMgr"));
  EXPECT_THAT(result.output, Not(HasSubstr("let an error into the delivery")));
}

TEST_F(SimulatorTest, IdentityCommandsThatChangeTheCacheSayWhetherItIsLoaded) {
  RunResult result = RunScript(R"(identity-new
identity-cache user@example.com @none ""
identity-cache-secondary helper@example.com @none ""
identity-userinfo @none
)");
  EXPECT_EQ(result.status, 0) << result.output;
  for (const char* command : {"identity-cache", "identity-cache-secondary", "identity-userinfo"}) {
    // The newline in front ties the name to the start of a line, and the colon after it keeps
    // "identity-cache" from being satisfied by the line of identity-cache-secondary.
    EXPECT_THAT(result.output, HasSubstr(std::string("\n") + command + ": cache #1 is loaded"))
        << command;
  }
}

TEST_F(SimulatorTest, FilesAndFoldersAreOwnerOnlyWhateverTheUmask) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no umask and no mode bits: folders take their parent's access rules";
#endif
  std::filesystem::remove_all(StateDir());
  RunResult result = RunScript(R"(secret K random
directory 1 @state/records/a/b
token-save LIC U $K $K $K $K
open Books.tcf
sysinfo-set CompanyFileName Books
identity-mode file
sync-params $K $K $K $K $K
setup-now
close
installer-missing on
ecosystem-file 0 0 0
)",
                               "umask 000;");
  ASSERT_EQ(result.status, 0) << result.output;
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(StateDir())) {
    const auto mode = entry.status().permissions() & std::filesystem::perms::all;
    const auto expected =
        entry.is_directory()
            ? std::filesystem::perms::owner_all
            : (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(mode, expected) << entry.path();
    ++checked;
  }
  // The records folder and its parents, the records, the company file, the settings file, the
  // service's list, the configuration file and the key are all there.
  for (const char* path : {"records", "records/a/b/OauthRecords.db", "Books.tcf",
                           "sync-service-files.txt", "machine-settings", "startup"}) {
    EXPECT_TRUE(std::filesystem::exists(StateDir() / path)) << path;
  }
  EXPECT_GE(checked, 12u);
  EXPECT_EQ(std::filesystem::status(StateDir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

#if !defined(_WIN32)
// The state folder is the user's: one that exists keeps its mode (the working directory too, as
// --state .), and one that others can write is refused before anything is made in it.
TEST_F(SimulatorTest, AStateFolderThatExistsKeepsItsModeAndOneOthersCanWriteIsRefused) {
  struct Case {
    mode_t mode;
    int status;
    const char* expected;
  };
  const Case cases[] = {
      {0755, 0, "hello"},
      {0750, 0, "hello"},
      {0775, 1, "others can write to it (mode 0775): use a folder that only you can write to"},
      {01777, 1, "others can write to it (mode 1777)"},
  };
  const std::filesystem::path script = m_dir / "hello.tsh";
  std::ofstream(script) << "echo hello\n";
  for (const auto& [mode, status, expected] : cases) {
    for (const bool asDot : {false, true}) {
      std::filesystem::remove_all(StateDir());
      std::filesystem::create_directory(StateDir());
      ASSERT_EQ(::chmod(StateDir().c_str(), mode), 0);
      const std::string command =
          asDot ? "cd " + Quoted(StateDir().string()) + " && " + Quoted(TANDEM_HOST_PATH) +
                      " run " + Quoted(script.string()) + " --state . 2>&1"
                : Quoted(TANDEM_HOST_PATH) + " run " + Quoted(script.string()) + " --state " +
                      Quoted(StateDir().string()) + " 2>&1";
      RunResult result = RunOnce(command);
      EXPECT_EQ(result.status, status) << command << "\n" << result.output;
      EXPECT_THAT(result.output, HasSubstr(expected)) << command;
      struct stat after {};
      ASSERT_EQ(::stat(StateDir().c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 07777, mode) << command;
      if (status != 0) {
        EXPECT_TRUE(std::filesystem::is_empty(StateDir())) << command;
      }
    }
  }
}

// The default state folder: XDG_STATE_HOME when it is a full path; a relative one is ignored,
// as the XDG base directory rules say, for ~/.local/state.
TEST_F(SimulatorTest, TheDefaultStateFolderTakesOnlyAFullXdgStateHome) {
  const std::filesystem::path home = m_dir / "home";
  const std::filesystem::path work = m_dir / "work";
  std::filesystem::create_directory(work);
  const std::pair<std::string, std::filesystem::path> cases[] = {
      {(m_dir / "xdg").string(), m_dir / "xdg" / "tandem-host"},
      {"relative", home / ".local" / "state" / "tandem-host"},
  };
  for (const auto& [xdg, expected] : cases) {
    RunResult result = RunOnce("cd " + Quoted(work.string()) + " && XDG_STATE_HOME=" + Quoted(xdg) +
                               " HOME=" + Quoted(home.string()) + " " + Quoted(TANDEM_HOST_PATH) +
                               " run - </dev/null 2>&1");
    EXPECT_EQ(result.status, 0) << xdg << "\n" << result.output;
    EXPECT_THAT(result.output, HasSubstr("tandem-host: state folder " + expected.string() + "\n"))
        << xdg;
    EXPECT_TRUE(std::filesystem::is_directory(expected)) << xdg;
  }
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

// An error line that its section does not expect is marked, and the last line counts it: here
// the installer's record folder is one that others can write, so the token store refuses it.
TEST_F(SimulatorTest, TheDemonstrationMarksTheErrorsItDoesNotExpect) {
  std::filesystem::create_directories(StateDir() / "installer");
  ASSERT_EQ(::chmod(StateDir().c_str(), 0700), 0);
  ASSERT_EQ(::chmod((StateDir() / "installer").c_str(), 0777), 0);
  RunResult result = Run("demo");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[Error] PAT: Failed initialize. (unexpected)\n"));
  EXPECT_THAT(result.output, HasSubstr("[Error] PAT: Failed load the image.\n"));
  EXPECT_THAT(result.output, Not(HasSubstr("Failed load the image. (unexpected)")));
  EXPECT_TRUE(std::regex_search(
      result.output,
      std::regex("it expects, and [1-9][0-9]* error lines? (was|were) not expected \\(marked "
                 "\"\\(unexpected\\)\"\\)\\.\n$")))
      << result.output.substr(result.output.size() > 400 ? result.output.size() - 400 : 0);
}
#endif

}  // namespace
