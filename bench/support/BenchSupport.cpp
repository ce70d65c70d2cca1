// Shared helpers of the benchmark programs.
#include "support/BenchSupport.h"

#include <langinfo.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <system_error>

#include "standins/HostControl.h"
#include "standins/InstallerControl.h"
#include "standins/Support.h"
#include "standins/SyncClientControl.h"
#include "standins/TraceControl.h"

namespace tandem_bench {

bool CountingInstructions() {
#if defined(TANDEM_BENCH_HAVE_CALLGRIND)
  static const bool underValgrind = RUNNING_ON_VALGRIND != 0;
  return underValgrind;
#else
  return false;
#endif
}

void ResetStandins() {
  standins::host::Reset();
  standins::sync_client::Reset();
  standins::installer::Reset();
  standins::trace::SetSink({});
  ForgetStandinRecords();
}

void ForgetStandinRecords() {
  standins::CallJournal::Global().Clear();
  standins::trace::Clear();
  standins::trace::ClearSecretLeaks();
  standins::SecretRegistry::Global().Clear();
  standins::sync_client::Reset();
}

std::vector<std::string> JournaledCalls() {
  // Sync clients are numbered for the whole process, and the profile reader is told the
  // caller's source line; neither is a value of the operation.
  static const std::regex kCallerDetail("(client|line)=[0-9]+");
  std::vector<std::string> calls;
  for (const auto& entry : standins::CallJournal::Global().Entries()) {
    calls.push_back(entry.source + "." + entry.operation + " " +
                    std::regex_replace(entry.detail, kCallerDetail, "$1=#"));
  }
  return calls;
}

bool SameCalls(benchmark::State& state, const std::function<void()>& prepare,
               const std::function<void()>& library, const std::function<void()>& floor) {
  auto callsOf = [&prepare](const std::function<void()>& step) {
    prepare();
    standins::CallJournal::Global().Clear();
    step();
    std::vector<std::string> calls = JournaledCalls();
    standins::CallJournal::Global().Clear();
    return calls;
  };
  const std::vector<std::string> libraryCalls = callsOf(library);
  const std::vector<std::string> floorCalls = callsOf(floor);
  if (libraryCalls == floorCalls) return true;
  std::size_t i = 0;
  while (i < libraryCalls.size() && i < floorCalls.size() && libraryCalls[i] == floorCalls[i]) ++i;
  const std::string message = "the floor's calls differ from the library's at call " +
                              std::to_string(i + 1) + ": " +
                              (i < libraryCalls.size() ? libraryCalls[i] : "(none)") + " / " +
                              (i < floorCalls.size() ? floorCalls[i] : "(none)");
  state.SkipWithError(message.c_str());
  return false;
}

namespace {

const char* Utf16Name() {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "UTF-16LE";
#else
  return "UTF-16BE";
#endif
}

// Converts all of `input` with `cd` straight into `output`, sized for it beforehand.
template <class Text>
void ConvertInto(iconv_t cd, const char* input, std::size_t inputBytes, Text& output) {
  constexpr std::size_t kUnit = sizeof(typename Text::value_type);
  output.resize((inputBytes * 2 + 16) / kUnit);
  char* in = const_cast<char*>(input);
  char* out = reinterpret_cast<char*>(output.data());
  std::size_t outLeft = output.size() * kUnit;
  if (iconv(cd, &in, &inputBytes, &out, &outLeft) != 0) {
    throw std::runtime_error("the floor's text cannot be converted");
  }
  output.resize(output.size() - outLeft / kUnit);
}

}  // namespace

FloorText::FloorText()
    : m_toNarrow(iconv_open(nl_langinfo(CODESET), Utf16Name())),
      m_toWide(iconv_open(Utf16Name(), nl_langinfo(CODESET))) {
  if (m_toNarrow == reinterpret_cast<iconv_t>(-1) || m_toWide == reinterpret_cast<iconv_t>(-1)) {
    throw std::runtime_error("iconv does not know the thread's code page");
  }
}

FloorText::~FloorText() {
  iconv_close(m_toNarrow);
  iconv_close(m_toWide);
}

std::string FloorText::Narrow(std::u16string_view text) {
  std::string output;
  if (!text.empty()) {
    ConvertInto(m_toNarrow, reinterpret_cast<const char*>(text.data()),
                text.size() * sizeof(char16_t), output);
  }
  return output;
}

std::u16string FloorText::Wide(std::string_view text) {
  std::u16string output;
  if (!text.empty()) ConvertInto(m_toWide, text.data(), text.size(), output);
  return output;
}

ThreadLocale::ThreadLocale(const char* name)
    : m_locale(newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) {
  if (Valid()) m_previous = uselocale(m_locale);
}

ThreadLocale::~ThreadLocale() {
  if (!Valid()) return;
  uselocale(m_previous);
  freelocale(m_locale);
}

const char* SingleByteLocaleName() {
#if defined(TANDEM_BENCH_LOCALE_DIR)
  static const bool available = [] {
    setenv("LOCPATH", TANDEM_BENCH_LOCALE_DIR, 1);
    locale_t probe =
        newlocale(LC_CTYPE_MASK, TANDEM_BENCH_SINGLE_BYTE_LOCALE, static_cast<locale_t>(nullptr));
    if (probe == static_cast<locale_t>(nullptr)) return false;
    freelocale(probe);
    return true;
  }();
  return available ? TANDEM_BENCH_SINGLE_BYTE_LOCALE : "";
#else
  return "";
#endif
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tandem-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

}  // namespace tandem_bench
