// The encrypted preference write and read of the retriever, beside the same host calls made
// directly, and the proof that neither takes its 4096-byte output area from the heap: the
// counting allocator sees every request of 4096 bytes or more ("allocs_4k"), from the library,
// the stand-in host, SQLite and OpenSSL alike, so the library's count must equal its floor's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/platform/DBPreferences.h"
#include "TandemUtils/platform/HostSecurity.h"
#include "standins/HostControl.h"
#include "support/BenchSupport.h"

namespace {

using DataSyncUtils::CompanyInformationRetriever;

constexpr char kEntry[] = "OAUTH_CREDENTIALS";
constexpr uint32_t kCryptArea = 4096;
// The text holds no zero byte, which the reads depend on: DirectRead ends its result at the first
// one.
const std::string kPlain =
    "AccessKey=made-up-ak-7Qx3&AccessKeySecret=made-up-as-Lm28&ConsumerKey=made-up-ck-Zr51&"
    "ConsumerKeySecret=made-up-cs-Hd94";

// The reset comes first because it would drop the key and the company file set after it; the last
// call forgets only the records of this set-up. SQLite keeps a ":memory:" database off the disk.
void PrepareHost() {
  tandem_bench::ResetStandins();
  standins::host::SetIdentityManagerKey(std::vector<unsigned char>(32, 0x5A));
  standins::host::OpenCompanyFile(":memory:");
  tandem_bench::ForgetStandinRecords();
}

// Makes the library's host calls in the library's order, which WriteFloor checks through
// SameCalls; reordering them here can make that check skip the benchmark.
bool DirectWrite(const std::string& plain) {
  const int32_t keyLength = GetOrlaIdentityManagerEncryptionKeyLength();
  if (keyLength <= 0) return false;
  const unsigned char* key = GetOrlaIdentityManagerEncryptionKey();
  // No output length is taken from the cipher call, so the zeros left behind its output are what
  // ends the text read from the area below.
  unsigned char area[kCryptArea] = {};
  if (EncryptSensitiveData(reinterpret_cast<const unsigned char*>(plain.data()),
                           static_cast<uint32_t>(plain.size()), key, keyLength, area, kCryptArea, 0)
          .Failed()) {
    return false;
  }
  return DBPreferences::SetUserDBPreference(TString(kEntry),
                                            TString(reinterpret_cast<const char*>(area)))
      .Succeeded();
}

// Every failure gives an empty string, so ReadFloor compares the result with kPlain instead of
// asking for success.
std::string DirectRead() {
  const int32_t keyLength = GetOrlaIdentityManagerEncryptionKeyLength();
  if (keyLength <= 0) return {};
  const unsigned char* key = GetOrlaIdentityManagerEncryptionKey();
  TString stored;
  if (!DBPreferences::GetUserDBPreference(TString(kEntry), stored).Succeeded()) return {};
  unsigned char area[kCryptArea] = {};
  if (DecryptSensitiveData(reinterpret_cast<const unsigned char*>(stored.c_str()),
                           static_cast<uint32_t>(stored.GetLength()), key, keyLength, area,
                           kCryptArea, 0)
          .Failed()) {
    return {};
  }
  // Copies the text up to its first zero byte before the area goes out of scope.
  return reinterpret_cast<const char*>(area);
}

// Times the step first and counts its heap use in separate runs, so that counting does not weigh
// on the timing. Those 16 extra runs go without trimming, hence the clearing at the end.
template <class Step>
void Run(benchmark::State& state, Step step) {
  tandem_bench::Loop(state, [&] { benchmark::DoNotOptimize(step()); });
  tandem_bench::ReportHeapPerRun(state, [&] { benchmark::DoNotOptimize(step()); });
  tandem_bench::ForgetStandinRecords();
}

void WriteLibrary(benchmark::State& state) {
  PrepareHost();
  CompanyInformationRetriever retriever;
  if (!retriever.SetUserPreferneceEncrypted(kEntry, kPlain)) {
    state.SkipWithError("the encrypted write failed");
    return;
  }
  Run(state, [&] { return retriever.SetUserPreferneceEncrypted(kEntry, kPlain); });
}

void WriteFloor(benchmark::State& state) {
  PrepareHost();
  CompanyInformationRetriever retriever;
  // Both sides write the same entry, library first, so nothing has to be prepared between them.
  if (!tandem_bench::SameCalls(
          state, [] {}, [&] { retriever.SetUserPreferneceEncrypted(kEntry, kPlain); },
          [] { DirectWrite(kPlain); })) {
    return;
  }
  Run(state, [] { return DirectWrite(kPlain); });
}

void ReadLibrary(benchmark::State& state) {
  PrepareHost();
  CompanyInformationRetriever retriever;
  retriever.SetUserPreferneceEncrypted(kEntry, kPlain);
  if (retriever.GetUserPreferenceDecrypted(kEntry) != kPlain) {
    state.SkipWithError("the encrypted read gave another value");
    return;
  }
  Run(state, [&] { return retriever.GetUserPreferenceDecrypted(kEntry); });
}

void ReadFloor(benchmark::State& state) {
  PrepareHost();
  CompanyInformationRetriever retriever;
  retriever.SetUserPreferneceEncrypted(kEntry, kPlain);
  // The direct read must first recover what the library wrote; only then are the calls compared.
  if (DirectRead() != kPlain ||
      !tandem_bench::SameCalls(
          state, [] {}, [&] { retriever.GetUserPreferenceDecrypted(kEntry); },
          [] { DirectRead(); })) {
    // SameCalls has already left its own message when the calls differed, and that one is kept.
    if (!state.error_occurred()) state.SkipWithError("the direct read gave another value");
    return;
  }
  Run(state, [] { return DirectRead(); });
}

}  // namespace

int main(int argc, char** argv) {
  // The 64 matters only under valgrind: Register then fixes 128 iterations, of which Loop collects
  // the last 64.
  tandem_bench::Register("prefs.encrypted_write/library", 64, WriteLibrary);
  tandem_bench::Register("prefs.encrypted_write/floor", 64, WriteFloor);
  tandem_bench::Register("prefs.encrypted_read/library", 64, ReadLibrary);
  tandem_bench::Register("prefs.encrypted_read/floor", 64, ReadFloor);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
