// A property over the simulator's own command table: for every command and every argument
// position, a script that puts a secret there (a value that suits the position or one that does
// not) never shows the secret's value on standard output outside a `reveal on` window, nor on
// standard error at all. The table comes from `help`, so a new command is covered as it is
// registered.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ScratchDir.h"

namespace {

constexpr char kSecretName[] = "PW";
constexpr char kWindowOpen[] = "<<<";   // echoed just before `reveal on`
constexpr char kWindowClose[] = ">>>";  // echoed just after `reveal off`

struct Outcome {
  int status = -1;  // the simulator's exit status; 128 + N for signal N
  std::string out;
  std::string err;
};

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs `script` from standard input (so messages name it "<stdin>") in its own state folder
// below `dir`, with standard output and standard error kept apart.
Outcome RunScript(const std::filesystem::path& dir, const std::string& script) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path scriptFile = dir / "script.tsh";
  std::ofstream(scriptFile, std::ios::binary) << script;
  const std::string command =
      ShellQuoted(TANDEM_HOST_PATH) + " run - --state " + ShellQuoted((dir / "state").string()) +
      " <" + ShellQuoted(scriptFile.string()) + " >" + ShellQuoted((dir / "out").string()) + " 2>" +
      ShellQuoted((dir / "err").string());
  const int raw = std::system(command.c_str());
  Outcome outcome;
  if (raw != -1 && WIFEXITED(raw)) {
    outcome.status = WEXITSTATUS(raw);
  } else if (raw != -1 && WIFSIGNALED(raw)) {
    outcome.status = 128 + WTERMSIG(raw);
  }
  outcome.out = ReadAll(dir / "out");
  outcome.err = ReadAll(dir / "err");
  return outcome;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One row of the command table, as `help NAME` prints it.
struct TableRow {
  std::string name;
  std::string usage = {};
  std::size_t minArgs = 0;
  std::size_t maxArgs = 0;
  std::vector<std::string> keywords = {};  // the literal words of its usage ("on", "bom", "after")
};

// The literal words of a usage line: every word after the name that holds no capital letter
// (capitals mark what the user fills in: NAME, TEXT, $SECRET).
std::vector<std::string> Keywords(const std::string& usage) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    const bool placeholder =
        std::any_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!word.empty() && !placeholder) words.push_back(word);
    word.clear();
  };
  const std::size_t afterName = usage.find(' ');
  if (afterName == std::string::npos) return words;
  for (char c : usage.substr(afterName + 1)) {
    if (c == ' ' || c == '|' || c == '[' || c == ']' || c == '(' || c == ')' || c == '.') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return words;
}

// The whole table: the names from `help commands`, then every row from `help NAME` in one
// script.
std::vector<TableRow> CommandTable(const std::filesystem::path& dir) {
  std::string script;
  std::vector<TableRow> rows;
  const Outcome all = RunScript(dir / "table", "help commands\n");
  EXPECT_EQ(all.status, 0) << all.err;
  for (const std::string& line : Lines(all.out)) {
    const std::size_t end = line.find("  -- ");
    if (end == std::string::npos) continue;
    rows.push_back(TableRow{line.substr(0, line.find(' '))});
    script += "help " + rows.back().name + "\n";
  }
  const Outcome each = RunScript(dir / "table", script);
  EXPECT_EQ(each.status, 0) << each.err;
  const std::vector<std::string> lines = Lines(each.out);
  const std::regex count("  arguments: (none|([0-9]+)( to ([0-9]+))?)");
  std::size_t row = 0;
  for (std::size_t i = 0; i + 2 < lines.size() && row < rows.size(); ++i) {
    std::smatch match;
    if (lines[i].rfind(rows[row].name, 0) != 0 || !std::regex_match(lines[i + 2], match, count)) {
      continue;
    }
    TableRow& r = rows[row++];
    r.usage = lines[i];
    r.keywords = Keywords(r.usage);
    if (match[2].matched) {
      r.minArgs = std::stoul(match[2]);
      r.maxArgs = match[4].matched ? std::stoul(match[4]) : r.minArgs;
    }
    i += 2;
  }
  EXPECT_EQ(row, rows.size()) << "`help NAME` printed no argument count for " << rows[row].name;
  return rows;
}

