// The host simulator as a user runs it: scripts, bad lines, and secrets that never show.
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <gmock/gmock.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/ScratchDir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#if defined(_WIN32)
// The command processor (cmd.exe) runs the command: double quotes, and the program's exit code
// as the status.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }
FILE* StartCommand(const std::string& command) {
  // cmd /c takes the whole line in one more pair of quotes.
  return _popen(("\"" + command + "\"").c_str(), "rb");
}
int ExitStatus(FILE* pipe) { return _pclose(pipe); }
void SetEnvironment(const char* name, const char* value) { _putenv_s(name, value); }
#else
std::string Quoted(const std::string& text) { return "'" + text + "'"; }
FILE* StartCommand(const std::string& command) { return popen(command.c_str(), "r"); }
int ExitStatus(FILE* pipe) {
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
void SetEnvironment(const char* name, const char* value) { ::setenv(name, value, 1); }
#endif

struct RunResult {
  int status;
  std::string output;  // standard output and standard error
};

class SimulatorTest : public ::testing::Test {
 protected:
  RunResult Run(const std::string& arguments) {
    std::string command = Quoted(TANDEM_HOST_PATH) + " " + arguments + " --state " +
                          Quoted((m_dir / "state").string()) + " 2>&1";
    FILE* pipe = StartCommand(command);
    if (pipe == nullptr) return {-1, ""};
    std::string output;
    std::array<char, 4096> buffer;
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
      output.append(buffer.data(), n);
    return {ExitStatus(pipe), output};
  }

  RunResult RunScript(const std::string& script) {
    std::filesystem::path path = m_dir / "script.tsh";
    std::ofstream(path) << script;
    return Run("run " + Quoted(path.string()));
  }

  tandem_test::ScratchDir m_dir{"tandem-host-test"};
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
  EXPECT_THAT(result.output, HasSubstr("ConsumerKey (absent)"));
  for (const char* secret :
       {"access key with spaces", "env-secret-value-5521", "realm-value-9090"}) {
    EXPECT_THAT(result.output, Not(HasSubstr(secret)));
  }
}

TEST_F(SimulatorTest, SecondRunSeesTheStoredState) {
  const std::string script = R"(secret K random
secret REALM random
open Company.tcf
sync-params $K $K $K $K $REALM
setup-now
)";
  EXPECT_THAT(RunScript(script).output, HasSubstr("service received a setup request"));
  RunResult second = RunScript(script);
  EXPECT_THAT(
      second.output,
      HasSubstr("[Error] Can't start the sync: Setup/Sync is already in progress for this file."));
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
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("[Error] Error while starting sync. Exception: "
                                       "standins::InjectedError: injected fault in "
                                       "client.SetupCompanyFile"));
}

TEST_F(SimulatorTest, DemoRunsAndMasksEverySecret) {
  RunResult result = Run("demo");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("== Sync setup of the open company file =="));
  EXPECT_THAT(result.output, HasSubstr("hook: unarmed"));
  EXPECT_THAT(result.output, HasSubstr("AccessKey <hidden, 24 bytes>"));
}

TEST_F(SimulatorTest, ALineHoldingASecretTheScriptNeverNamedIsWithheld) {
  // The token reaches the host in a script argument, so the host knows it is secret; printing
  // it back as a plain value is refused and the run fails.
  RunResult result = RunScript(R"(open :memory:
pref-set NEXA_OPAQUE_TOKEN token-value-31337
pref-get NEXA_OPAQUE_TOKEN
)");
  EXPECT_EQ(result.status, 3) << result.output;
  EXPECT_THAT(result.output, HasSubstr("(line withheld: it held a secret value)"));
  EXPECT_THAT(result.output, Not(HasSubstr("token-value-31337")));
}

TEST_F(SimulatorTest, UsageErrorsDoNotRunAnything) {
  EXPECT_EQ(Run("").status, 2);
  EXPECT_EQ(Run("run").status, 2);
  EXPECT_EQ(Run("run /no/such/script").status, 2);
}

}  // namespace
