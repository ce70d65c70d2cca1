// Shared helpers of the benchmark programs.
#include "support/BenchSupport.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "standins/HostControl.h"
#include "standins/InstallerControl.h"
#include "standins/Support.h"
#include "standins/SyncClientControl.h"
#include "standins/TraceControl.h"

namespace tandem_bench {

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
  standins::sync_client::Reset();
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