// Script text for `value` in double quotes.
std::string InQuotes(const std::string& value) {
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// What is left of the run's output that must not hold the secret's value: standard output
// outside the reveal windows, standard error after each line's "<stdin>:N: ", with the
// simulator's masks and names of the secret taken out.
std::string Guarded(const Outcome& outcome) {
  std::string guarded;
  bool inWindow = false;
  for (const std::string& line : Lines(outcome.out)) {
    if (line == kWindowOpen) inWindow = true;
    if (!inWindow && line != "(line withheld: it held a secret value)") guarded += line + "\n";
    if (line == kWindowClose) inWindow = false;
  }
  // Compiled once: compiling a regex fills the C++ locale's narrowing cache, which the worker
  // threads would otherwise write at the same time (a race ThreadSanitizer reports).
  static const std::regex where("^<stdin>:[0-9]+: ");
  for (const std::string& line : Lines(outcome.err)) {
    if (line.rfind("tandem-host: ", 0) == 0) continue;  // the program's own lines
    guarded += std::regex_replace(line, where, "") + "\n";
  }
  for (const std::string& mask :
       {std::string("<$") + kSecretName + ">", std::string("$") + kSecretName}) {
    for (std::size_t at; (at = guarded.find(mask)) != std::string::npos;) {
      guarded.replace(at, mask.size(), "\n");
    }
  }
  return guarded;
}

struct SecretCase {
  std::string description;  // command, position, value
  std::string value;
  std::string script;
};

std::string RandomWord(std::mt19937_64& random, std::size_t length) {
  static constexpr char kLetters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string word;
  for (std::size_t i = 0; i < length; ++i) word += kLetters[pick(random)];
  return word;
}

template <class T>
const T& Pick(std::mt19937_64& random, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
}

// Values that no position takes as they are: marked so that no other text can hold them.
std::string OddValue(std::mt19937_64& random) {
  const std::string mark = RandomWord(random, 10);
  const std::vector<std::string> forms = {
      "hunter2-" + mark,
      "two words " + mark,
      "quo\"te\\" + mark,
      "s\xC3\xA9"
      "cr\xE2\x82\xAC"
      "t-" +
          mark,                      // beyond ASCII
      std::string(300, 's') + mark,  // longer than a host field
      "/nonexistent/" + mark + "/x.tcf",
      mark + ".tcf",
      "junk=" + mark,
  };
  return Pick(random, forms);
}

// Values that a position may take as they are: the literal words of the command's usage and
// a few of the values many commands take.
std::string SuitableValue(std::mt19937_64& random, const TableRow& row) {
  std::vector<std::string> values = {"0",
                                     "1",
                                     "42",
                                     "-1",
                                     "on",
                                     "off",
                                     "255",
                                     ":memory:",
                                     "C.UTF-8",
                                     "Company.tcf",
                                     "host",
                                     "fail",
                                     "CompanyFileName",
                                     "Initialize"};
  values.insert(values.end(), row.keywords.begin(), row.keywords.end());
  // `secret PW random` asks for a random value: "random" cannot be defined as a value.
  std::erase(values, "random");
  return Pick(random, values);
}

// A script with the secret at `position`, its value one the position takes (`suitable`) or not.
SecretCase MakeSecretCase(std::mt19937_64& random, const TableRow& row, std::size_t position,
                          bool suitable) {
  SecretCase c;
  c.value = suitable ? SuitableValue(random, row) : OddValue(random);
  const std::size_t least = std::max(row.minArgs, position + 1);
  const std::size_t count =
      std::uniform_int_distribution<std::size_t>(least, std::min(row.maxArgs, least + 2))(random);
  std::string line = row.name;
  for (std::size_t i = 0; i < count; ++i) {
    line += " ";
    if (i == position) {
      line += std::string("$") + kSecretName;
    } else {
      std::vector<std::string> fillers = row.keywords;
      fillers.insert(fillers.end(), {"1", "0", "x"});
      line += InQuotes(Pick(random, fillers));
    }
  }
  const std::vector<std::string> preludes = {"", "open :memory:\n",
                                             "open :memory:\nidentity-new\n"};
  c.script = "secret " + std::string(kSecretName) + " " + InQuotes(c.value) + "\n" +
             Pick(random, preludes);
  if (std::bernoulli_distribution(0.5)(random)) {
    c.script += std::string("echo ") + kWindowOpen + "\nreveal on\n" + line +
                "\nreveal off\necho " + kWindowClose + "\n";
  }
  c.script += line + "\nreveal off\n";
  c.description = row.name + ", argument " + std::to_string(position + 1) + " of " +
                  std::to_string(count) + ", secret value " + InQuotes(c.value);
  return c;
}

uint64_t Seed() {
  if (const char* seed = std::getenv("TANDEM_SECRET_ARGUMENTS_SEED"); seed && *seed) {
    return std::stoull(seed);
  }
  return std::random_device()();
}

TEST(SimulatorSecretArguments, NoMessageShowsASecretPutInAnyArgumentOfAnyCommand) {
  tandem_test::ScratchDir dir{"tandem-host-secret-arguments"};
  const std::vector<TableRow> table = CommandTable(dir.Path());
  ASSERT_GT(table.size(), 50u) << "the table came back nearly empty";

  const uint64_t seed = Seed();
  std::cout << "seed " << seed << " (TANDEM_SECRET_ARGUMENTS_SEED=" << seed << " replays it)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  // Two cases for every position of every command, a value it takes and one it does not; each
  // runs the simulator once.
  std::vector<SecretCase> cases;
  for (const TableRow& row : table) {
    for (std::size_t position = 0; position < row.maxArgs; ++position) {
      for (bool suitable : {false, true})
        cases.push_back(MakeSecretCase(random, row, position, suitable));
    }
  }

  std::atomic<std::size_t> next{0};
  std::mutex failuresLock;
  std::vector<std::string> failures;
  auto worker = [&](unsigned id) {
    for (std::size_t i; (i = next++) < cases.size();) {
      const SecretCase& c = cases[i];
      const Outcome outcome = RunScript(dir.Path() / ("run" + std::to_string(id)), c.script);
      std::string fault;
      if (outcome.status < 0 || outcome.status > 3) {
        fault = "ended with status " + std::to_string(outcome.status);
      } else if (Guarded(outcome).find(c.value) != std::string::npos) {
        fault = "printed the secret's value";
      }
      if (!fault.empty()) {
        const std::lock_guard<std::mutex> lock(failuresLock);
        failures.push_back(c.description + ": " + fault + "\n--- script\n" + c.script +
                           "--- standard output\n" + outcome.out + "--- standard error\n" +
                           outcome.err);
      }
    }
  };
  std::vector<std::thread> workers;
  for (unsigned id = 0; id < 4; ++id) workers.emplace_back(worker, id);
  for (auto& w : workers) w.join();

  std::cout << cases.size() << " scripts over " << table.size() << " commands\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases.size()
                                << " scripts failed (seed " << seed << "); the first:\n"
                                << (failures.empty() ? "" : failures.front());
}

// The parse errors that once quoted the value name the secret instead.
TEST(SimulatorSecretArguments, ParseErrorsNameTheSecret) {
  tandem_test::ScratchDir dir{"tandem-host-secret-names"};
  const std::pair<const char*, const char*> cases[] = {
      {"sysinfo-fill $PW", ":2: expected on/off, got $PW\n"},
      {"admin 1 $PW", ":2: expected a number from 0 to 255, got $PW\n"},
      {"ecosystem-write utf-8 $PW x", ":2: expected bom or nobom, got $PW\n"},
      {"locale $PW", ":2: locale $PW cannot be made: "},
  };
  for (const auto& [line, message] : cases) {
    const Outcome outcome =
        RunScript(dir.Path(), std::string("secret PW hunter2-secret-value\n") + line + "\n");
    EXPECT_EQ(outcome.status, 2) << line;
    EXPECT_NE(outcome.err.find(message), std::string::npos) << line << "\n" << outcome.err;
  }
}

}  // namespace
