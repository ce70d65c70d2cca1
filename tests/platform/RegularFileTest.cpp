// Reading a regular file on POSIX systems: a descriptor of any number, a read the system
// interrupts or refuses. The system gives neither answer for a file on a local disk, so a
// filter in a child process gives them: it traps the reads of the file's descriptor and
// answers each from a plan.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <ucontext.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "TandemUtils/support/RegularFile.h"
#include "support/ScratchDir.h"

namespace {

using TandemUtils::RegularFile;

std::filesystem::path WriteRegularFileFixture(const tandem_test::ScratchDir& dir,
                                              const std::string& content) {
  const auto path = dir.Path() / "file";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(RegularFile, OpensAtDescriptorZero) {
  // A host may run with its standard input closed; the file then gets descriptor 0.
  tandem_test::ScratchDir dir;
  const auto path = WriteRegularFileFixture(dir, "abc");
  const int savedInput = ::dup(0);
  ASSERT_GE(savedInput, 0);
  ::close(0);
  std::string read(3, '\0');
  RegularFile::Outcome outcome;
  std::ptrdiff_t got = 0;
  {
    RegularFile file(path);
    outcome = file.Result();
    if (outcome == RegularFile::Outcome::kOpened) got = file.Read(read.data(), read.size());
  }
  ::dup2(savedInput, 0);
  ::close(savedInput);
  EXPECT_EQ(outcome, RegularFile::Outcome::kOpened);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(read, "abc");
}

#if defined(__x86_64__)
// The plan of answers to the trapped reads: an errno value to fail with, or 0 to read for real
// through a second descriptor of the same open file (which the filter lets through).
std::vector<int> g_regularFileAnswers;
std::size_t g_regularFileNextAnswer = 0;
int g_regularFileRealDescriptor = -1;

void AnswerTrappedRead(int, siginfo_t*, void* context) {
  greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  const int planned = g_regularFileNextAnswer < g_regularFileAnswers.size()
                          ? g_regularFileAnswers[g_regularFileNextAnswer++]
                          : 0;
  long answer = -planned;
  if (planned == 0) {
    answer = ::syscall(SYS_read, g_regularFileRealDescriptor,
                       reinterpret_cast<void*>(registers[REG_RSI]),
                       static_cast<std::size_t>(registers[REG_RDX]));
    if (answer < 0) answer = -errno;
  }
  registers[REG_RAX] = answer;
}

// Traps every read of `fd` in this process from now on; false when the system offers no filter.
bool TrapReadsOf(int fd) {
  struct sigaction action {};
  action.sa_sigaction = AnswerTrappedRead;
  action.sa_flags = SA_SIGINFO;
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return false;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_read, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

enum RegularFileChildExit { kReadAsPlanned = 0, kNoFilter = 77, kOtherwise = 1 };

// In a child: opens `path`, traps its reads, then reads the whole file and checks the outcome.
[[noreturn]] void ReadUnderPlan(const std::filesystem::path& path, std::vector<int> answers,
                                int errnoBefore, std::ptrdiff_t expected, int expectedError,
                                const std::string& expectedText) {
  ::alarm(10);  // a read that never ends is a failure too
  // The file takes the lowest free descriptor, which a probe finds first.
  const int predicted = ::open("/dev/null", O_RDONLY);
  ::close(predicted);
  RegularFile file(path);
  struct stat byPath {
  }, byDescriptor{};
  if (file.Result() != RegularFile::Outcome::kOpened || ::stat(path.c_str(), &byPath) != 0 ||
      ::fstat(predicted, &byDescriptor) != 0 || byPath.st_ino != byDescriptor.st_ino) {
    ::_exit(kOtherwise);
  }
  g_regularFileRealDescriptor = ::dup(predicted);
  g_regularFileAnswers = std::move(answers);
  if (!TrapReadsOf(predicted)) ::_exit(kNoFilter);
  std::string text(64, '\0');  // more than the file holds
  errno = errnoBefore;
  const std::ptrdiff_t got = file.Read(text.data(), text.size());
  if (got != expected || file.Error() != expectedError) {
    std::fprintf(stderr, "read gave %td, error %d\n", got, file.Error());
    ::_exit(kOtherwise);
  }
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  ::_exit(text == expectedText ? kReadAsPlanned : kOtherwise);
}

TEST(RegularFile, ReadsOnThroughInterruptionsAndReportsARefusal) {
  tandem_test::ScratchDir dir;
  const std::string content = "eleven char";
  const auto path = WriteRegularFileFixture(dir, content);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::vector<int> answers;
    int errnoBefore;  // errno as the caller left it: a read that succeeds does not change it
    std::ptrdiff_t expected;
    int expectedError;
    std::string expectedText;
  } cases[] = {
      {"interrupted, then read", {EINTR, EINTR}, 0, 11, 0, content},
      {"an earlier call's EINTR left in errno", {}, EINTR, 11, 0, content},
      {"refused", {EIO}, 0, -1, EIO, ""},
      {"refused after a part", {0, EIO}, 0, -1, EIO, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        ReadUnderPlan(path, c.answers, c.errnoBefore, c.expected, c.expectedError, c.expectedText),
        testing::ExitedWithCode(kReadAsPlanned), "");
  }
}
#endif

}  // namespace
